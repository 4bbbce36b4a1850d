// The runtime regions' virtual addresses and their copies for
// SetVirtualAddressMap.
#include "stub/globals.h"
#include "stub/leave_boot_services.h"
#include "tests/stub/map_bytes.h"
#include "tests/stub/stub_test.h"

#include <cstdio>

namespace {

// Checks how the runtime regions of a memory map are packed into virtual addresses from 0x20000000
// upwards and copied, in map order, to a second buffer. build() lays out a map as raw bytes, runs
// build_runtime_virtual_map over it and hands back the map, the copies and the count, which the
// tests compare with tables of expected addresses. Two globals change the outcome, so the test
// that sets them does so before build(). The last test passes the same results on to
// set_runtime_virtual_map and inspects the call that the fake firmware recorded.
class RuntimeMap : public StubTest {};

// Non-runtime descriptors keep whatever VirtualStart they had.
constexpr uint64_t untouched = 0x1234;

// The worked example, between ordinary regions.
const std::vector<fake_region> example_map = {
    {EfiConventionalMemory, 0x40000000, 0x1000, 0xF, untouched},
    {EfiRuntimeServicesCode, 0x3F000000, 16, runtime_attribute, 0},
    {EfiRuntimeServicesData, 0x3F400000, 512, runtime_attribute, 0},
    {EfiBootServicesData, 0x3F500000, 16, 0xF, untouched},
    {EfiRuntimeServicesData, 0x3F601000, 1, runtime_attribute, 0},
    {EfiMemoryMappedIO, 0x3F800000, 3, runtime_attribute, 0},
};
// Matches example_map index by index. The 16 pages at 0x20000000 move the base to 0x20010000; the
// 2 MiB region takes it up to 0x20200000 and leaves it at 0x20400000. The single page keeps its
// offset 0x1000, giving 0x20401000, and still uses up a whole 64 KiB, so the last region lands at
// 0x20410000.
const uint64_t example_virtual[] = {untouched, 0x20000000, 0x20200000, untouched, 0x20401000, 0x20410000};

struct built_map {
  std::vector<uint8_t> map;
  std::vector<uint8_t> copies;
  UINT32 count;
};

// The copies buffer has a slot for every region, runtime or not, so even a map made only of
// runtime regions fits. Its 0x5A filling shows which bytes were written, and the count starts at
// 0xFFFF so that a result of 0 must have been stored by the call.
built_map build(const std::vector<fake_region> &regions, UINTN descriptor_size) {
  built_map out = {map_bytes(regions, descriptor_size), std::vector<uint8_t>(regions.size() * descriptor_size, 0x5A),
                   0xFFFF};
  build_runtime_virtual_map(reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(out.map.data()),
                            static_cast<UINTN>(out.map.size()), descriptor_size,
                            reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(out.copies.data()), &out.count);
  return out;
}

} // namespace

TEST_F(RuntimeMap, TheWorkedExampleWithBothDescriptorSizes) {
  // With 48 the descriptors lie further apart than the 40-byte structure is long, so stepping
  // through the map by the structure's size would fail here while passing with 40.
  for (UINTN descriptor_size : {40u, 48u}) {
    SCOPED_TRACE(descriptor_size);
    const built_map result = build(example_map, descriptor_size);
    ASSERT_EQ(result.count, 4u);
    // Index of the next expected copy. It moves on only for runtime regions, so map entries 1, 2,
    // 4 and 5 pair with copies 0 to 3.
    size_t copy = 0;
    for (size_t i = 0; i < example_map.size(); ++i) {
      SCOPED_TRACE(i);
      const EFI_MEMORY_DESCRIPTOR descriptor = descriptor_in(result.map.data(), descriptor_size, i);
      EXPECT_EQ(descriptor.VirtualStart, example_virtual[i]);
      // Assigning addresses must leave the physical side of the descriptor as it was.
      EXPECT_EQ(descriptor.PhysicalStart, example_map[i].physical_start);
      if ((example_map[i].attribute & EFI_MEMORY_RUNTIME) == 0)
        continue;
      // The whole slot is copied, the bytes past the standard's 40 too.
      EXPECT_EQ(0, std::memcmp(&result.copies[copy * descriptor_size], &result.map[i * descriptor_size],
                               descriptor_size));
      ++copy;
    }
    // Nothing is written past the copies.
    for (size_t b = copy * descriptor_size; b < result.copies.size(); ++b)
      ASSERT_EQ(result.copies[b], 0x5A) << b;
  }
}

// Each row: one runtime region after a base that an earlier region left
// (runtime_virtual_base is 0x20000000, the first region 16 pages at
// 0x3F000000 moves it to 0x20010000).
struct placement_row {
  const char *what;
  uint64_t physical_start;
  uint64_t pages;
  uint64_t virtual_start;
};

