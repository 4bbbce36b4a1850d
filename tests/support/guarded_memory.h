// Memory for tests of code handed hostile sizes: a region whose last byte
// lies just below an inaccessible page, so that any access past its end
// faults. Its pages cost memory only once touched, so a region may be as
// large as the 2 GiB a device-tree header can declare; untouched bytes read
// as zero.
#ifndef KELVO_TESTS_SUPPORT_GUARDED_MEMORY_H
#define KELVO_TESTS_SUPPORT_GUARDED_MEMORY_H

#include <stddef.h>
#include <stdint.h>

struct guarded_region {
  uint8_t *map;
  size_t map_size;
  uint8_t *data; // data[0, size) is accessible, data[size] is not
  size_t size;
};

// data is null when the mapping could not be made.
guarded_region guarded_map(size_t size);
void guarded_unmap(guarded_region *region);

#endif
