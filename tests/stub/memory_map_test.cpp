// Reading the memory map into a buffer with eight spare descriptor slots.
#include "stub/memory.h"
#include "tests/stub/stub_test.h"

namespace {

// Checks how fetch_memory_map sizes its buffer: it starts with 1280 bytes and reads again into a
// larger buffer while fewer than eight descriptor slots are spare. The fixture owns the variables
// the request points at, so a test sets up a map or a hook, calls the function, then takes the
// answer from those variables and the sequence of calls from the fake firmware. Recorded calls and
// live pool blocks are shared fake state, so a test that reads a second map resets the fake in
// between.
class MemoryMap : public StubTest {
protected:
  EFI_MEMORY_DESCRIPTOR *map = nullptr;
  // map_size is what the descriptors take up and buffer_size what was allocated; their difference
  // divided by descriptor_size is the number of spare slots.
  UINTN map_size = 0, descriptor_size = 0, map_key = 0, buffer_size = 0;
  UINT32 version = 0;
  // The request holds addresses of the members, not copies, so a value put in a member before the
  // call shows afterwards whether it was written.
  memory_map_request request = {&map, &map_size, &descriptor_size, &version, &map_key, &buffer_size};

  std::vector<fake_region> regions(size_t count) {
    std::vector<fake_region> result;
    // Sixteen pages are 0x10000 bytes, the step between starts, so the regions abut without
    // overlapping, and neighbours differ in type.
    for (size_t i = 0; i < count; ++i)
      result.push_back({i % 2 == 0 ? uint32_t(EfiConventionalMemory) : uint32_t(EfiBootServicesData),
                        0x40000000ull + i * 0x10000, 16});
    return result;
  }

  std::vector<uint64_t> pool_sizes() {
    std::vector<uint64_t> sizes;
    for (const fake_call &call : fake_calls_of(fake_service::AllocatePool))
      sizes.push_back(call.arguments[1]);
    return sizes;
  }

  void expect_only_the_map_allocated() {
    const std::vector<fake_pool_block> live = fake_live_pool_blocks();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].address, reinterpret_cast<uintptr_t>(map));
    EXPECT_EQ(live[0].size, buffer_size);
    EXPECT_EQ(live[0].type, EfiLoaderData);
  }
};

} // namespace

TEST_F(MemoryMap, ASmallMapIsReadOnceIntoTheFirstGuess) {
  fake_set_memory_map(regions(3));
  ASSERT_EQ(fetch_memory_map(&request), EFI_SUCCESS);
  // Three descriptors take 120 of the 1280 bytes and leave 29 slots, so no second buffer is
  // needed.
  EXPECT_EQ(pool_sizes(), std::vector<uint64_t>{1280});
  EXPECT_EQ(map_size, 120u);
  EXPECT_EQ(descriptor_size, 40u);
  EXPECT_EQ(buffer_size, 1280u);
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(map_key, fake_firmware().calls[1].arguments[2]);
  expect_only_the_map_allocated();
  EXPECT_EQ(memory_descriptor_at(map, descriptor_size, 2)->PhysicalStart, 0x40020000u);
}

TEST_F(MemoryMap, ThirtyDescriptorsLeaveTooFewSpareSlotsAndAreReadAgain) {
  fake_set_memory_map(regions(30));
  ASSERT_EQ(fetch_memory_map(&request), EFI_SUCCESS);
  // The map fits the first buffer, but 1280 - 1200 leaves two slots; the second buffer is 1200 + 8
  // x 40.
  EXPECT_EQ(pool_sizes(), (std::vector<uint64_t>{1280, 1520}));
  EXPECT_EQ(fake_count_calls(fake_service::GetMemoryMap), 2u);
  EXPECT_EQ(map_size, 1200u);
  EXPECT_EQ(buffer_size, 1520u);
  EXPECT_GE((buffer_size - map_size) / descriptor_size, 8u);
  expect_only_the_map_allocated();
}

TEST_F(MemoryMap, SevenSpareSlotsAreTooFewAndEightEnough) {
  fake_set_memory_map(regions(25)); // 1000 of 1280 bytes: 7 slots spare
  ASSERT_EQ(fetch_memory_map(&request), EFI_SUCCESS);
  EXPECT_EQ(pool_sizes(), (std::vector<uint64_t>{1280, 1320}));
  // The first map is still held; the reset drops it along with the recorded calls, so the checks
  // below see the second read alone.
  fake_firmware_reset();
  fake_set_memory_map(regions(24)); // 960 bytes: 8 slots spare
  ASSERT_EQ(fetch_memory_map(&request), EFI_SUCCESS);
  EXPECT_EQ(pool_sizes(), std::vector<uint64_t>{1280});
  expect_only_the_map_allocated();
}

TEST_F(MemoryMap, TooSmallGivesTheAskedSizePlusEightDescriptors) {
  fake_set_memory_map(regions(40));
  ASSERT_EQ(fetch_memory_map(&request), EFI_SUCCESS);
  // 1280 offered, 1600 asked for: 1600 + 8 x 40.
  EXPECT_EQ(pool_sizes(), (std::vector<uint64_t>{1280, 1920}));
  EXPECT_EQ(map_size, 1600u);
  EXPECT_EQ(buffer_size, 1920u);
  expect_only_the_map_allocated();
}