// A region moves the base up to 2 MiB only if it both starts on a 2 MiB boundary and is at least
// 512 pages long: 512 pages at 0x3F400000 go to 0x20200000, 511 pages stay at 0x20010000. In other
// cases the offset within the 64 KiB unit is added to the base, so 0x3F40F000 gives 0x20010000 +
// 0xF000 = 0x2001F000.
const placement_row placements[] = {
    {"2 MiB boundary and 2 MiB long: base to 2 MiB", 0x3F400000, 512, 0x20200000},
    {"2 MiB boundary, longer", 0x3F400000, 1024, 0x20200000},
    {"2 MiB boundary but shorter: 64 KiB", 0x3F400000, 511, 0x20010000},
    {"long but off the 2 MiB boundary: 64 KiB", 0x3F410000, 1024, 0x20010000},
    {"offset inside its 64 KiB unit is kept", 0x3F40F000, 1, 0x2001F000},
    {"off a 64 KiB unit, long enough with the widening only: 64 KiB", 0x3F5FF000, 511, 0x2001F000},
    {"above 4 GiB", 0x100000000ull, 512, 0x20200000},
};

TEST_F(RuntimeMap, PlacementsAfterAFirstRegion) {
  for (const placement_row &row : placements) {
    SCOPED_TRACE(row.what);
    const built_map result = build({{EfiRuntimeServicesCode, 0x3F000000, 16, runtime_attribute},
                                    {EfiRuntimeServicesData, row.physical_start, row.pages, runtime_attribute}},
                                   40);
    ASSERT_EQ(result.count, 2u);
    EXPECT_EQ(descriptor_in(result.map.data(), 40, 0).VirtualStart, 0x20000000u);
    EXPECT_EQ(descriptor_in(result.map.data(), 40, 1).VirtualStart, row.virtual_start);
  }
}

// The first 2 MiB region ends at 0x20200000, already on a boundary, so the second one takes
// exactly that address; rounding that always stepped to the next boundary would give 0x20400000.
// The short third region then follows directly at 0x20400000.
TEST_F(RuntimeMap, ABaseAlreadyAlignedIsNotMoved) {
  const built_map result = build({{EfiRuntimeServicesCode, 0x3F400000, 512, runtime_attribute},
                                  {EfiRuntimeServicesData, 0x3F800000, 512, runtime_attribute},
                                  {EfiRuntimeServicesData, 0x3FA00000, 16, runtime_attribute}},
                                 40);
  EXPECT_EQ(descriptor_in(result.map.data(), 40, 0).VirtualStart, 0x20000000u);
  EXPECT_EQ(descriptor_in(result.map.data(), 40, 1).VirtualStart, 0x20200000u);
  EXPECT_EQ(descriptor_in(result.map.data(), 40, 2).VirtualStart, 0x20400000u);
}

struct flag_row {
  const char *what;
  uint8_t virtual_map_disabled;
  // Looked at only when virtual_map_disabled is 0, as the second row shows.
  uint8_t identity_runtime_map;
  UINT32 count;
  bool identity; // VirtualStart = PhysicalStart, else the example's addresses
};

const flag_row flag_rows[] = {
    {"virtual map disabled: physical addresses, nothing copied", 1, 0, 0, true},
    {"virtual map disabled wins over the identity map", 1, 1, 0, true},
    {"identity map: physical addresses, all copied", 0, 1, 4, true},
    {"neither: the packed addresses", 0, 0, 4, false},
};

TEST_F(RuntimeMap, TheTwoFlags) {
  for (const flag_row &row : flag_rows) {
    SCOPED_TRACE(row.what);
    // Both globals are set in every row, because nothing inside the loop resets them and a value
    // from the row before would carry over.
    virtual_map_disabled = row.virtual_map_disabled;
    identity_runtime_map = row.identity_runtime_map;
    const built_map result = build(example_map, 40);
    // For the disabled rows this also proves that a 0 is stored, since build() starts the count at
    // 0xFFFF.
    EXPECT_EQ(result.count, row.count);
    for (size_t i = 0; i < example_map.size(); ++i) {
      const EFI_MEMORY_DESCRIPTOR descriptor = descriptor_in(result.map.data(), 40, i);
      const bool runtime = (example_map[i].attribute & EFI_MEMORY_RUNTIME) != 0;
      const uint64_t expected =
          !runtime ? untouched : row.identity ? example_map[i].physical_start : example_virtual[i];
      EXPECT_EQ(descriptor.VirtualStart, expected) << i;
    }
    // Entry 3 of the example is not a runtime region, so copies 0 and 1 come from entries 1 and 2,
    // and copies 2 and 3 from entries 4 and 5. With a count of 0 the loop does not run.
    for (UINT32 c = 0; c < row.count; ++c)
      EXPECT_EQ(descriptor_in(result.copies.data(), 40, c).VirtualStart,
                descriptor_in(result.map.data(), 40, c < 2 ? c + 1 : c + 2).VirtualStart);
    // The byte count must agree with the copies made: 4 x 40 = 160 when they exist, and 0 when the
    // virtual map is disabled.
    EXPECT_EQ(runtime_descriptor_bytes(reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(
                                           const_cast<uint8_t *>(result.map.data())),
                                       static_cast<UINTN>(result.map.size()), 40),
              row.count * 40u);
  }
}

