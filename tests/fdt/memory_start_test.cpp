// The RAM-start fix-up on small trees compiled from source text, and on the
// QEMU fixtures with the provisional start QEMU's loader leads to.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

#include <sanitizer/asan_interface.h>

#include "boot/memory_start.h"
#include "tests/fdt/fdt_api.h"
#include "tests/fdt/fdt_compare.h"
#include "tests/fdt/fixture_trees.h"

namespace {

// One row pairs a tree with the start handed in and the start expected back. Rows that expect the
// provisional value back cover two different outcomes: a range holds it, as 0x88000000 lies in
// 0x80000000..0x90000000, or no range could be formed at all, as with no size cells.
struct start_case {
  const char *what;
  uint32_t provisional;
  // Spliced into the source as it stands, so each property and node needs its own semicolon, and
  // adjacent literals join without a space or line break.
  const char *root_body; // the text inside "/ { ... };"
  // The bare start of RAM, without the 0x8000 that the QEMU test adds for the kernel's entry.
  uint32_t expected;
};

// The rows follow one rule: a start inside any range stands, otherwise the lowest base wins,
// rounded up to 2 MiB. For example 0x60000000 + 0x20000000 ends at 0x80000000, which is already
// outside, so that row expects 0x60000000. Of the bases 0x90000000, 0x50300000 and 0x70000000 the
// middle one is lowest and becomes 0x50400000. In the row for a range up to 4 GiB, 0xc0000000 +
// 0x40000000 does not fit in 32 bits, so an end computed in that width would wrap to 0 and lose
// the start 0xf8000000.
const start_case start_cases[] = {
    {"no cell counts: one address and one size cell", 0x00000000,
     "memory@40000000 { device_type = \"memory\"; reg = <0x40000000 0x10000000>; };", 0x40000000},
    {"three address cells: whatever the nodes say", 0x00000000,
     "#address-cells = <3>; #size-cells = <1>;"
     "memory@40000000 { device_type = \"memory\"; reg = <0 0x40000000 0x10000000>; };",
     0x00000000},
    {"three size cells", 0x08000000,
     "#address-cells = <1>; #size-cells = <3>;"
     "memory@40000000 { device_type = \"memory\"; reg = <0x40000000 0 0 0x10000000>; };",
     0x08000000},
    {"start at the base stands", 0x60000000,
     "#address-cells = <1>; #size-cells = <1>;"
     "memory@60000000 { device_type = \"memory\"; reg = <0x60000000 0x20000000>; };",
     0x60000000},
    {"a range's end is exclusive", 0x80000000,
     "#address-cells = <1>; #size-cells = <1>;"
     "memory@60000000 { device_type = \"memory\"; reg = <0x60000000 0x20000000>; };",
     0x60000000},
    {"the lowest base is rounded up to 2 MiB", 0x00000000,
     "#address-cells = <1>; #size-cells = <1>;"
     "memory@40100000 { device_type = \"memory\"; reg = <0x40100000 0x10000000>; };",
     0x40200000},
    {"start inside the second range, the first lower", 0x80000000,
     "#address-cells = <1>; #size-cells = <1>;"
     "memory@40000000 { device_type = \"memory\"; reg = <0x40000000 0x1000000 0x80000000 0x1000000>; };",
     0x80000000},
    {"start inside a later node's range", 0x88000000,
     "#address-cells = <1>; #size-cells = <1>;"
     "memory@40000000 { device_type = \"memory\"; reg = <0x40000000 0x1000000>; };"
     "memory@80000000 { device_type = \"memory\"; reg = <0x80000000 0x10000000>; };",
     0x88000000},
    {"lowest of several nodes", 0x10000000,
     "#address-cells = <1>; #size-cells = <1>;"
     "memory@90000000 { device_type = \"memory\"; reg = <0x90000000 0x1000000>; };"
     "memory@50300000 { device_type = \"memory\"; reg = <0x50300000 0x1000000>; };"
     "memory@70000000 { device_type = \"memory\"; reg = <0x70000000 0x1000000>; };",
     0x50400000},
    {"usable memory decides where reg holds the start", 0x40000000,
     "#address-cells = <1>; #size-cells = <1>;"
     "memory@40000000 { device_type = \"memory\"; reg = <0x40000000 0x20000000>;"
     " kelvo,usable-memory = <0x40200000 0x1fe00000>; };",
     0x40200000},
    {"usable memory decides where reg misses the start", 0x40000000,
     "#address-cells = <1>; #size-cells = <1>;"
     "memory@40400000 { device_type = \"memory\"; reg = <0x40400000 0x1000000>;"
     " kelvo,usable-memory = <0x40000000 0x20000000>; };",
     0x40000000},
    {"a too short usable memory skips the node, reg untried", 0x00000000,
     "#address-cells = <1>; #size-cells = <1>;"
     "memory@40000000 { device_type = \"memory\"; reg = <0x40000000 0x20000000>;"
     " kelvo,usable-memory = <0x50000000>; };"
     "memory@60000000 { device_type = \"memory\"; reg = <0x60000000 0x1000000>; };",
     0x60000000},
    {"two address cells: memory above 4 GiB ignored", 0x08000000,
     "#address-cells = <2>; #size-cells = <2>;"
     "memory@100000000 { device_type = \"memory\"; reg = <0x1 0x0 0x0 0x40000000>; };",
     0x08000000},
    {"two address cells: the low entry counts", 0x08000000,
     "#address-cells = <2>; #size-cells = <2>;"
     "memory@40000000 { device_type = \"memory\"; reg = <0x1 0x0 0x0 0x40000000 0x0 0x40000000 0x0 0x1000>; };",
     0x40000000},
    {"one size cell: a range up to 4 GiB", 0xf8000000,
     "#address-cells = <1>; #size-cells = <1>;"
     "memory@c0000000 { device_type = \"memory\"; reg = <0xc0000000 0x40000000>; };",
     0xf8000000},
    {"two size cells: 4 GiB or more holds every start above the base", 0xf8000000,
     "#address-cells = <1>; #size-cells = <2>;"
     "memory@10000000 { device_type = \"memory\"; reg = <0x10000000 0x1 0x0>; };",
     0xf8000000},
    {"two size cells: the largest size", 0xf8000000,
     "#address-cells = <2>; #size-cells = <2>;"
     "memory@10000000 { device_type = \"memory\"; reg = <0x0 0x10000000 0xffffffff 0xffffffff>; };",
     0xf8000000},
    {"two size cells: a start below the base", 0x00000000,
     "#address-cells = <1>; #size-cells = <2>;"
     "memory@10000000 { device_type = \"memory\"; reg = <0x10000000 0x1 0x0>; };",
     0x10000000},
    {"cells after the last whole entry are ignored", 0x00000000,
     "#address-cells = <1>; #size-cells = <1>;"
     "memory@50000000 { device_type = \"memory\"; reg = <0x50000000 0x1000 0x48000000 0x1000 0x10000000>; };",
     0x48000000},
    {"a memory node with neither property", 0x08000000,
     "#address-cells = <1>; #size-cells = <1>;"
     "memory@40000000 { device_type = \"memory\"; };",
     0x08000000},
    {"entries of size 0 are ignored", 0x08000000,
     "#address-cells = <1>; #size-cells = <1>;"
     "memory@40000000 { device_type = \"memory\"; reg = <0x40000000 0x0>; };",
     0x08000000},
    {"only device_type memory counts", 0x08000000,
     "#address-cells = <1>; #size-cells = <1>;"
     "memory@40000000 { device_type = \"cpu\"; reg = <0x40000000 0x1000>; };"
     "ram@50000000 { reg = <0x50000000 0x1000>; };",
     0x08000000},
    {"device_type compared as a string up to its NUL", 0x08000000,
     "#address-cells = <1>; #size-cells = <1>;"
     "ram@50000000 { device_type = \"memory\", \"extra\"; reg = <0x50000000 0x1000>; };",
     0x50000000},
    {"a device_type of the six bytes memory, without its NUL", 0x08000000,
     "#address-cells = <1>; #size-cells = <1>;"
     "ram@50000000 { device_type = [6d 65 6d 6f 72 79]; reg = <0x50000000 0x1000>; };",
     0x50000000},
    {"a device_type that only begins with memory", 0x08000000,
     "#address-cells = <1>; #size-cells = <1>;"
     "ram@50000000 { device_type = \"memoryx\"; reg = <0x50000000 0x1000>; };",
     0x08000000},
    {"an empty device_type", 0x08000000,
     "#address-cells = <1>; #size-cells = <1>;"
     "ram@50000000 { device_type; reg = <0x50000000 0x1000>; };",
     0x08000000},
    {"a nested memory node counts too", 0x08000000,
     "#address-cells = <1>; #size-cells = <1>;"
     "soc { system-ram@50000000 { device_type = \"memory\"; reg = <0x50000000 0x1000>; }; };",
     0x50000000},
    {"memory at 0", 0x40000000,
     "#address-cells = <1>; #size-cells = <1>;"
     "memory@0 { device_type = \"memory\"; reg = <0x0 0x1000>; };",
     0x00000000},
    {"no address cells: no range can be formed", 0x08000000,
     "#address-cells = <0>; #size-cells = <1>;"
     "memory@40000000 { device_type = \"memory\"; reg = <0x40000000 0x1000>; };",
     0x08000000},
    {"no size cells: no range can be formed", 0x08000000,
     "#address-cells = <1>; #size-cells = <0>;"
     "memory@40000000 { device_type = \"memory\"; reg = <0x40000000 0x1000>; };",
     0x08000000},
    {"a short cell count reads as 1", 0x00000000,
     "#address-cells = [02]; #size-cells = <1>;"
     "memory@40000000 { device_type = \"memory\"; reg = <0x40000000 0x1000>; };",
     0x40000000},
    {"a long cell count reads its first cell", 0x00000000,
     "#address-cells = <2 7>; #size-cells = <1>;"
     "memory@40000000 { device_type = \"memory\"; reg = <0x0 0x40000000 0x1000>; };",
     0x40000000},
};

// start_case has no printer, so googletest would identify a failing row only by its index and raw
// bytes; the expectation therefore streams c.what.
class MemoryStart : public ::testing::TestWithParam<start_case> {};

TEST_P(MemoryStart, FollowsTheTree) {
  const start_case &c = GetParam();
  // The root node is opened and closed here, which is why cell counts in a row's body become
  // properties of the root.
  const std::vector<uint8_t> blob = compile_dts(std::string("/dts-v1/;\n/ {\n") + c.root_body + "\n};\n");
  // An empty blob means the source did not compile; stopping here keeps that apart from a wrong
  // start.
  ASSERT_FALSE(blob.empty()) << "dtc refused the source";
  const tree_buffer tree = buffer_from_bytes(blob);
  EXPECT_EQ(fix_memory_start(c.provisional, tree.data()), c.expected) << c.what;
}

// Each row becomes a test of its own, so a fatal assertion in one does not keep the others from
// running.
INSTANTIATE_TEST_SUITE_P(Cases, MemoryStart, ::testing::ValuesIn(start_cases));

TEST(MemoryStartOutside, NoTreeKeepsTheStart) {
  // Without a tree there is nothing to correct the start with, so it must come back unchanged.
  EXPECT_EQ(fix_memory_start(0x40000000, nullptr), 0x40000000u);
}

TEST(MemoryStartOutside, OnlyTheMagicWordIsRead) {
  // A four-byte block: a read past it would show under the address
  // sanitizer, and a wrong magic must stop everything at once.
  uint8_t *word = new uint8_t[4]{0xd0, 0x0d, 0xfe, 0xee};
  // The device-tree magic is 0xd00dfeed and this word ends in ee, so a comparison of fewer than
  // all four bytes would take it for a tree and read on past the block.
  EXPECT_EQ(fix_memory_start(0x20000000, word), 0x20000000u);
  delete[] word;
}

// "device_type" values without their NUL, with other bytes written into the
// padding after them: a comparison that read past the property would see
// those bytes. The value is laid at an 8-byte boundary, so that under the
// address sanitizer the padding is poisoned exactly and any read of it shows.
TEST(MemoryStartOutside, ADeviceTypeIsComparedWithinItsLength) {
  // A value and the bytes to plant behind it. An expected 0x50000000 means the node counted as
  // memory; 0x08000000 is the provisional start coming back because the tree has no other
  // candidate.
  struct unterminated_case {
    const char *what;
    std::string value, padding;
    uint32_t expected;
  };
  // Strings with a NUL inside are built with an explicit length, since a plain literal would be
  // cut at the first NUL. In the second case the planted bytes complete "memor" to "memory" and a
  // NUL, yet the property's length is 5 and the node must not count.
  const unterminated_case cases[] = {
      {"the six bytes memory, then other bytes", "memory", "xy", 0x50000000},
      {"five bytes that the padding would make memory", "memor", std::string("y\0\0", 3), 0x08000000},
      {"seven bytes that begin with memory", "memoryx", std::string(1, '\0'), 0x08000000},
      {"memory and its NUL", std::string("memory\0", 7), "x", 0x50000000},
      {"memory, its NUL and more", std::string("memory\0extra", 12), "", 0x50000000},
  };
  for (const unterminated_case &c : cases) {
    // Property values are padded to a multiple of four in the blob, so value and padding together
    // must fill whole words, as 5 + 3 = 8 does. Otherwise the copy below would run into the next
    // token or leave padding bytes untouched.
    ASSERT_EQ((c.value.size() + c.padding.size()) % 4, 0u) << c.what;
    std::string cells;
    // The value is written as numbers because a quoted string in the source would gain a NUL:
    // "memory" becomes 109 101 109 111 114 121. Going through unsigned char keeps bytes from 0x80
    // up from turning negative.
    for (unsigned char byte : c.value)
      cells += " " + std::to_string(byte);
    std::string source = "/dts-v1/;\n/ { #address-cells = <1>; #size-cells = <1>;\n"
                         "ram@50000000 { device_type = /bits/ 8 <" + cells + ">; reg = <0x50000000 0x1000>; };\n};\n";
    const std::vector<uint8_t> blob = compile_dts(source);
    ASSERT_FALSE(blob.empty()) << c.what;
    int len = 0;
    const tree_buffer compiled = buffer_from_bytes(blob);
    // The reference library locates the value, so the test's setup does not depend on the routines
    // being tested.
    const int node = libfdt_api.path_offset(compiled.data(), "/ram@50000000");
    const uint8_t *value = static_cast<const uint8_t *>(libfdt_api.getprop(compiled.data(), node, "device_type", &len));
    ASSERT_NE(value, nullptr) << c.what;
    // Proves that the compiled property has exactly the intended length, with no NUL added.
    ASSERT_EQ(static_cast<size_t>(len), c.value.size()) << c.what;
    const size_t at = static_cast<size_t>(value - compiled.data());
    // Moves the tree so that the value starts on an 8-byte boundary, given that the buffer itself
    // does. With at = 124 the remainder is 4, the shift 4 and the value lands at 128; the outer
    // remainder turns a shift of 8 into 0. The sanitizer tracks memory in 8-byte units and can
    // poison only the tail of a unit, so a value of 6 bytes at the start of a unit leaves just its
    // 2 padding bytes poisoned.
    const size_t shift = (8 - at % 8) % 8;
    tree_buffer tree(blob.size() + shift);
    uint8_t *t = tree.data() + shift;
    memcpy(t, blob.data(), blob.size());
    // Must come before the poisoning, or this write would itself be reported.
    memcpy(t + at + c.value.size(), c.padding.data(), c.padding.size());
    ASAN_POISON_MEMORY_REGION(t + at + c.value.size(), c.padding.size());
    // A non-fatal check, so that a failure still reaches the unpoisoning below and the remaining
    // cases.
    EXPECT_EQ(fix_memory_start(0x08000000, t), c.expected) << c.what;
    // Undone before the buffer goes out of scope, so that no poisoned bytes remain for a later
    // user of that memory.
    ASAN_UNPOISON_MEMORY_REGION(t + at + c.value.size(), c.padding.size());
  }
}

// The second node has the lower base, so reading it would give 0x30000000. The expected 0x50000000
// shows both that the walk stopped at the damage and that the range collected before it was still
// used.
TEST(MemoryStartOutside, ADamagedTreeKeepsTheRangesBeforeTheDamage) {
  std::vector<uint8_t> blob = compile_dts(
      "/dts-v1/;\n/ { #address-cells = <1>; #size-cells = <1>;\n"
      "memory@50000000 { device_type = \"memory\"; reg = <0x50000000 0x1000>; };\n"
      "memory@30000000 { device_type = \"memory\"; reg = <0x30000000 0x1000>; };\n};\n");
  ASSERT_FALSE(blob.empty());
  const std::string name = "memory@30000000";
  const auto at = std::search(blob.begin(), blob.end(), name.begin(), name.end());
  ASSERT_NE(at, blob.end());
  // A node's name directly follows its four-byte begin token, so the token starts four bytes
  // before the match.
  const size_t token = static_cast<size_t>(at - blob.begin()) - 4;
  // 1 is the begin-node token; this confirms that the search hit the node's name and not the same
  // text elsewhere.
  ASSERT_EQ(read_be32(&blob[token]), 1u);
  write_be32(&blob[token], 0x77); // no token: the walk ends here
  const tree_buffer tree = buffer_from_bytes(blob);
  EXPECT_EQ(fix_memory_start(0x08000000, tree.data()), 0x50000000u);
}

// A tree refused for its alignment would give 0x08000000 back, so the expected base can only come
// from reading it.
TEST(MemoryStartOutside, ATreeAtAFourByteBoundaryIsRead) {
  const std::vector<uint8_t> blob = compile_dts(
      "/dts-v1/;\n/ { #address-cells = <1>; #size-cells = <1>;\n"
      "memory@50000000 { device_type = \"memory\"; reg = <0x50000000 0x1000>; };\n};\n");
  ASSERT_FALSE(blob.empty());
  // Four spare bytes in front put the copy off the 8-byte boundary when the buffer starts on one.
  tree_buffer shifted(blob.size() + 4);
  memcpy(shifted.data() + 4, blob.data(), blob.size());
  EXPECT_EQ(fix_memory_start(0x08000000, shifted.data() + 4), 0x50000000u);
}

// A missing count reads as 1, but a count of 0 that is present stays 0. The table's rows with zero
// cells rely on that difference to form no range.
TEST(MemoryStartOutside, RootCellsDefaultToOne) {
  const tree_buffer bare = buffer_from_bytes(compile_dts("/dts-v1/;\n/ { };\n"));
  EXPECT_EQ(read_root_cells(bare.data(), "#address-cells"), 1u);
  EXPECT_EQ(read_root_cells(bare.data(), "#size-cells"), 1u);
  const tree_buffer set = buffer_from_bytes(compile_dts("/dts-v1/;\n/ { #address-cells = <2>; #size-cells = <0>; };\n"));
  EXPECT_EQ(read_root_cells(set.data(), "#address-cells"), 2u);
  EXPECT_EQ(read_root_cells(set.data(), "#size-cells"), 0u);
  // All zeros, so the magic is wrong and the default must come back without a tree to look in.
  uint8_t junk[64] = {};
  EXPECT_EQ(read_root_cells(junk, "#address-cells"), 1u);
}

// QEMU's loader puts the image at 0x40010000, so the provisional start is
// 0x40010000 & 0xF8000000; the kernel goes to the start of RAM + 0x8000.
TEST(MemoryStartQemu, FixtureEntryAddresses) {
  // The mask clears the low 27 bits, rounding down to 128 MiB: 0x40010000 becomes 0x40000000.
  const uint32_t provisional = 0x40010000u & 0xf8000000u;
  const tree_buffer above = buffer_from_bytes(load_fixture("qemu_ram_above"));
  const tree_buffer around = buffer_from_bytes(load_fixture("qemu_ram_around"));
  // A missing fixture loads as empty, which is caught here before its data is used.
  ASSERT_GT(above.size, 0u);
  ASSERT_GT(around.size, 0u);
  // Taking off the 0x8000 leaves 0x40200000, so this tree moves the start up by 2 MiB, while the
  // next one leaves 0x40000000 standing.
  EXPECT_EQ(fix_memory_start(provisional, above.data()) + 0x8000, 0x40208000u);
  EXPECT_EQ(fix_memory_start(provisional, around.data()) + 0x8000, 0x40008000u);
}

} // namespace