TEST_F(MemoryMap, FortyEightByteDescriptorsAreSteppedAndCountedAsSuch) {
  fake_set_memory_map(regions(20), 48); // 960 bytes: 1280 leaves 6 slots of 48
  ASSERT_EQ(fetch_memory_map(&request), EFI_SUCCESS);
  // The reserve is counted in the firmware's own slots of 48 bytes, so it adds 384 bytes, not 320.
  EXPECT_EQ(pool_sizes(), (std::vector<uint64_t>{1280, 960 + 8 * 48}));
  EXPECT_EQ(descriptor_size, 48u);
  for (UINTN i = 0; i < 20; ++i)
    EXPECT_EQ(memory_descriptor_at(map, descriptor_size, i)->PhysicalStart, 0x40000000u + i * 0x10000);
  expect_only_the_map_allocated();
}

TEST_F(MemoryMap, AMapThatKeepsGrowingIsReadUntilEightSlotsAreSpare) {
  fake_set_memory_map(regions(30));
  // Each read finds the map grown by nine descriptors, up to 66.
  fake_firmware().memory_map_hook = [](UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *,
                                       EFI_STATUS *) {
    // Nine new descriptors exceed the eight spare slots, so a buffer sized from one read is too
    // small at the next: 39, 48, 57, then 66 descriptors, after which the map stops growing and
    // the fifth read fits.
    fake_firmware_state &fw = fake_firmware();
    if (fw.memory_map.size() < 60)
      for (int i = 0; i < 9; ++i)
        fw.memory_map.push_back({EfiBootServicesData, 0x48000000ull + fw.memory_map.size() * 0x1000, 1});
    return false;
  };
  ASSERT_EQ(fetch_memory_map(&request), EFI_SUCCESS);
  EXPECT_EQ(map_size, 66u * 40);
  EXPECT_EQ(buffer_size, 66u * 40 + 8 * 40);
  EXPECT_GE((buffer_size - map_size) / descriptor_size, 8u);
  const std::vector<uint64_t> sizes = pool_sizes();
  EXPECT_EQ(sizes.size(), fake_count_calls(fake_service::GetMemoryMap));
  EXPECT_EQ(fake_count_calls(fake_service::FreePool), sizes.size() - 1);
  expect_only_the_map_allocated();
}

TEST_F(MemoryMap, AnotherErrorIsReturnedAfterOneCallWhateverTheSizes) {
  // Returning true makes the values set in the hook the whole answer. With a descriptor size of 0,
  // working out the spare slots before looking at the status would divide by zero.
  fake_firmware().memory_map_hook = [](UINTN *size, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *descriptor,
                                       UINT32 *, EFI_STATUS *status) {
    *size = 99999;
    *descriptor = 0;
    *status = EFI_INVALID_PARAMETER;
    return true;
  };
  EXPECT_EQ(fetch_memory_map(&request), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fake_count_calls(fake_service::GetMemoryMap), 1u);
  EXPECT_TRUE(fake_live_pool_blocks().empty());
  EXPECT_EQ(map, nullptr);
}

TEST_F(MemoryMap, AFailedPoolAllocationIsReturnedWithNothingHeld) {
  fake_set_memory_map(regions(40));
  // Forty descriptors need a second buffer, so the first one has been allocated and given back
  // when this failure comes.
  fake_fail_call(fake_service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fetch_memory_map(&request), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(fake_live_pool_blocks().empty());
}

TEST_F(MemoryMap, NullKeyAndVersionPointersAreLeftAlone) {
  request.map_key = nullptr;
  request.descriptor_version = nullptr;
  map_key = 0x1234;
  version = 0x5678;
  ASSERT_EQ(fetch_memory_map(&request), EFI_SUCCESS);
  EXPECT_EQ(map_key, 0x1234u);
  EXPECT_EQ(version, 0x5678u);
  expect_only_the_map_allocated();
}

// A descriptor size of 0 in a successful answer: the map can be neither
// measured nor walked, so the read fails instead of dividing by zero.
TEST_F(MemoryMap, AZeroDescriptorSizeIsRefused) {
  fake_firmware().memory_map_hook = [](UINTN *size, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *descriptor,
                                       UINT32 *, EFI_STATUS *status) {
    *size = 0;
    *descriptor = 0;
    *status = EFI_SUCCESS;
    return true;
  };
  EXPECT_EQ(fetch_memory_map(&request), EFI_UNSUPPORTED);
  EXPECT_TRUE(fake_live_pool_blocks().empty());
}

TEST_F(MemoryMap, EachFailingCallLeavesNothingOrTheMapAllocated) {
  const uint32_t runs = fake_failure_sweep(
      EFI_DEVICE_ERROR,
      [this] {
        fake_firmware_reset();
        fake_set_memory_map(regions(40));
        // The fixture lives through all the rounds, so a pointer left by the previous round is
        // cleared.
        map = nullptr;
      },
      [this](uint32_t nth) {
        const EFI_STATUS status = fetch_memory_map(&request);
        SCOPED_TRACE(nth);
        // Emptiness is tested first because a failure of the first AllocatePool leaves no FreePool
        // call to look at.
        const bool free_failed = !fake_calls_of(fake_service::FreePool).empty() &&
                                 fake_calls_of(fake_service::FreePool)[0].injected;
        if (free_failed) {
          // The firmware kept the first buffer; the read itself went on.
          EXPECT_EQ(status, EFI_SUCCESS);
          EXPECT_EQ(fake_live_pool_blocks().size(), 2u);
        } else if (status == EFI_SUCCESS) {
          expect_only_the_map_allocated();
        } else {
          EXPECT_EQ(status, EFI_DEVICE_ERROR);
          EXPECT_TRUE(fake_live_pool_blocks().empty());
        }
      });
  EXPECT_EQ(runs, 5u); // AllocatePool, GetMemoryMap, FreePool, AllocatePool, GetMemoryMap
}