// The same map goes through twice, the second time with addresses already filled in and a count of
// 4. A count that went on adding would end at 8, and a base kept from the first run would put the
// first copy above 0x20000000.
TEST_F(RuntimeMap, ASecondRunStartsAgainFromTheBaseAndACountOfZero) {
  std::vector<uint8_t> map = map_bytes(example_map, 40);
  std::vector<uint8_t> copies(map.size(), 0);
  UINT32 count = 0;
  auto *descriptors = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data());
  build_runtime_virtual_map(descriptors, static_cast<UINTN>(map.size()), 40,
                            reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(copies.data()), &count);
  build_runtime_virtual_map(descriptors, static_cast<UINTN>(map.size()), 40,
                            reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(copies.data()), &count);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(descriptor_in(copies.data(), 40, 0).VirtualStart, 0x20000000u);
  EXPECT_EQ(descriptor_in(copies.data(), 40, 3).VirtualStart, 0x20410000u);
}

TEST_F(RuntimeMap, AMapWithoutRuntimeRegionsCopiesNothing) {
  const built_map result = build({{EfiConventionalMemory, 0x40000000, 0x1000, 0xF, untouched}}, 40);
  EXPECT_EQ(result.count, 0u);
  EXPECT_EQ(descriptor_in(result.map.data(), 40, 0).VirtualStart, untouched);
  EXPECT_EQ(result.copies, std::vector<uint8_t>(40, 0x5A));
}

// Six descriptors take 240 bytes; with 232 only five are whole. Of these, entries 1, 2 and 4 are
// runtime regions, hence a count of 3, and entry 5 keeps the VirtualStart of 0 it began with.
TEST_F(RuntimeMap, OnlyWholeDescriptorsAreWalked) {
  std::vector<uint8_t> map = map_bytes(example_map, 40);
  std::vector<uint8_t> copies(map.size(), 0);
  UINT32 count = 0;
  // The map's size ends inside the last runtime descriptor.
  build_runtime_virtual_map(reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()),
                            static_cast<UINTN>(map.size() - 8), 40,
                            reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(copies.data()), &count);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(descriptor_in(map.data(), 40, 5).VirtualStart, 0u);
}

// SetVirtualAddressMap gets count x descriptor size bytes of the copies;
// when it fails, the final map's runtime descriptors lose their virtual
// addresses, since none of them holds.
TEST_F(RuntimeMap, SetVirtualAddressMapAndItsFailure) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    // Clears the calls and failures of the previous pass; without it the second pass would find
    // two recorded calls where one is expected.
    fake_firmware_reset();
    fake_firmware().boot_services_exited = true;
    if (fails)
      fake_fail_call(fake_service::SetVirtualAddressMap, 1, EFI_UNSUPPORTED);
    built_map result = build(example_map, 48);
    // Taken before the call, so the bytes the firmware received are compared with what was built,
    // whatever happens to the buffer afterwards.
    const std::vector<uint8_t> copies_before = result.copies;
    set_runtime_virtual_map(reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(result.map.data()),
                            static_cast<UINTN>(result.map.size()), 48, 1,
                            reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(result.copies.data()), result.count);
    ASSERT_EQ(fake_firmware().virtual_map_calls.size(), 1u);
    const fake_virtual_map_call &call = fake_firmware().virtual_map_calls[0];
    EXPECT_EQ(call.map_size, 4u * 48);
    EXPECT_EQ(call.descriptor_size, 48u);
    EXPECT_EQ(call.descriptor_version, 1u);
    EXPECT_EQ(call.descriptors, std::vector<uint8_t>(copies_before.begin(), copies_before.begin() + 4 * 48));
    for (size_t i = 0; i < example_map.size(); ++i) {
      const bool runtime = (example_map[i].attribute & EFI_MEMORY_RUNTIME) != 0;
      // Ordinary regions keep their marker even on failure: only the runtime entries are set back
      // to 0.
      const uint64_t expected = !runtime ? untouched : fails ? 0 : example_virtual[i];
      EXPECT_EQ(descriptor_in(result.map.data(), 48, i).VirtualStart, expected) << i;
    }
    // Neither outcome prints a message, so a failure here shows only in the cleared addresses.
    EXPECT_EQ(fake_console_text(), "");
  }
}
