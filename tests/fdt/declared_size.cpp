#include "tests/fdt/declared_size.h"

#include <string.h>

#include "tests/fdt/fdt_api.h"
#include "tests/support/guarded_memory.h"

namespace {

const fdt_api &mine = kelvo_api;

// Larger totals are refused before anything past the header is read.
constexpr uint32_t largest_total = 0x7fffffff;
constexpr int open_room = 1 << 20;
// In place only while moving the whole tree stays cheap.
constexpr uint32_t largest_in_place = 1 << 20;

const char *const probe_paths[] = {"/", "/chosen", "/memory", "/soc/bus", "serial0"};
const char *const probe_names[] = {"reg", "device_type", "#address-cells", "compatible"};

// Every node and a few lookups; each call must come back, the walk must end.
void read_all(const uint8_t *tree) {
  mine.check_header(tree);
  mine.num_mem_rsv(tree);
  int depth = 0;
  for (int node = mine.next_node(tree, -1, &depth), steps = 0; node >= 0 && steps < 1 << 16; ++steps) {
    for (const char *name : probe_names)
      mine.getprop(tree, node, name, nullptr);
    mine.subnode_offset(tree, node, "chosen");
    node = mine.next_node(tree, node, &depth);
  }
  for (const char *path : probe_paths)
    mine.path_offset(tree, path);
}

// A tree that fdt_open_into accepted into room bytes.
void check_opened(mismatches *out, uint8_t *tree, uint32_t room, const std::string &what) {
  if (mine.check_header(tree) != 0)
    out->push_back(what + ": the opened tree fails the header check");
  else if (read_be32(tree + 4) != room)
    out->push_back(what + ": the opened tree's total size is not the buffer's");
  read_all(tree);
  if (mine.pack(tree) != 0)
    out->push_back(what + ": the opened tree does not pack");
  read_all(tree);
}

} // namespace

mismatches check_declared_size(const uint8_t *input, size_t size) {
  mismatches out;
  const uint32_t total = read_be32(input + 4);
  guarded_region blob = guarded_map(total > largest_total || total < size ? size : total);
  static guarded_region buffer = guarded_map(open_room);
  if (blob.data == nullptr || buffer.data == nullptr) {
    out.push_back("no memory for a tree of the declared size");
    guarded_unmap(&blob);
    return out;
  }
  memcpy(blob.data, input, size);
  read_all(blob.data);
  if (mine.open_into(blob.data, buffer.data, open_room) == 0)
    check_opened(&out, buffer.data, open_room, "open_into");
  if (total <= largest_in_place && blob.size == total &&
      mine.open_into(blob.data, blob.data, static_cast<int>(total)) == 0)
    check_opened(&out, blob.data, total, "open_into in place");
  guarded_unmap(&blob);
  return out;
}
