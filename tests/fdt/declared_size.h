// The image's routines alone on a blob whose header declares a total size
// larger than the input that holds it.
#ifndef KELVO_TESTS_FDT_DECLARED_SIZE_H
#define KELVO_TESTS_FDT_DECLARED_SIZE_H

#include <stddef.h>
#include <stdint.h>

#include "tests/fdt/fdt_compare.h"

// The input (size bytes, at least 40) lies at the start of a mapping of the
// declared total size, zeros after it, that ends at an inaccessible page;
// the reads, and the opening into a buffer that also ends at one, must stay
// inside the two and come back. A tree the opening accepts must read back
// whole, and pack. The reference is not asked: it makes no such promise for
// every header, and the fuzz target compares the two on the clamped copy.
mismatches check_declared_size(const uint8_t *input, size_t size);

#endif
