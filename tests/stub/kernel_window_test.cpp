// The kernel window: a 2 MiB-aligned base, 32 MiB held from base + 0x3000,
// the rest of the 34 MiB block given back.
#include "stub/globals.h"
#include "stub/kernel_window.h"
#include "tests/stub/stub_test.h"

#include <cstdio>

namespace {

class KernelWindow : public StubTest {};

// One place for the block relative to a 2 MiB boundary, with the results expected from it. The
// head is what lies between the block and the reservation, the tail what lies after it, and
// together they make up the 512 pages by which 34 MiB exceeds 32 MiB.
struct window_row {
  uint32_t block;
  uint32_t kernel_base;
  bool information_line;
  uint32_t reserve_addr;
  uint32_t head_pages; // 0: no head given back
  uint32_t tail_pages;
  uint32_t tail_address;
  uint32_t output_address;
};

// The base may lie below the block as long as base + 0x3000 does not, so 0x40003000 still uses
// 0x40000000 and has no head. One page later the base moves up to 0x40200000: the head is
// 0x40203000 - 0x40004000 = 511 pages, which leaves a tail of 1. The information line belongs to
// the rows whose base moved up.
const window_row rows[] = {
    {0x40000000, 0x40000000, false, 0x40003000, 3, 509, 0x42003000, 0x40008000},
    {0x40001000, 0x40000000, false, 0x40003000, 2, 510, 0x42003000, 0x40008000},
    {0x40003000, 0x40000000, false, 0x40003000, 0, 512, 0x42003000, 0x40008000},
    {0x40004000, 0x40200000, true, 0x40203000, 511, 1, 0x42203000, 0x40208000},
    {0x401FF000, 0x40200000, true, 0x40203000, 4, 508, 0x42203000, 0x40208000},
};

std::string line(const char *format, uint32_t a, uint32_t b) {
  char text[160];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

} // namespace

TEST_F(KernelWindow, TheFivePlacesOfTheFirstFit) {
  for (const window_row &row : rows) {
    // A zero printed with precision 0 produces no characters, so the second conversion uses up the
    // spare argument and the trace shows the block alone.
    SCOPED_TRACE(line("block 0x%x%.0x", row.block, 0));
    fake_firmware_reset();
    // Raised so that the debug line is printed and can be compared too.
    log_level = 10;
    // 0x3000 pages are 48 MiB, more than the 34 MiB needed, so the block is expected right at the
    // region's start.
    fake_set_memory_map({{EfiConventionalMemory, row.block, 0x3000}});
    uint32_t output_address = 0, reserve_addr = 0, reserve_size = 0;
    ASSERT_EQ(place_kernel_window(&output_address, &reserve_addr, &reserve_size), EFI_SUCCESS);
    EXPECT_EQ(output_address, row.output_address);
    EXPECT_EQ(reserve_addr, row.reserve_addr);
    EXPECT_EQ(reserve_size, 0x2000000u);
    EXPECT_EQ(output_address - 0x8000, row.kernel_base);

    const std::vector<fake_call> allocations = fake_calls_of(fake_service::AllocatePages);
    ASSERT_EQ(allocations.size(), 1u);
    // 8704 pages of 4 KiB are the 34 MiB block: 8192 to keep and 512 of slack for alignment.
    EXPECT_EQ(allocations[0].arguments[2], 8704u);
    EXPECT_EQ(allocations[0].arguments[3], row.block);

    std::vector<std::pair<uint64_t, uint64_t>> frees;
    for (const fake_call &call : fake_calls_of(fake_service::FreePages))
      frees.emplace_back(call.arguments[0], call.arguments[1]);
    // Compared as an ordered list, so the head has to be released before the tail, and a block
    // without a head must not cause a release of zero pages.
    std::vector<std::pair<uint64_t, uint64_t>> expected;
    if (row.head_pages != 0)
      expected.emplace_back(row.block, row.head_pages);
    expected.emplace_back(row.tail_address, row.tail_pages);
    EXPECT_EQ(frees, expected);

    // Held: the reservation alone.
    ASSERT_EQ(fake_firmware().live_pages.size(), 1u);
    EXPECT_EQ(fake_firmware().live_pages[0].address, row.reserve_addr);
    EXPECT_EQ(fake_firmware().live_pages[0].pages, 8192u);
    EXPECT_EQ(fake_firmware().live_pages[0].type, EfiLoaderData);
    EXPECT_TRUE(fake_live_pool_blocks().empty());

    std::string expected_text;
    if (row.information_line)
      expected_text += line("EFI stub: Free memory starts at 0x%x, setting kernel_base to 0x%x\r\n", row.block,
                            row.kernel_base);
    expected_text += line("EFI stub: DEBUG: image addr == 0x%x, reserve_addr == 0x%x\r\n", row.output_address,
                          row.reserve_addr);
    EXPECT_EQ(fake_console_text(), expected_text);
  }
}

TEST_F(KernelWindow, TheDebugLineIsHiddenAtTheLoadLevel) {
  // This block starts on a 2 MiB boundary, so the information line is not due either and the
  // console must stay empty.
  fake_set_memory_map({{EfiConventionalMemory, 0x40000000, 0x3000}});
  uint32_t output_address, reserve_addr, reserve_size;
  ASSERT_EQ(place_kernel_window(&output_address, &reserve_addr, &reserve_size), EFI_SUCCESS);
  EXPECT_EQ(fake_console_text(), "");
}

TEST_F(KernelWindow, TheRegionListedFirstWinsOverALowerOne) {
  // Both later regions are large enough, so address order and list order give different answers:
  // 0x42008000 against the expected 0x46008000.
  fake_set_memory_map({
      {EfiConventionalMemory, 0x40000000, 0x1000}, // 16 MiB: too small
      {EfiConventionalMemory, 0x46000000, 0x3000},
      {EfiConventionalMemory, 0x42000000, 0x3000},
  });
  uint32_t output_address, reserve_addr, reserve_size;
  ASSERT_EQ(place_kernel_window(&output_address, &reserve_addr, &reserve_size), EFI_SUCCESS);
  EXPECT_EQ(output_address, 0x46008000u);
}

TEST_F(KernelWindow, NoRegionOf34MiBFailsWithItsLineAndHoldsNothing) {
  // The free region is one page short of 8704, and the larger one is not conventional memory, so a
  // search that ignored either size or type would wrongly succeed.
  fake_set_memory_map({{EfiConventionalMemory, 0x40000000, 8703}, {EfiLoaderData, 0x44000000, 0x10000}});
  // Three different nonzero values, so that a store to any of the outputs shows on failure.
  uint32_t output_address = 1, reserve_addr = 2, reserve_size = 3;
  EXPECT_EQ(place_kernel_window(&output_address, &reserve_addr, &reserve_size), EFI_NOT_FOUND);
  EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n");
  EXPECT_EQ(output_address, 1u);
  EXPECT_EQ(reserve_addr, 2u);
  EXPECT_EQ(reserve_size, 3u);
  EXPECT_EQ(fake_live_page_total(), 0u);
  EXPECT_TRUE(fake_live_pool_blocks().empty());
}

TEST_F(KernelWindow, AFailedMapReadIsPassedOn) {
  // This is the pool buffer for the memory map. Its own status comes back, not EFI_NOT_FOUND,
  // though the printed line is the same.
  fake_fail_call(fake_service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  uint32_t output_address, reserve_addr, reserve_size;
  EXPECT_EQ(place_kernel_window(&output_address, &reserve_addr, &reserve_size), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n");
}

TEST_F(KernelWindow, PagesThatCannotBeGivenBackStayAllocated) {
  fake_set_memory_map({{EfiConventionalMemory, 0x40001000, 0x3000}});
  fake_fail_call(fake_service::FreePages, 1, EFI_DEVICE_ERROR, 0);
  uint32_t output_address, reserve_addr, reserve_size;
  EXPECT_EQ(place_kernel_window(&output_address, &reserve_addr, &reserve_size), EFI_SUCCESS);
  // The block splits into 2 head pages, 8192 reserved and 510 tail pages. The full 8704 stay live
  // because both releases fail, and the placement still counts as a success.
  EXPECT_EQ(fake_live_page_total(), 8704u);
}

// Every firmware call failing in turn: either the window is placed and
// only the reservation (plus pages the firmware refused to take back) is
// held, or nothing is held and nothing stored.
TEST_F(KernelWindow, EachFailingCallLeavesTheReservationOrNothing) {
  const uint32_t runs = fake_failure_sweep(
      EFI_DEVICE_ERROR,
      [] {
        fake_firmware_reset();
        fake_set_memory_map({{EfiConventionalMemory, 0x40001000, 0x3000}});
      },
      [](uint32_t nth) {
        SCOPED_TRACE(nth);
        uint32_t output_address = 0, reserve_addr = 0, reserve_size = 0;
        const EFI_STATUS status = place_kernel_window(&output_address, &reserve_addr, &reserve_size);
        const std::vector<fake_call> frees = fake_calls_of(fake_service::FreePages);
        const std::vector<fake_call> pool_frees = fake_calls_of(fake_service::FreePool);
        if (status == EFI_SUCCESS) {
          ASSERT_EQ(frees.size(), 2u);
          EXPECT_EQ(reserve_addr, 0x40003000u);
          // A refused release leaves its own part live: 8194 pages if the head fails, 8702 if the
          // tail does.
          EXPECT_EQ(fake_live_page_total(), 8192u + (frees[0].injected ? 2 : 0) + (frees[1].injected ? 510 : 0));
        } else {
          EXPECT_EQ(output_address, 0u);
          EXPECT_EQ(fake_live_page_total(), 0u);
          EXPECT_NE(fake_console_text().find("Unable to allocate memory for uncompressed kernel"),
                    std::string::npos);
        }
        // Checked whatever the status: the map's buffer must be gone even after a failed map read
        // or allocation, unless its own release was the call made to fail.
        const bool pool_free_failed = !pool_frees.empty() && pool_frees[0].injected;
        EXPECT_EQ(fake_live_pool_blocks().size(), pool_free_failed ? 1u : 0u);
      });
  // The map's buffer, the map read, the allocation, the buffer's release,
  // the head and the tail.
  EXPECT_EQ(runs, 6u);
}
