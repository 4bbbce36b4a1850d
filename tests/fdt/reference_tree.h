// What the reference library (libfdt) says about a tree, for building the
// probes of the differential tests and for judging their results.
#ifndef KELVO_TESTS_FDT_REFERENCE_TREE_H
#define KELVO_TESTS_FDT_REFERENCE_TREE_H

#include <stddef.h>

#include <string>
#include <vector>

// The reference library's full check of a tree in a buffer of bufsize bytes.
int reference_check_full(const void *fdt, size_t bufsize);

// Whether offset lies strictly inside one of the tokens that the reference
// meets walking the structure block from its start to its end token (in a
// property's header or value, or in a node's name).
bool reference_offset_inside_token(const void *fdt, int offset);

// The tree as text, one line per reservation, node (with its depth) and
// property (name and value in hex), with any error met on the way; two trees
// with the same text hold the same content.
std::string reference_describe(const void *fdt);

// Names to ask for: every node's path, the node names with and without their
// unit addresses, every property name, and every node offset.
struct tree_names {
  std::vector<std::string> paths;
  std::vector<std::string> node_names;
  std::vector<std::string> property_names;
  std::vector<int> node_offsets;
};
tree_names reference_names(const void *fdt, size_t limit);

#endif
