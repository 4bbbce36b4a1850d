// Finds the start of RAM from the memory nodes of the boot loader's device
// tree. The provisional start (the 128 MiB block holding the running code)
// stands when it lies inside a memory range; otherwise the lowest range base,
// rounded up to 2 MiB, replaces it. Runs before the GOT fix-up: only locals,
// and string constants reached relative to the program counter.
#include "boot/memory_start.h"

#include "lib/fdt/fdt.h"
#include "lib/string_routines.h"

namespace {

uint32_t load_cell(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// "device_type" is the string "memory": its six bytes, then the end of the
// value or a NUL, so that a value of exactly those six bytes, whose NUL was
// left out, counts too. Only bytes inside the value are read.
bool is_memory_node(const void *tree, int node) {
  int len;
  const void *type = fdt_getprop(tree, node, "device_type", &len);
  if (type == nullptr || len < 6)
    return false;
  const char *text = static_cast<const char *>(type);
  return memcmp(text, "memory", 6) == 0 && (len == 6 || text[6] == '\0');
}

} // namespace

extern "C" uint32_t read_root_cells(const void *tree, const char *name) {
  const int root = fdt_path_offset(tree, "/");
  if (root < 0)
    return 1;
  int len;
  const void *value = fdt_getprop(tree, root, name, &len);
  if (value == nullptr || len < 4)
    return 1;
  return load_cell(static_cast<const uint8_t *>(value));
}

extern "C" uint32_t fix_memory_start(uint32_t start, const void *tree) {
  if (tree == nullptr || fdt_magic(tree) != FDT_MAGIC)
    return start;
  const uint32_t address_cells = read_root_cells(tree, "#address-cells");
  const uint32_t size_cells = read_root_cells(tree, "#size-cells");
  // Counts of 0 describe no range that has both a base and a size.
  if (address_cells > 2 || size_cells > 2 || address_cells == 0 || size_cells == 0)
    return start;
  const uint32_t entry_size = 4 * (address_cells + size_cells);

  uint32_t lowest = 0xFFFFFFFFu;
  for (int node = fdt_next_node(tree, -1, nullptr); node >= 0; node = fdt_next_node(tree, node, nullptr)) {
    if (!is_memory_node(tree, node))
      continue;
    int len;
    const void *value = fdt_getprop(tree, node, "kelvo,usable-memory", &len);
    if (value == nullptr)
      value = fdt_getprop(tree, node, "reg", &len);
    if (value == nullptr)
      continue;
    const uint8_t *ranges = static_cast<const uint8_t *>(value);
    const uint32_t whole_cells = static_cast<uint32_t>(len) & ~3u;
    for (uint32_t at = 0; whole_cells - at >= entry_size; at += entry_size) {
      const uint8_t *entry = ranges + at;
      uint32_t base = load_cell(entry);
      if (address_cells == 2) {
        if (base != 0)
          continue; // memory above 4 GiB
        base = load_cell(entry + 4);
      }
      const uint8_t *size_at = entry + 4 * address_cells;
      uint64_t size = load_cell(size_at);
      if (size_cells == 2)
        size = (size << 32) | load_cell(size_at + 4);
      if (size == 0)
        continue;
      // The range ends at base + size, which may lie at or past 4 GiB.
      if (base <= start && uint64_t{start - base} < size)
        return start;
      if (base < lowest)
        lowest = base;
    }
  }
  if (lowest == 0xFFFFFFFFu)
    return start;
  return ((lowest - 1) | 0x1FFFFFu) + 1;
}
