/*
 * Maps the data pages plus one, revokes access to that last page, and slides the data pointer up
 * until the data ends against it. Unmapping nulls both pointers, so a repeated call does nothing.
 */
#include "tests/support/guarded_memory.h"

#include <sys/mman.h>
#include <unistd.h>

guarded_region guarded_map(size_t size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t data_pages = (size + page - 1) / page;
  guarded_region region = {nullptr, (data_pages + 1) * page, nullptr, size};
  void *map = mmap(nullptr, region.map_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
  if (map == MAP_FAILED)
    return region;
  region.map = static_cast<uint8_t *>(map);
  if (mprotect(region.map + data_pages * page, page, PROT_NONE) != 0) {
    guarded_unmap(&region);
    return region;
  }
  // With 4096-byte pages, size 5000 takes two data pages and data starts at map + 3192.
  region.data = region.map + data_pages * page - size;
  return region;
}

void guarded_unmap(guarded_region *region) {
  if (region->map != nullptr)
    munmap(region->map, region->map_size);
  region->map = nullptr;
  region->data = nullptr;
}
