// Shared inside lib/fdt: the header's fields, the structure block's tokens,
// and a checked view of one blob that every call builds first. Offsets in
// the view are bytes from the blob's start; token offsets are bytes from the
// structure block's start, as in the public calls.
#ifndef KELVO_LIB_FDT_FDT_TREE_VIEW_H
#define KELVO_LIB_FDT_FDT_TREE_VIEW_H

#include <stddef.h>
#include <stdint.h>

#include "lib/fdt/fdt.h"

namespace fdt_internal {

// Byte offsets of the header's words.
enum header_word : uint32_t {
  header_magic = 0,
  header_total_size = 4,
  header_struct_offset = 8,
  header_strings_offset = 12,
  header_rsvmap_offset = 16,
  header_version = 20,
  header_last_compatible = 24,
  header_boot_cpu = 28,
  header_strings_size = 32,
  header_struct_size = 36,
};

// Header sizes: version 16 ends before the structure block's size word.
constexpr uint32_t header_size_v16 = 36;
constexpr uint32_t header_size_v17 = 40;
// Where this code puts the reservation block when it lays a tree out.
constexpr uint32_t rsvmap_start = 40;
constexpr uint32_t rsv_entry_size = 16;

enum token_kind : uint32_t {
  token_begin_node = 1,
  token_end_node = 2,
  token_property = 3,
  token_nop = 4,
  token_end = 9,
};

// A property token is followed by the value's length and the name's offset
// in the strings block, then the value.
constexpr uint32_t property_header_size = 12;

inline uint32_t load_be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void store_be32(uint8_t *p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

inline uint32_t align4(uint32_t n) { return (n + 3) & ~3u; }

// One blob whose header has been checked: the three blocks lie inside the
// total size, so reads bounded by these sizes stay inside the blob.
struct tree_view {
  const uint8_t *base;
  uint32_t total_size;
  uint32_t version;
  uint32_t rsvmap_offset;
  uint32_t struct_offset;
  uint32_t struct_size; // version 16 has no size word: up to the total size
  uint32_t strings_offset;
  uint32_t strings_size;
  // Names are looked up below this offset in the strings block: its size,
  // or in version 16, whose size word is only advisory, the total size.
  uint32_t names_limit;
};

// Checks the header and fills the view: 0, or the negative error.
int open_view(const void *fdt, tree_view *view);

// The token at a structure-block offset, and in *next the offset of the
// token after it. -FDT_ERR_TRUNCATED when the block ends before the token,
// -FDT_ERR_BADSTRUCTURE when its name or value runs past the block's end or
// it is no token at all.
int read_token(const tree_view &view, int offset, int *next);

// The offset just past a node's start token and name, or a negative error
// when offset is not the start of a node.
int node_contents(const tree_view &view, int offset);

// The property called name (namelen bytes) among the node's properties: its
// token's offset, or a negative error. *value_len gets its value's length.
int find_property(const tree_view &view, int nodeoffset, const char *name, size_t namelen,
                  uint32_t *value_len);

// The node's NUL-terminated name; offset must be that of a node whose start
// token read_token has accepted, which found the name's NUL.
inline const char *node_name(const tree_view &view, int offset) {
  return reinterpret_cast<const char *>(view.base + view.struct_offset + offset + 4);
}

// The node after offset in document order (from the root when offset is
// negative), keeping *depth when depth is not null; or a negative error.
int next_node(const tree_view &view, int offset, int *depth);

// For the editing calls: 0 when offset may name a node to edit, or
// -FDT_ERR_BADOFFSET when it lies inside a token that a walk from the start
// of the structure block meets (a property's header or value, a node's
// name). Such bytes can read as a node's start token, and an edit there
// would cut the token round them apart: the tree would then read otherwise,
// or not at all. Past the end token, or past damage that stops the walk, the bytes
// are no part of the tree that walk reads, and nothing is refused here.
int check_edit_offset(const tree_view &view, int offset);

// The child of parent whose name matches name[0..namelen), or an error. A
// negative parent is passed back unchanged, so that a failed lookup carries
// its error through the later steps of a path.
int find_subnode(const tree_view &view, int parent, const char *name, size_t namelen);

// The number of reservation entries before the terminating one (size 0).
int count_reservations(const tree_view &view);

// For the editing calls: checks that the blocks lie in the order
// reservations, structure, strings, each after the last, as editing moves
// them; returns 0 or the negative error. Fills the view.
int open_for_editing(const void *fdt, tree_view *view);

// After a successful edit: the tree is now of version 17 (a later version,
// which reads the same, is lowered to it).
void mark_edited(void *fdt, const tree_view &view);

// The end of the data an edit has to move: the end of the strings block.
inline uint32_t data_end(const tree_view &view) { return view.strings_offset + view.strings_size; }

} // namespace fdt_internal

#endif
