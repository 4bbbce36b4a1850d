// Pages below a limit, released by size, and the first fit in map order.
#include "stub/memory.h"
#include "tests/stub/stub_test.h"

namespace {

// Checks three routines against the fake firmware's record of calls. allocate_pages_below turns a
// byte size and an inclusive highest address into a page count and a limit; release_page_span
// turns a size into a page count to free; allocate_first_fit_above reads the memory map, tries
// conventional regions in map order and asks for an exact address. For the last, a test lays out
// the map it needs, then compares the address chosen and the calls made. Starting values such as 5
// or 0x1234 in address show that a failure leaves the caller's variable untouched.
class Pages : public StubTest {};

fake_region conventional(uint64_t start, uint64_t pages) { return {EfiConventionalMemory, start, pages}; }

} // namespace

TEST_F(Pages, BelowALimitAsksForWholePagesUnderTheLastWholePage) {
  struct below_case {
    uint32_t size;
    uint32_t max_address;
    uint64_t pages;
    uint64_t limit;
  };
  // Sizes round up to whole pages, so 4097 gives 2. The limit is the last byte of the highest page
  // that ends at or below max_address: 0x5FFFFFFE plus 1, rounded down, is 0x5FFFF000, and less 1
  // that is 0x5FFFEFFF. Rounding up a size of 0xFFFFFFFF in 32 bits would wrap to 0 pages instead
  // of 0x100000.
  const below_case cases[] = {
      {0x200000, 0xFFFFFFFF, 512, 0xFFFFFFFF},
      {1, 0xFFFFFFFF, 1, 0xFFFFFFFF},
      {4096, 0x60000000, 1, 0x5FFFFFFF},
      {4097, 0x5FFFFFFF, 2, 0x5FFFFFFF},
      {8192, 0x5FFFFFFE, 2, 0x5FFFEFFF},
      {0xFFFFFFFF, 0xFFFFFFFF, 0x100000, 0xFFFFFFFF},
  };
  for (const below_case &c : cases) {
    fake_firmware_reset();
    uint32_t address = 0x1234;
    const EFI_STATUS status = allocate_pages_below(c.size, &address, c.max_address);
    const std::vector<fake_call> calls = fake_calls_of(fake_service::AllocatePages);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arguments[0], AllocateMaxAddress);
    EXPECT_EQ(calls[0].arguments[1], EfiLoaderData);
    EXPECT_EQ(calls[0].arguments[2], c.pages) << c.size;
    EXPECT_EQ(calls[0].arguments[3], c.limit) << c.max_address;
    // 0xC000 pages are 192 MiB; just the last row, at 4 GiB, asks for more and is refused.
    if (c.pages <= 0xC000) {
      ASSERT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(address, calls[0].result);
      EXPECT_LE(address + c.pages * 4096 - 1, c.limit);
      EXPECT_EQ(fake_live_page_total(), c.pages);
    } else {
      EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
      EXPECT_EQ(address, 0x1234u);
    }
  }
}

TEST_F(Pages, ALimitOf0x20000000BecomesTheLastByteBelowIt) {
  uint32_t address = 0x1234;
  EXPECT_EQ(allocate_pages_below(0x1000, &address, 0x20000000), EFI_OUT_OF_RESOURCES);
  // The page that begins at 0x20000000 does not lie wholly within the limit, so the last usable
  // byte is the one before it.
  EXPECT_EQ(fake_calls_of(fake_service::AllocatePages)[0].arguments[3], 0x1FFFFFFFu);
  EXPECT_EQ(address, 0x1234u);
}

TEST_F(Pages, TheFirmwaresStatusIsReturnedUnchanged) {
  fake_fail_call(fake_service::AllocatePages, 1, EFI_NOT_FOUND);
  uint32_t address = 7;
  EXPECT_EQ(allocate_pages_below(1, &address, 0xFFFFFFFF), EFI_NOT_FOUND);
  EXPECT_EQ(address, 7u);
}

TEST_F(Pages, ReleaseBySize) {
  uint32_t address;
  ASSERT_EQ(allocate_pages_below(3 * 4096, &address, 0xFFFFFFFF), EFI_SUCCESS);
  // A size of 0 makes no call at all. The next two calls free one page and then, with 4097 bytes
  // rounded up, the other two, so the three pages go back exactly once.
  release_page_span(0, address);
  EXPECT_EQ(fake_count_calls(fake_service::FreePages), 0u);
  release_page_span(1, address);
  release_page_span(4097, address + 4096);
  const std::vector<fake_call> frees = fake_calls_of(fake_service::FreePages);
  ASSERT_EQ(frees.size(), 2u);
  EXPECT_EQ(frees[0].arguments[0], address);
  EXPECT_EQ(frees[0].arguments[1], 1u);
  EXPECT_EQ(frees[1].arguments[0], address + 4096u);
  EXPECT_EQ(frees[1].arguments[1], 2u);
  EXPECT_EQ(fake_live_page_total(), 0u);
}

