// Memory maps laid out as a firmware hands them over, for tests that walk a
// map without the fake firmware's GetMemoryMap: each descriptor in a slot of
// the descriptor size, the bytes past the standard's 40 filled with 0xEE.
#ifndef KELVO_TESTS_STUB_MAP_BYTES_H
#define KELVO_TESTS_STUB_MAP_BYTES_H

#include "tests/stub/fake_firmware.h"

#include <cstring>
#include <vector>

inline std::vector<uint8_t> map_bytes(const std::vector<fake_region> &regions, UINTN descriptor_size) {
  std::vector<uint8_t> bytes(regions.size() * descriptor_size, 0xEE);
  for (size_t i = 0; i < regions.size(); ++i) {
    EFI_MEMORY_DESCRIPTOR descriptor = {};
    descriptor.Type = regions[i].type;
    descriptor.PhysicalStart = regions[i].physical_start;
    descriptor.VirtualStart = regions[i].virtual_start;
    descriptor.NumberOfPages = regions[i].pages;
    descriptor.Attribute = regions[i].attribute;
    std::memcpy(&bytes[i * descriptor_size], &descriptor, sizeof descriptor);
  }
  return bytes;
}

// Descriptor i of a map held as bytes.
inline EFI_MEMORY_DESCRIPTOR descriptor_in(const uint8_t *map, UINTN descriptor_size, size_t i) {
  EFI_MEMORY_DESCRIPTOR descriptor;
  std::memcpy(&descriptor, map + i * descriptor_size, sizeof descriptor);
  return descriptor;
}

constexpr uint64_t runtime_attribute = EFI_MEMORY_RUNTIME | 0xF; // with cacheability bits

#endif
