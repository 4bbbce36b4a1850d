// The compiled .dts fixtures and damaged copies of them.
#ifndef KELVO_TESTS_FDT_FIXTURE_TREES_H
#define KELVO_TESTS_FDT_FIXTURE_TREES_H

#include <stdint.h>

#include <string>
#include <vector>

// The fixtures' names: the file names of the blobs the build compiled.
std::vector<std::string> fixture_names();

// The bytes of fixtures/<name>.dtb in the build tree; empty when missing.
std::vector<uint8_t> load_fixture(const std::string &name);

// The fuzz target's seed corpus: every file's name and bytes, in name order.
struct corpus_blob {
  std::string name;
  std::vector<uint8_t> bytes;
};
std::vector<corpus_blob> load_corpus();

// A version-17 tree of total size total built by hand: the header, an empty
// reservation block at 40, the structure block's words from 56, then the
// strings block (strings given with their NULs); zeros up to total.
std::vector<uint8_t> tree_from_structure(const std::vector<uint32_t> &words, const std::string &strings,
                                         uint32_t total);

// Compiles device-tree source text with dtc; empty on failure.
std::vector<uint8_t> compile_dts(const std::string &source);

// dtc's verdict on a blob: 0 when `dtc -I dtb -O dts` converts it cleanly.
int dtc_accepts(const uint8_t *tree, size_t size);

struct damaged_tree {
  std::string what;
  std::vector<uint8_t> bytes;
};

// Copies of a valid tree with one thing damaged each: header sizes and
// offsets (truncated blocks, blocks past the end, overlapping blocks),
// versions, tokens, property lengths and name offsets, unterminated names
// and an unterminated reservation block.
std::vector<damaged_tree> damaged_copies(const std::vector<uint8_t> &tree);

#endif