TEST_F(Pages, ReleaseIgnoresTheFirmwaresAnswer) {
  fake_fail_call(fake_service::FreePages, 1, EFI_INVALID_PARAMETER);
  release_page_span(0xFFFFFFFF, 0x40000000);
  const std::vector<fake_call> frees = fake_calls_of(fake_service::FreePages);
  ASSERT_EQ(frees.size(), 1u);
  EXPECT_EQ(frees[0].arguments[1], 0x100000u); // no wrap at the top of the range
}

TEST_F(Pages, FirstFitTakesOnlyConventionalMemoryInMapOrder) {
  // 0x2200000 bytes are 34 MiB, or 8704 pages. The first two regions are large enough but of the
  // wrong type, 0x100 pages are 1 MiB, and 0x3000 pages are 48 MiB, so the fourth region is the
  // first that fits.
  fake_set_memory_map({
      {EfiLoaderData, 0x40000000, 0x10000},
      {EfiBootServicesData, 0x48000000, 0x10000},
      conventional(0x49000000, 0x100), // too small
      conventional(0x4C000000, 0x3000),
      conventional(0x42000000, 0x3000), // lower, but later in the map
  });
  uint32_t address = 0;
  ASSERT_EQ(allocate_first_fit_above(0x2200000, 0x1000, &address, 0), EFI_SUCCESS);
  EXPECT_EQ(address, 0x4C000000u);
  const std::vector<fake_call> calls = fake_calls_of(fake_service::AllocatePages);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].arguments[0], AllocateAddress);
  EXPECT_EQ(calls[0].arguments[1], EfiLoaderData);
  EXPECT_EQ(calls[0].arguments[2], 8704u);
  EXPECT_EQ(calls[0].arguments[3], 0x4C000000u);
  EXPECT_TRUE(fake_live_pool_blocks().empty());
  EXPECT_EQ(fake_live_page_total(), 8704u);
}

TEST_F(Pages, ARegionStartingBelowTheMinimumIsUsedFromTheAlignedMinimum) {
  fake_set_memory_map({conventional(0x40000000, 0x1000)}); // 16 MiB
  uint32_t address = 0;
  // 0x40480001 rounded up to 1 MiB is 0x40500000, and 1 MiB from there still ends before the
  // region does at 0x41000000.
  ASSERT_EQ(allocate_first_fit_above(0x100000, 0x100000, &address, 0x40480001), EFI_SUCCESS);
  EXPECT_EQ(address, 0x40500000u);
  // The rest no longer holds the size: the place would end past the region.
  fake_firmware_reset();
  fake_set_memory_map({conventional(0x40000000, 0x1000)});
  // 0x40F00001 rounds up to 0x41000000, the region's end, so the place is ruled out by arithmetic
  // before the firmware is asked.
  EXPECT_EQ(allocate_first_fit_above(0x100000, 0x100000, &address, 0x40F00001), EFI_NOT_FOUND);
  EXPECT_EQ(fake_count_calls(fake_service::AllocatePages), 0u);
}

TEST_F(Pages, SmallAlignmentsCountAsAPage) {
  // An alignment of 512 taken literally would give 0x40000200, where no page starts; the minimum
  // is rounded up to the next page instead, for 0 as well.
  for (uint32_t alignment : {0u, 512u, 4096u}) {
    fake_firmware_reset();
    fake_set_memory_map({conventional(0x40000000, 0x100)});
    uint32_t address = 0;
    ASSERT_EQ(allocate_first_fit_above(10, alignment, &address, 0x40000001), EFI_SUCCESS);
    EXPECT_EQ(address, 0x40001000u) << alignment;
    EXPECT_EQ(fake_calls_of(fake_service::AllocatePages)[0].arguments[2], 1u);
  }
}

TEST_F(Pages, ARegionOfExactlyTheSizeIsTakenAtItsStart) {
  fake_set_memory_map({conventional(0x40001000, 8704)});
  uint32_t address = 0;
  ASSERT_EQ(allocate_first_fit_above(0x2200000, 0x1000, &address, 0), EFI_SUCCESS);
  EXPECT_EQ(address, 0x40001000u);
  fake_firmware_reset();
  fake_set_memory_map({conventional(0x40001000, 8703)});
  EXPECT_EQ(allocate_first_fit_above(0x2200000, 0x1000, &address, 0), EFI_NOT_FOUND);
}

TEST_F(Pages, AnAlignedPlaceMustStillFitTheRegion) {
  // 8704 pages from 0x40001000, but a 2 MiB alignment moves the place to
  // 0x40200000, where they no longer fit.
  fake_set_memory_map({conventional(0x40001000, 8704), conventional(0x44000000, 8704)});
  uint32_t address = 0;
  ASSERT_EQ(allocate_first_fit_above(0x2200000, 0x200000, &address, 0), EFI_SUCCESS);
  EXPECT_EQ(address, 0x44000000u);
}

