// Differential probes: the same calls through the image's routines and the
// reference library on one blob, with every disagreement written down. Used
// by the unit tests and by the fuzz target, so free of any test framework.
#ifndef KELVO_TESTS_FDT_FDT_COMPARE_H
#define KELVO_TESTS_FDT_FDT_COMPARE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "tests/fdt/reference_tree.h"

// An 8-byte aligned byte buffer (the reference library refuses blobs at
// other addresses).
struct tree_buffer {
  std::vector<uint64_t> words;
  size_t size = 0;
  explicit tree_buffer(size_t n = 0) : words((n + 7) / 8 + 1, 0), size(n) {}
  uint8_t *data() { return reinterpret_cast<uint8_t *>(words.data()); }
  const uint8_t *data() const { return reinterpret_cast<const uint8_t *>(words.data()); }
};

tree_buffer buffer_from_bytes(const std::vector<uint8_t> &bytes);

uint32_t read_be32(const void *p);
void write_be32(void *p, uint32_t value);

using mismatches = std::vector<std::string>;

// The mismatches one to a line, for a test's failure message.
std::string joined(const mismatches &list);

// Every read call on the blob, with the names given (usually taken from the
// undamaged tree) and at every offset of its structure block. Where the
// reference would accept a blob the image's routines refuse on purpose
// (versions before 16, unfinished sequential-write blobs), checks that they
// refuse it; where the header is refused, that every call gives that error.
mismatches compare_reads(const void *tree, const tree_names &names, bool every_offset);

// A sequence of edits through both libraries on copies opened into buffers
// of the tree's size plus extra bytes: same results, same header words and
// the same content afterwards; and where a call fails, the image's copy is
// left as it was. When the tree passes the reference's full check, every
// result of the image's routines must pass it too. One difference is
// expected: a node offset that lies inside another token, which the
// reference edits as a node (cutting that token apart) and the image's
// routines refuse as a bad offset; both then go on from the unchanged tree.
mismatches compare_edits(const void *tree, uint32_t extra);

// What the fuzz target checks on one input of size bytes at tree (size at
// least 40). A header that declares a total size larger than the input is
// first checked as declared, with the image's routines alone (see
// declared_size.h); then that size is clamped to size. Then the reads (at
// every offset for blobs up to 1 KiB) and, when they agree, the edits with
// 256 bytes to spare.
mismatches compare_blob(uint8_t *tree, size_t size);

// The EFI stub's sequence for the kernel's tree: open into a buffer, delete
// every reservation, find or add "/chosen", write its properties, pack,
// overwrite the placeholders in place.
mismatches compare_handover_edits(const void *old_tree, uint32_t buffer_size);

#endif
