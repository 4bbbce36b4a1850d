// The calls that lay a whole tree out: opening it into a buffer of a given
// size, packing it, and making an empty one.
#include "lib/fdt/fdt.h"

#include "lib/fdt/fdt_tree_view.h"
#include "lib/string_routines.h"

using namespace fdt_internal;

namespace {

// Version 16 gives no structure size: the block ends after its end token.
int measure_structure(const tree_view &view, uint32_t *size) {
  if (view.version >= 17) {
    *size = view.struct_size;
    return 0;
  }
  int at = 0;
  for (;;) {
    int next;
    const int kind = read_token(view, at, &next);
    if (kind < 0)
      return kind;
    if (kind == token_end) {
      *size = static_cast<uint32_t>(next);
      return 0;
    }
    at = next;
  }
}

// Copies the three blocks back to back into out, the reservations at
// rsvmap_start, and writes a complete version-17 header for them. out must
// not overlap the blocks.
void lay_out(const tree_view &view, uint32_t rsvmap_size, uint32_t struct_size, uint8_t *out,
             uint32_t total, uint32_t boot_cpu) {
  const uint32_t struct_at = rsvmap_start + rsvmap_size;
  const uint32_t strings_at = struct_at + struct_size;
  memcpy(out + rsvmap_start, view.base + view.rsvmap_offset, rsvmap_size);
  memcpy(out + struct_at, view.base + view.struct_offset, struct_size);
  memcpy(out + strings_at, view.base + view.strings_offset, view.strings_size);
  store_be32(out + header_magic, FDT_MAGIC);
  store_be32(out + header_total_size, total);
  store_be32(out + header_struct_offset, struct_at);
  store_be32(out + header_strings_offset, strings_at);
  store_be32(out + header_rsvmap_offset, rsvmap_start);
  store_be32(out + header_version, 17);
  store_be32(out + header_last_compatible, 16);
  store_be32(out + header_boot_cpu, boot_cpu);
  store_be32(out + header_strings_size, view.strings_size);
  store_be32(out + header_struct_size, struct_size);
}

} // namespace

extern "C" int fdt_open_into(const void *fdt, void *buf, int bufsize) {
  tree_view view;
  int err = open_view(fdt, &view);
  if (err < 0)
    return err;
  const int count = count_reservations(view);
  if (count < 0)
    return count;
  uint32_t struct_size;
  err = measure_structure(view, &struct_size);
  if (err < 0)
    return err;
  if (bufsize < 0)
    return -FDT_ERR_NOSPACE;
  const uint32_t room = static_cast<uint32_t>(bufsize);
  const uint32_t rsvmap_size = (static_cast<uint32_t>(count) + 1) * rsv_entry_size;
  uint8_t *out = static_cast<uint8_t *>(buf);

  // A tree already in editing order is copied whole, gaps included.
  if (view.rsvmap_offset >= rsvmap_start && view.struct_offset >= view.rsvmap_offset + rsvmap_size &&
      view.strings_offset >= view.struct_offset + struct_size) {
    if (view.total_size > room)
      return -FDT_ERR_NOSPACE;
    memmove(out, view.base, view.total_size);
    store_be32(out + header_version, 17);
    store_be32(out + header_struct_size, struct_size);
    store_be32(out + header_total_size, room);
    return 0;
  }

  // Otherwise the blocks are laid out afresh, through the room after the
  // old tree when the new one would overlap it. Each block may be as large
  // as the whole tree, and the blocks may overlap: their sum can pass 2^32,
  // so it is taken in 64 bits, where it cannot wrap round and pass the test.
  const uint64_t whole = uint64_t{rsvmap_start} + rsvmap_size + struct_size + view.strings_size;
  if (whole > room)
    return -FDT_ERR_NOSPACE;
  const uint32_t needed = static_cast<uint32_t>(whole);
  const uintptr_t old_start = reinterpret_cast<uintptr_t>(view.base);
  const uintptr_t old_end = old_start + view.total_size;
  const uintptr_t new_start = reinterpret_cast<uintptr_t>(out);
  uint8_t *staging = out;
  if (new_start < old_end && old_start < new_start + needed) {
    if (old_end < new_start || old_end - new_start > room - needed)
      return -FDT_ERR_NOSPACE;
    staging = out + (old_end - new_start);
  }
  lay_out(view, rsvmap_size, struct_size, staging, room, load_be32(view.base + header_boot_cpu));
  if (staging != out)
    memmove(out, staging, needed);
  return 0;
}

extern "C" int fdt_pack(void *fdt) {
  tree_view view;
  int err = open_for_editing(fdt, &view);
  if (err < 0)
    return err;
  const uint32_t rsvmap_size = (static_cast<uint32_t>(count_reservations(view)) + 1) * rsv_entry_size;
  uint8_t *base = static_cast<uint8_t *>(fdt);
  // In editing order every block moves down, or stays: one memmove each.
  const uint32_t struct_at = rsvmap_start + rsvmap_size;
  const uint32_t strings_at = struct_at + view.struct_size;
  memmove(base + rsvmap_start, base + view.rsvmap_offset, rsvmap_size);
  memmove(base + struct_at, base + view.struct_offset, view.struct_size);
  memmove(base + strings_at, base + view.strings_offset, view.strings_size);
  store_be32(base + header_rsvmap_offset, rsvmap_start);
  store_be32(base + header_struct_offset, struct_at);
  store_be32(base + header_strings_offset, strings_at);
  store_be32(base + header_total_size, strings_at + view.strings_size);
  mark_edited(fdt, view);
  return 0;
}

extern "C" int fdt_create_empty_tree(void *buf, int bufsize) {
  // Header, reservation block at 48 (a multiple of its 16-byte entries)
  // holding the terminating entry, then the root's start and end tokens and
  // the end token; the strings block is empty.
  constexpr uint32_t rsvmap_at = 48;
  constexpr uint32_t struct_at = rsvmap_at + rsv_entry_size;
  constexpr uint32_t struct_size = 16;
  constexpr uint32_t strings_at = struct_at + struct_size;
  if (bufsize < static_cast<int>(strings_at))
    return -FDT_ERR_NOSPACE;
  uint8_t *out = static_cast<uint8_t *>(buf);
  memset(out, 0, static_cast<size_t>(bufsize));
  store_be32(out + header_magic, FDT_MAGIC);
  store_be32(out + header_total_size, static_cast<uint32_t>(bufsize));
  store_be32(out + header_struct_offset, struct_at);
  store_be32(out + header_strings_offset, strings_at);
  store_be32(out + header_rsvmap_offset, rsvmap_at);
  store_be32(out + header_version, 17);
  store_be32(out + header_last_compatible, 16);
  store_be32(out + header_struct_size, struct_size);
  store_be32(out + struct_at, token_begin_node);
  store_be32(out + struct_at + 8, token_end_node);
  store_be32(out + struct_at + 12, token_end);
  return 0;
}
