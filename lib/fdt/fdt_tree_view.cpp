// The checked view of a blob and the walks over its structure block that
// the public calls share. Every offset is compared with the block's size
// before a byte at it is read, and every walk moves forward by at least one
// token, so a damaged blob ends each walk with an error.
#include "lib/fdt/fdt_tree_view.h"

#include "lib/string_routines.h"

namespace fdt_internal {

namespace {

// Offsets are passed round as int, with negative values for errors, so a larger total is refused.
// Blocks start at least 36 bytes in, so read_token can round an offset up to 4 and stay within
// int.
constexpr uint32_t largest_total_size = 0x7fffffffu;

// A block of size bytes at offset lies inside [header_size, total).
bool block_inside(uint32_t offset, uint32_t size, uint32_t header_size, uint32_t total) {
  // Compares with total - size because offset + size could wrap; size <= total has to come first
  // so that the subtraction cannot. With total 100 and size 40, offset 60 passes and 61 fails.
  return offset >= header_size && size <= total && offset <= total - size;
}

const uint8_t *struct_block(const tree_view &view) { return view.base + view.struct_offset; }

bool property_named(const tree_view &view, uint32_t name_offset, const char *name, size_t namelen) {
  if (name_offset >= view.names_limit)
    return false;
  const uint8_t *text = view.base + view.strings_offset + name_offset;
  const uint32_t room = view.names_limit - name_offset;
  // strlen below has no bound of its own, so a NUL must first be found within the room.
  if (memchr(text, 0, room) == nullptr)
    return false;
  return strlen(reinterpret_cast<const char *>(text)) == namelen && memcmp(text, name, namelen) == 0;
}

// A node name matches a wanted name exactly, or, when the wanted name has no
// unit address, up to the node's '@'.
bool node_named(const tree_view &view, int offset, const char *name, size_t namelen) {
  const char *own = node_name(view, offset);
  const size_t own_len = strlen(own);
  if (own_len < namelen || memcmp(own, name, namelen) != 0)
    return false;
  if (own[namelen] == '\0')
    return true;
  // Wanted uart finds uart@1000 but not uart0; wanted uart@1 does not find uart@1000, whose next
  // character is 0 and not '@'.
  return own[namelen] == '@' && memchr(name, '@', namelen) == nullptr;
}

} // namespace

int open_view(const void *fdt, tree_view *view) {
  const uint8_t *base = static_cast<const uint8_t *>(fdt);
  if (load_be32(base + header_magic) != FDT_MAGIC)
    return -FDT_ERR_BADMAGIC;
  const uint32_t version = load_be32(base + header_version);
  const uint32_t last_compatible = load_be32(base + header_last_compatible);
  if (version < 16 || last_compatible > 17 || version < last_compatible)
    return -FDT_ERR_BADVERSION;
  const uint32_t header_size = version >= 17 ? header_size_v17 : header_size_v16;
  const uint32_t total = load_be32(base + header_total_size);
  if (total < header_size || total > largest_total_size)
    return -FDT_ERR_TRUNCATED;

  const uint32_t rsvmap = load_be32(base + header_rsvmap_offset);
  // The map's length is unknown until its terminating entry is found, so this tests the start, and
  // count_reservations bounds each entry.
  if (!block_inside(rsvmap, 0, header_size, total))
    return -FDT_ERR_TRUNCATED;
  const uint32_t struct_offset = load_be32(base + header_struct_offset);
  uint32_t struct_size;
  if (version >= 17) {
    struct_size = load_be32(base + header_struct_size);
    if (!block_inside(struct_offset, struct_size, header_size, total))
      return -FDT_ERR_TRUNCATED;
  } else {
    if (!block_inside(struct_offset, 0, header_size, total))
      return -FDT_ERR_TRUNCATED;
    struct_size = total - struct_offset;
  }
  const uint32_t strings_offset = load_be32(base + header_strings_offset);
  const uint32_t strings_size = load_be32(base + header_strings_size);
  if (!block_inside(strings_offset, strings_size, header_size, total))
    return -FDT_ERR_TRUNCATED;

  view->base = base;
  view->total_size = total;
  view->version = version;
  view->rsvmap_offset = rsvmap;
  view->struct_offset = struct_offset;
  view->struct_size = struct_size;
  view->strings_offset = strings_offset;
  view->strings_size = strings_size;
  view->names_limit = version >= 17 ? strings_size : total - strings_offset;
  return 0;
}

int read_token(const tree_view &view, int offset, int *next) {
  const uint32_t limit = view.struct_size;
  const uint32_t at = static_cast<uint32_t>(offset);
  // No room for the token itself: the block ends early.
  if (offset < 0 || at > limit || limit - at < 4)
    return -FDT_ERR_TRUNCATED;
  // A token whose name or value runs past the block, or an unknown token,
  // is damage inside the block.
  const uint8_t *block = struct_block(view);
  const uint32_t kind = load_be32(block + at);
  uint32_t end = at + 4;
  switch (kind) {
  case token_begin_node: {
    const void *nul = memchr(block + end, 0, limit - end);
    if (nul == nullptr)
      return -FDT_ERR_BADSTRUCTURE;
    // One past the NUL: a node at 0 named cpu has its NUL at 7, so end is 8; with an empty name
    // end is 5. Both give 8 as the next offset.
    end = static_cast<uint32_t>(static_cast<const uint8_t *>(nul) - block) + 1;
    break;
  }
  case token_property: {
    if (limit - end < property_header_size - 4)
      return -FDT_ERR_BADSTRUCTURE;
    const uint32_t value_len = load_be32(block + end);
    end += property_header_size - 4;
    // Compared with what is left, since adding a huge length to end could wrap. A 5-byte value of
    // a property at 16 runs from 28 to 33, and the next token is at 36.
    if (value_len > limit - end)
      return -FDT_ERR_BADSTRUCTURE;
    end += value_len;
    break;
  }
  case token_end_node:
  case token_nop:
  case token_end:
    break;
  default:
    return -FDT_ERR_BADSTRUCTURE;
  }
  *next = static_cast<int>(align4(end));
  // Kinds are small positive numbers, so they cannot be mistaken for errors. *next may lie up to 3
  // bytes past a block of uneven size; the next read then reports truncation.
  return static_cast<int>(kind);
}

int node_contents(const tree_view &view, int offset) {
  int next;
  // Any failure of the read becomes BADOFFSET. Alignment and a readable start token are the whole
  // test: bytes within a property's value can pass it.
  if (offset < 0 || (offset & 3) != 0 || read_token(view, offset, &next) != token_begin_node)
    return -FDT_ERR_BADOFFSET;
  return next;
}

int find_property(const tree_view &view, int nodeoffset, const char *name, size_t namelen,
                  uint32_t *value_len) {
  int at = node_contents(view, nodeoffset);
  if (at < 0)
    return at;
  for (;;) {
    int next;
    const int kind = read_token(view, at, &next);
    if (kind < 0)
      return kind;
    if (kind == token_property) {
      const uint8_t *token = struct_block(view) + at;
      if (property_named(view, load_be32(token + 8), name, namelen)) {
        *value_len = load_be32(token + 4);
        return at;
      }
    } else if (kind == token_end) {
      return -FDT_ERR_BADSTRUCTURE;
    } else if (kind != token_nop) {
      // A child's start or the node's own end closes the list of properties, so those of children
      // are not searched.
      return -FDT_ERR_NOTFOUND;
    }
    at = next;
  }
}

int next_node(const tree_view &view, int offset, int *depth) {
  int at = 0;
  if (offset >= 0) {
    // Resumes after this node's start token, which the caller's depth has counted already or takes
    // as level 0.
    at = node_contents(view, offset);
    if (at < 0)
      return at;
  }
  for (;;) {
    int next;
    const int kind = read_token(view, at, &next);
    // A walk without depth takes a block that ends early for its end.
    if (kind == -FDT_ERR_TRUNCATED && depth == nullptr)
      return -FDT_ERR_NOTFOUND;
    if (kind < 0)
      return kind;
    switch (kind) {
    case token_begin_node:
      if (depth != nullptr)
        ++*depth;
      return at;
    case token_end_node:
      // Below 0 the walk has left the node it started from; the offset returned is just what
      // follows and need not be a node, so callers look at *depth first.
      if (depth != nullptr && --*depth < 0)
        return next;
      break;
    case token_end:
      return -FDT_ERR_NOTFOUND;
    default:
      break;
    }
    at = next;
  }
}

int check_edit_offset(const tree_view &view, int offset) {
  // Each token moves the walk on by at least 4 bytes, so it ends.
  int at = 0;
  while (at < offset) {
    int next;
    const int kind = read_token(view, at, &next);
    if (kind < 0 || kind == token_end)
      return 0;
    // A property at 8 with a 4-byte value spans 8 to 24: offset 20 is refused, while 24 ends the
    // loop and passes.
    if (next > offset)
      return -FDT_ERR_BADOFFSET;
    at = next;
  }
  return 0;
}

int find_subnode(const tree_view &view, int parent, const char *name, size_t namelen) {
  if (parent < 0)
    return parent;
  int depth = 0;
  int node = next_node(view, parent, &depth);
  while (node >= 0 && depth >= 0) {
    // Depth 1 is a direct child; deeper nodes are walked through but not compared. The first match
    // wins, so cpu finds cpu@0 ahead of a later cpu@1.
    if (depth == 1 && node_named(view, node, name, namelen))
      return node;
    node = next_node(view, node, &depth);
  }
  return depth < 0 ? -FDT_ERR_NOTFOUND : node;
}

int count_reservations(const tree_view &view) {
  const uint32_t total = view.total_size;
  uint32_t at = view.rsvmap_offset;
  for (int count = 0;; ++count, at += rsv_entry_size) {
    if (at > total || total - at < rsv_entry_size)
      return -FDT_ERR_TRUNCATED;
    const uint8_t *size = view.base + at + 8;
    // The 64-bit size is zero just when both halves are; the entry's address is not looked at.
    if ((load_be32(size) | load_be32(size + 4)) == 0)
      return count;
  }
}

int open_for_editing(const void *fdt, tree_view *view) {
  int err = open_view(fdt, view);
  if (err < 0)
    return err;
  if (view->version < 17)
    return -FDT_ERR_BADVERSION;
  const int count = count_reservations(*view);
  if (count < 0)
    return count;
  // Counts the terminating entry too: two reservations at 40 end at 40 + 3 * 16 = 88.
  const uint32_t rsvmap_end = view->rsvmap_offset + (static_cast<uint32_t>(count) + 1) * rsv_entry_size;
  if (view->rsvmap_offset < rsvmap_start || view->struct_offset < rsvmap_end ||
      view->strings_offset < view->struct_offset + view->struct_size)
    return -FDT_ERR_BADLAYOUT;
  return 0;
}

void mark_edited(void *fdt, const tree_view &view) {
  // The last-compatible word needs no change, as open_view let through nothing above 17.
  if (view.version > 17)
    store_be32(static_cast<uint8_t *>(fdt) + header_version, 17);
}

} // namespace fdt_internal
