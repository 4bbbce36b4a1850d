/*
 * Gives the hand-over tests their inputs and readable results: loads compiled trees from the
 * build's directory, runs the hand-over once on the fake firmware, and copies properties out as
 * byte vectors. A test passes a loaded tree to run_handover, then compares tree_property or
 * map_properties on the result with be_bytes or text_bytes. The copies stay valid whatever later
 * happens to the tree.
 */
#include "tests/stub/tree_fixtures.h"

#include "lib/fdt/fdt.h"
#include "stub/boot_tree.h"
#include "tests/stub/fake_firmware.h"

#include <fstream>
#include <iterator>

#ifndef KELVO_STUB_TREE_DIR
#error "KELVO_STUB_TREE_DIR must name the directory of the compiled trees"
#endif

std::vector<uint8_t> load_stub_tree(const std::string &name) {
  std::ifstream in(std::string(KELVO_STUB_TREE_DIR) + "/" + name + ".dtb", std::ios::binary);
  if (!in)
    return {};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<std::vector<uint8_t>> tree_property(const void *tree, const char *path, const char *name) {
  const int node = fdt_path_offset(tree, path);
  if (node < 0)
    return std::nullopt;
  int length = 0;
  const void *value = fdt_getprop(tree, node, name, &length);
  if (value == nullptr)
    return std::nullopt;
  const uint8_t *bytes = static_cast<const uint8_t *>(value);
  return std::vector<uint8_t>(bytes, bytes + length);
}

std::vector<uint8_t> be_bytes(uint64_t value, int width) {
  std::vector<uint8_t> bytes;
  // The highest byte goes first: 0x1234 with width 4 gives 00 00 12 34. The width must not exceed
  // 8, the bytes a uint64_t has.
  for (int i = width - 1; i >= 0; --i)
    bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return bytes;
}

std::vector<uint8_t> text_bytes(const std::string &text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

handover_result run_handover(const handover_args &args) {
  // The fake must know the handle before the call, and the same one is passed in.
  fake_firmware().image_handle = fake_new_handle();
  handover_result result = {0, 0};
  result.status = build_boot_tree_and_leave_firmware(fake_firmware().image_handle, &result.tree, args.initrd_start,
                                                     args.initrd_size, args.command_line,
                                                     const_cast<void *>(args.old_tree), args.old_tree_size);
  return result;
}

std::vector<uint8_t> map_properties(const void *tree) {
  std::vector<uint8_t> bytes;
  for (const char *name : {"kelvo,uefi-mmap-start", "kelvo,uefi-mmap-size", "kelvo,uefi-mmap-desc-size",
                           "kelvo,uefi-mmap-desc-ver"}) {
    // A missing property adds nothing, so the result is then shorter; with none present it is
    // empty.
    const std::optional<std::vector<uint8_t>> value = tree_property(tree, "/chosen", name);
    if (value)
      bytes.insert(bytes.end(), value->begin(), value->end());
  }
  return bytes;
}
