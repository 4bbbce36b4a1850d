// The editing calls that change a tree in its own buffer. Each first checks
// that the tree can be edited (version 17, blocks in order: reservations,
// structure, strings) and that a node offset does not lie inside another
// token, then that the result fits in the total size, and only then moves
// anything, so a failed call leaves the tree as it was. New bytes
// of padding are zero.
#include "lib/fdt/fdt.h"

#include "lib/fdt/fdt_tree_view.h"
#include "lib/string_routines.h"

using namespace fdt_internal;

namespace {

// Room between the end of the strings block and the total size.
uint32_t free_room(const tree_view &view) { return view.total_size - data_end(view); }

// Opens or closes a gap at byte offset at of the blob: the bytes from
// at + old_len to the end of the data move to at + new_len. The caller has
// checked that the data still fits.
void splice(uint8_t *base, const tree_view &view, uint32_t at, uint32_t old_len, uint32_t new_len) {
  memmove(base + at + new_len, base + at + old_len, data_end(view) - at - old_len);
}

// The structure block grew (or shrank) by delta bytes; the strings block,
// which follows it, moved with it.
void structure_resized(uint8_t *base, tree_view *view, uint32_t delta) {
  view->struct_size += delta;
  view->strings_offset += delta;
  store_be32(base + header_struct_size, view->struct_size);
  store_be32(base + header_strings_offset, view->strings_offset);
}

// The offset in the strings block of name[0..namelen) followed by its NUL,
// which may be the tail of a longer string, or -1 when it is not there.
int find_string(const tree_view &view, const char *name, uint32_t namelen) {
  const uint8_t *strings = view.base + view.strings_offset;
  const uint32_t wanted = namelen + 1;
  if (view.strings_size < wanted)
    return -1;
  for (uint32_t at = 0; at <= view.strings_size - wanted; ++at)
    if (strings[at + namelen] == 0 && memcmp(strings + at, name, namelen) == 0)
      return static_cast<int>(at);
  return -1;
}

void write_value(uint8_t *value, const void *val, uint32_t len) {
  if (len != 0) // val may be null for an empty value
    memmove(value, val, len);
  memset(value + len, 0, align4(len) - len);
}

int replace_property(uint8_t *base, tree_view *view, int property, uint32_t old_len, const void *val,
                     uint32_t len) {
  const uint32_t old_room = align4(old_len);
  const uint32_t new_room = align4(len);
  if (new_room > old_room && new_room - old_room > free_room(*view))
    return -FDT_ERR_NOSPACE;
  const uint32_t token = view->struct_offset + static_cast<uint32_t>(property);
  const uint32_t value = token + property_header_size;
  splice(base, *view, value, old_room, new_room);
  structure_resized(base, view, new_room - old_room);
  store_be32(base + token + 4, len);
  write_value(base + value, val, len);
  return 0;
}

int add_property(uint8_t *base, tree_view *view, int node, const char *name, const void *val,
                 uint32_t len) {
  const int contents = node_contents(*view, node);
  if (contents < 0)
    return contents;
  const size_t namelen = strlen(name);
  if (namelen >= view->total_size)
    return -FDT_ERR_NOSPACE;
  const int existing = find_string(*view, name, static_cast<uint32_t>(namelen));
  const uint32_t string_room = existing >= 0 ? 0 : static_cast<uint32_t>(namelen) + 1;
  const uint32_t record = property_header_size + align4(len);
  const uint32_t room = free_room(*view);
  if (record > room || string_room > room - record)
    return -FDT_ERR_NOSPACE;

  uint32_t name_offset = static_cast<uint32_t>(existing);
  if (existing < 0) {
    name_offset = view->strings_size;
    memcpy(base + data_end(*view), name, namelen + 1);
    view->strings_size += string_room;
    store_be32(base + header_strings_size, view->strings_size);
  }
  // A new property goes first in its node, straight after the name.
  const uint32_t token = view->struct_offset + static_cast<uint32_t>(contents);
  splice(base, *view, token, 0, record);
  structure_resized(base, view, record);
  store_be32(base + token, token_property);
  store_be32(base + token + 4, len);
  store_be32(base + token + 8, name_offset);
  write_value(base + token + property_header_size, val, len);
  return 0;
}

} // namespace

