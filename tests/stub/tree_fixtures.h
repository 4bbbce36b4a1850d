// Device trees for the tests of the kernel tree's hand-over: the old trees
// compiled by dtc, reads of a tree's properties through lib/fdt, and one
// run of the hand-over.
#ifndef KELVO_TESTS_STUB_TREE_FIXTURES_H
#define KELVO_TESTS_STUB_TREE_FIXTURES_H

#include "stub/uefi.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The bytes of trees/<name>.dtb as the build compiled it; empty when missing.
std::vector<uint8_t> load_stub_tree(const std::string &name);

// The value of the property at path's node, or nothing when the node or the
// property is missing.
std::optional<std::vector<uint8_t>> tree_property(const void *tree, const char *path, const char *name);

// Big-endian bytes of a value, as the tree holds them.
std::vector<uint8_t> be_bytes(uint64_t value, int width);

// The property's bytes as text, NUL included, for comparisons.
std::vector<uint8_t> text_bytes(const std::string &text);


// One call of build_boot_tree_and_leave_firmware with a fresh image handle
// that ExitBootServices expects.
struct handover_args {
  const char *command_line = nullptr;
  UINT64 initrd_start = 0;
  UINT64 initrd_size = 0;
  const void *old_tree = nullptr;
  UINT32 old_tree_size = 0;
};

struct handover_result {
  EFI_STATUS status;
  UINT32 tree; // what the call stored in its tree_out, 0 when nothing
  const void *tree_pointer() const { return reinterpret_cast<const void *>(static_cast<uintptr_t>(tree)); }
};

handover_result run_handover(const handover_args &args);

// The four memory-map properties of "/chosen" as one byte string, in order.
std::vector<uint8_t> map_properties(const void *tree);

#endif