TEST_F(Pages, ARegionAtAddressZeroStartsAtZero) {
  fake_set_memory_map({conventional(0, 16)});
  // Starting from 1 proves that 0 was written: address 0 is a valid place, not a sign of failure.
  uint32_t address = 1;
  ASSERT_EQ(allocate_first_fit_above(4096, 0x1000, &address, 0), EFI_SUCCESS);
  EXPECT_EQ(address, 0u);
}

TEST_F(Pages, APlaceTheFirmwareRefusesIsPassedOver) {
  fake_set_memory_map({conventional(0x40000000, 0x100), conventional(0x41000000, 0x100)});
  fake_firmware().refused_page_addresses = {0x40000000};
  uint32_t address = 0;
  ASSERT_EQ(allocate_first_fit_above(4096, 0x1000, &address, 0), EFI_SUCCESS);
  EXPECT_EQ(address, 0x41000000u);
  // One try in each region: after a refusal the search moves to the next region, not to a later
  // page of the same one.
  EXPECT_EQ(fake_count_calls(fake_service::AllocatePages), 2u);
}

TEST_F(Pages, EveryPlaceRefusedGivesNotFound) {
  fake_set_memory_map({conventional(0x40000000, 0x100), conventional(0x41000000, 0x100)});
  // With 0 as the last argument the failure does not stop after one call, so both regions are
  // refused. Their EFI_OUT_OF_RESOURCES is not passed on; the caller sees EFI_NOT_FOUND.
  fake_fail_call(fake_service::AllocatePages, 1, EFI_OUT_OF_RESOURCES, 0);
  uint32_t address = 5;
  EXPECT_EQ(allocate_first_fit_above(4096, 0x1000, &address, 0), EFI_NOT_FOUND);
  EXPECT_EQ(address, 5u);
  EXPECT_EQ(fake_count_calls(fake_service::AllocatePages), 2u);
  EXPECT_TRUE(fake_live_pool_blocks().empty());
}

TEST_F(Pages, NoConventionalRegionGivesNotFoundAndReleasesTheMap) {
  fake_set_memory_map({{EfiLoaderData, 0x40000000, 0x10000}, {EfiBootServicesCode, 0x50000000, 0x10000}});
  uint32_t address = 5;
  EXPECT_EQ(allocate_first_fit_above(4096, 0x1000, &address, 0), EFI_NOT_FOUND);
  EXPECT_EQ(address, 5u);
  // The one pool block is the map, which has to go back on the failing path too.
  EXPECT_EQ(fake_count_calls(fake_service::AllocatePool), 1u);
  EXPECT_EQ(fake_count_calls(fake_service::FreePool), 1u);
  EXPECT_TRUE(fake_live_pool_blocks().empty());
}

TEST_F(Pages, AFailedMapReadIsReturned) {
  fake_fail_call(fake_service::GetMemoryMap, 1, EFI_DEVICE_ERROR);
  uint32_t address = 5;
  // A map that cannot be read gives the firmware's own status, so it differs from a map that was
  // read and had no place.
  EXPECT_EQ(allocate_first_fit_above(4096, 0x1000, &address, 0), EFI_DEVICE_ERROR);
  EXPECT_EQ(fake_count_calls(fake_service::AllocatePages), 0u);
}

TEST_F(Pages, FortyEightByteDescriptorsAreWalkedByTheirSize) {
  std::vector<fake_region> map;
  for (int i = 0; i < 12; ++i)
    map.push_back({EfiBootServicesData, 0x40000000ull + i * 0x100000, 1});
  // The thirteenth descriptor starts at 12 x 48 = 576; steps of 40 would look for it at 480.
  map.push_back(conventional(0x48000000, 16));
  fake_set_memory_map(map, 48);
  uint32_t address = 0;
  ASSERT_EQ(allocate_first_fit_above(4096, 0x1000, &address, 0), EFI_SUCCESS);
  EXPECT_EQ(address, 0x48000000u);
}

// The callers keep 32-bit addresses: a place that would end above 4 GiB
// is passed over rather than handed back cut to its low 32 bits.
TEST_F(Pages, APlaceAbove4GiBIsPassedOver) {
  fake_set_memory_map({conventional(0x100000000ull, 0x10000), conventional(0xFFFFF000ull, 2),
                       conventional(0x40000000, 0x10000)});
  uint32_t address = 0;
  ASSERT_EQ(allocate_first_fit_above(4096, 0x1000, &address, 0), EFI_SUCCESS);
  // One page from 0xFFFFF000 ends exactly at 4 GiB and is taken; two pages would end at
  // 0x100001000, so the second half passes over the same region.
  EXPECT_EQ(address, 0xFFFFF000u);
  fake_firmware_reset();
  fake_set_memory_map({conventional(0x100000000ull, 0x10000), conventional(0xFFFFF000ull, 2),
                       conventional(0x40000000, 0x10000)});
  ASSERT_EQ(allocate_first_fit_above(8192, 0x1000, &address, 0), EFI_SUCCESS);
  EXPECT_EQ(address, 0x40000000u);
}