extern "C" int fdt_setprop(void *fdt, int nodeoffset, const char *name, const void *val, int len) {
  tree_view view;
  int err = open_for_editing(fdt, &view);
  if (err < 0)
    return err;
  if (len < 0)
    return -FDT_ERR_NOSPACE;
  err = check_edit_offset(view, nodeoffset);
  if (err < 0)
    return err;
  uint8_t *base = static_cast<uint8_t *>(fdt);
  uint32_t old_len;
  const int property = find_property(view, nodeoffset, name, strlen(name), &old_len);
  if (property >= 0)
    err = replace_property(base, &view, property, old_len, val, static_cast<uint32_t>(len));
  else if (property != -FDT_ERR_NOTFOUND)
    return property;
  else
    err = add_property(base, &view, nodeoffset, name, val, static_cast<uint32_t>(len));
  if (err == 0)
    mark_edited(fdt, view);
  return err;
}

extern "C" int fdt_setprop_inplace(void *fdt, int nodeoffset, const char *name, const void *val, int len) {
  tree_view view;
  int err = open_view(fdt, &view);
  if (err < 0)
    return err;
  err = check_edit_offset(view, nodeoffset);
  if (err < 0)
    return err;
  uint32_t old_len;
  const int property = find_property(view, nodeoffset, name, strlen(name), &old_len);
  if (property < 0)
    return property;
  if (len < 0 || old_len != static_cast<uint32_t>(len))
    return -FDT_ERR_NOSPACE;
  uint8_t *value = static_cast<uint8_t *>(fdt) + view.struct_offset + property + property_header_size;
  memmove(value, val, old_len);
  return 0;
}

extern "C" int fdt_add_subnode(void *fdt, int parentoffset, const char *name) {
  tree_view view;
  int err = open_for_editing(fdt, &view);
  if (err < 0)
    return err;
  err = check_edit_offset(view, parentoffset);
  if (err < 0)
    return err;
  const size_t namelen = strlen(name);
  const int found = find_subnode(view, parentoffset, name, namelen);
  if (found >= 0)
    return -FDT_ERR_EXISTS;
  if (found != -FDT_ERR_NOTFOUND)
    return found;
  int at = node_contents(view, parentoffset);
  if (at < 0)
    return -FDT_ERR_BADOFFSET;
  // The new node goes first among the children, after the properties.
  for (;;) {
    int next;
    const int kind = read_token(view, at, &next);
    if (kind < 0)
      return kind;
    if (kind != token_property && kind != token_nop)
      break;
    at = next;
  }
  if (namelen >= view.total_size)
    return -FDT_ERR_NOSPACE;
  const uint32_t name_room = align4(static_cast<uint32_t>(namelen) + 1);
  const uint32_t record = 4 + name_room + 4;
  if (record > free_room(view))
    return -FDT_ERR_NOSPACE;
  uint8_t *base = static_cast<uint8_t *>(fdt);
  const uint32_t token = view.struct_offset + static_cast<uint32_t>(at);
  splice(base, view, token, 0, record);
  structure_resized(base, &view, record);
  store_be32(base + token, token_begin_node);
  memset(base + token + 4, 0, name_room);
  memcpy(base + token + 4, name, namelen);
  store_be32(base + token + 4 + name_room, token_end_node);
  mark_edited(fdt, view);
  return at;
}

extern "C" int fdt_del_mem_rsv(void *fdt, int n) {
  tree_view view;
  int err = open_for_editing(fdt, &view);
  if (err < 0)
    return err;
  const int count = count_reservations(view);
  if (n < 0 || n >= count)
    return -FDT_ERR_NOTFOUND;
  uint8_t *base = static_cast<uint8_t *>(fdt);
  splice(base, view, view.rsvmap_offset + static_cast<uint32_t>(n) * rsv_entry_size, rsv_entry_size, 0);
  store_be32(base + header_struct_offset, view.struct_offset - rsv_entry_size);
  store_be32(base + header_strings_offset, view.strings_offset - rsv_entry_size);
  mark_edited(fdt, view);
  return 0;
}
