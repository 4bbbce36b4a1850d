// The reading calls against the reference library, on the fixtures and on
// damaged copies of them.
#include <gtest/gtest.h>

#include "tests/fdt/fdt_api.h"
#include "tests/fdt/fdt_compare.h"
#include "tests/fdt/fixture_trees.h"

namespace {

// The parameter is a fixture's name, so each test below runs once for each entry of
// fixture_names().
class FixtureReads : public ::testing::TestWithParam<std::string> {};

TEST_P(FixtureReads, EveryReadMatchesTheReference) {
  const tree_buffer tree = buffer_from_bytes(load_fixture(GetParam()));
  ASSERT_GE(tree.size, 40u) << "fixture missing";
  ASSERT_EQ(libfdt_api.check_header(tree.data()), 0);
  const tree_names names = reference_names(tree.data(), 200);
  ASSERT_FALSE(names.node_offsets.empty());
  const mismatches found = compare_reads(tree.data(), names, true);
  EXPECT_TRUE(found.empty()) << joined(found);
}

TEST_P(FixtureReads, DamagedCopiesReadAsTheReferenceReadsThem) {
  const std::vector<uint8_t> original = load_fixture(GetParam());
  ASSERT_GE(original.size(), 40u);
  // The names come from the undamaged tree, so that each copy is asked for things it held before
  // the damage, however little of it can still be walked.
  const tree_names names = reference_names(buffer_from_bytes(original).data(), 64);
  const std::vector<damaged_tree> copies = damaged_copies(original);
  // Without this a short list of copies would let the loop pass having compared next to nothing.
  ASSERT_GT(copies.size(), 50u);
  int failing = 0;
  std::string report;
  for (const damaged_tree &copy : copies) {
    const tree_buffer tree = buffer_from_bytes(copy.bytes);
    const mismatches found = compare_reads(tree.data(), names, false);
    // The count covers every failing copy, while the report keeps the details of the first five.
    if (!found.empty() && ++failing <= 5)
      report += copy.what + ":\n" + joined(found);
  }
  EXPECT_EQ(failing, 0) << report;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureReads, ::testing::ValuesIn(fixture_names()));

} // namespace
