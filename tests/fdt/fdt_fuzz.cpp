// Differential fuzz target: an arbitrary blob read and edited through the
// image's routines and the reference library, which must agree (see
// fdt_compare.h). A header that declares more than the input is first
// checked as it stands, on a copy of the declared size that ends at an
// inaccessible page, by the image's routines alone; then its total size is
// clamped to the input for the comparison, so that neither library is
// invited past the end of the buffer. Blobs under 40 bytes hold no header
// and are skipped.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tests/fdt/fdt_compare.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 40 || size > 1u << 16)
    return 0;
  // Exactly the blob's size, and malloc's alignment suits the reference: a
  // read past the end shows under the address sanitizer.
  uint8_t *tree = static_cast<uint8_t *>(malloc(size));
  memcpy(tree, data, size);
  const mismatches found = compare_blob(tree, size);
  if (!found.empty()) {
    for (const std::string &line : found)
      fprintf(stderr, "%s\n", line.c_str());
    abort();
  }
  free(tree);
  return 0;
}
