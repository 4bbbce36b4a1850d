// Leaving boot services: the final map, the callback before each
// ExitBootServices, one retry after a stale key, the runtime descriptors'
// bounds, and the virtual map after the exit; nothing printed and no boot
// service called once the exit has succeeded.
#include "lib/fdt/fdt.h"
#include "stub/boot_tree.h"
#include "stub/globals.h"
#include "stub/leave_boot_services.h"
#include "tests/stub/fake_pci.h"
#include "tests/stub/map_bytes.h"
#include "tests/stub/stub_test.h"
#include "tests/stub/tree_fixtures.h"

#include <cstring>

namespace {

class LeaveBootServices : public StubTest {};

using bytes = std::vector<uint8_t>;

const std::string exiting_line = "EFI stub: Exiting boot services...\r\n";
const std::string exit_failed_line = "EFI stub: ERROR: Exit boot services failed.\r\n";

// The worked example's runtime regions among ordinary ones.
const std::vector<fake_region> example_map = {
    {EfiConventionalMemory, 0x40000000, 0x10000, 0xF},
    {EfiRuntimeServicesCode, 0x3F000000, 16, runtime_attribute},
    {EfiRuntimeServicesData, 0x3F400000, 512, runtime_attribute},
    {EfiBootServicesData, 0x3F500000, 16, 0xF},
    {EfiRuntimeServicesData, 0x3F601000, 1, runtime_attribute},
    {EfiMemoryMappedIO, 0x3F800000, 3, runtime_attribute},
};
const uint64_t example_virtual[] = {0, 0x20000000, 0x20200000, 0, 0x20401000, 0x20410000};

std::vector<fake_region> runtime_regions(size_t count) {
  std::vector<fake_region> regions = {{EfiConventionalMemory, 0x40000000, 0x10000, 0xF}};
  for (size_t i = 0; i < count; ++i)
    regions.push_back({EfiRuntimeServicesData, 0x3E000000 + i * 0x10000, 1, runtime_attribute});
  return regions;
}

// The final map the kernel receives: where the tree says it is.
struct final_map {
  const uint8_t *bytes;
  UINTN size;
  UINTN descriptor_size;
};

uint64_t read_be(const bytes &value) {
  uint64_t result = 0;
  for (uint8_t b : value)
    result = (result << 8) | b;
  return result;
}

final_map final_map_of(const handover_result &result) {
  const void *tree = result.tree_pointer();
  const auto start = tree_property(tree, "/chosen", "kelvo,uefi-mmap-start");
  const auto size = tree_property(tree, "/chosen", "kelvo,uefi-mmap-size");
  const auto step = tree_property(tree, "/chosen", "kelvo,uefi-mmap-desc-size");
  if (!start || !size || !step)
    return {nullptr, 0, 0};
  return {reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(read_be(*start))),
          static_cast<UINTN>(read_be(*size)), static_cast<UINTN>(read_be(*step))};
}

// After a successful exit: what stays allocated, and nothing after it.
void expect_left_for_the_kernel(const handover_result &result, bool console_works = true) {
  ASSERT_EQ(result.status, EFI_SUCCESS);
  EXPECT_TRUE(fake_firmware().boot_services_exited);
  if (console_works) {
    EXPECT_EQ(fake_console_text(), exiting_line);
  }
  EXPECT_EQ(fake_live_page_total(), 512u);
  // The runtime-descriptor buffer and the final map.
  const std::vector<fake_pool_block> live = fake_live_pool_blocks();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(final_map_of(result).bytes), live[1].address);
  const std::vector<fake_call> exits = fake_calls_of(fake_service::ExitBootServices);
  ASSERT_FALSE(exits.empty());
  for (const fake_call &call : fake_firmware().calls) {
    if (call.number > exits.back().number) {
      EXPECT_EQ(call.service, fake_service::SetVirtualAddressMap) << fake_service_name(call.service);
    }
  }
}

// The runtime descriptors of a final map, in order.
std::vector<EFI_MEMORY_DESCRIPTOR> runtime_descriptors_of(const final_map &map) {
  std::vector<EFI_MEMORY_DESCRIPTOR> out;
  for (UINTN offset = 0; offset + map.descriptor_size <= map.size; offset += map.descriptor_size) {
    EFI_MEMORY_DESCRIPTOR descriptor;
    std::memcpy(&descriptor, map.bytes + offset, sizeof descriptor);
    if ((descriptor.Attribute & EFI_MEMORY_RUNTIME) != 0)
      out.push_back(descriptor);
  }
  return out;
}

// A firmware whose map moves between the reads: from the first call of a
// stage's service on, GetMemoryMap answers that stage's map (the last such
// stage wins).
struct map_stage {
  fake_service after;
  std::vector<fake_region> regions;
};

void change_map_after(const std::vector<map_stage> &stages) {
  fake_firmware().memory_map_hook = [stages](UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *,
                                             EFI_STATUS *) {
    for (const map_stage &stage : stages)
      if (fake_count_calls(stage.after) > 0)
        fake_firmware().memory_map = stage.regions;
    return false;
  };
}

// The calls of a callback, failing at one of them.
struct counted_failure {
  uint32_t failing; // 0: none
  uint32_t calls;
};

EFI_STATUS fail_at_call(const memory_map_request *, VOID *raw) {
  counted_failure *state = static_cast<counted_failure *>(raw);
  return ++state->calls == state->failing ? EFI_ABORTED : EFI_SUCCESS;
}

struct callback_row {
  const char *what;
  uint32_t failing_call; // 0: none
  bool stale_once;
  EFI_STATUS status;
  size_t exits;
  size_t live_pools; // the final map's buffer
};

} // namespace

TEST_F(LeaveBootServices, TheWorkedExampleWithBothDescriptorSizes) {
  for (UINTN descriptor_size : {40u, 48u}) {
    SCOPED_TRACE(descriptor_size);
    fake_firmware_reset();
    fake_set_memory_map(example_map, descriptor_size);
    const handover_result result = run_handover({});
    expect_left_for_the_kernel(result);
    if (HasFatalFailure())
      return;
    const final_map map = final_map_of(result);
    EXPECT_EQ(map.size, example_map.size() * descriptor_size);
    EXPECT_EQ(map.descriptor_size, descriptor_size);
    for (size_t i = 0; i < example_map.size(); ++i) {
      EXPECT_EQ(descriptor_in(map.bytes, descriptor_size, i).VirtualStart, example_virtual[i]) << i;
    }

    ASSERT_EQ(fake_firmware().virtual_map_calls.size(), 1u);
    const fake_virtual_map_call &call = fake_firmware().virtual_map_calls[0];
    EXPECT_EQ(call.map_size, 4 * descriptor_size);
    EXPECT_EQ(call.descriptor_size, descriptor_size);
    EXPECT_EQ(call.descriptor_version, fake_firmware().descriptor_version);
    // Whole slots, copied from the final map after their addresses were set.
    bytes expected;
    for (size_t i : {1, 2, 4, 5})
      expected.insert(expected.end(), map.bytes + i * descriptor_size, map.bytes + (i + 1) * descriptor_size);
    EXPECT_EQ(call.descriptors, expected);
  }
}

struct flag_row {
  const char *what;
  uint8_t virtual_map_disabled;
  uint8_t identity_runtime_map;
  bool virtual_map_called;
  bool identity; // VirtualStart = PhysicalStart in the final map
};

TEST_F(LeaveBootServices, NovamapAndTheIdentityMap) {
  const flag_row rows[] = {
      {"novamap: no copies, no SetVirtualAddressMap", 1, 0, false, true},
      {"novamap with the identity map", 1, 1, false, true},
      {"identity map: all copied and handed over", 0, 1, true, true},
  };
  for (const flag_row &row : rows) {
    SCOPED_TRACE(row.what);
    fake_firmware_reset();
    fake_set_memory_map(example_map);
    virtual_map_disabled = row.virtual_map_disabled;
    identity_runtime_map = row.identity_runtime_map;
    const handover_result result = run_handover({});
    expect_left_for_the_kernel(result);
    if (HasFatalFailure())
      return;
    const std::vector<EFI_MEMORY_DESCRIPTOR> runtime = runtime_descriptors_of(final_map_of(result));
    ASSERT_EQ(runtime.size(), 4u);
    for (const EFI_MEMORY_DESCRIPTOR &descriptor : runtime) {
      EXPECT_EQ(descriptor.VirtualStart, descriptor.PhysicalStart);
    }
    ASSERT_EQ(fake_firmware().virtual_map_calls.size(), row.virtual_map_called ? 1u : 0u);
    if (row.virtual_map_called) {
      EXPECT_EQ(fake_firmware().virtual_map_calls[0].map_size, 4u * 40);
    }
  }
}

TEST_F(LeaveBootServices, NoRuntimeRegionsStillSetsAnEmptyVirtualMap) {
  const handover_result result = run_handover({});
  expect_left_for_the_kernel(result);
  ASSERT_EQ(fake_firmware().virtual_map_calls.size(), 1u);
  EXPECT_EQ(fake_firmware().virtual_map_calls[0].map_size, 0u);
  EXPECT_EQ(fake_firmware().virtual_map_calls[0].descriptor_size, 40u);
}

TEST_F(LeaveBootServices, AFailedVirtualMapClearsTheVirtualAddressesQuietly) {
  fake_set_memory_map(example_map, 48);
  fake_fail_call(fake_service::SetVirtualAddressMap, 1, EFI_UNSUPPORTED);
  const handover_result result = run_handover({});
  expect_left_for_the_kernel(result);
  if (HasFatalFailure())
    return;
  const final_map map = final_map_of(result);
  for (size_t i = 0; i < example_map.size(); ++i) {
    EXPECT_EQ(descriptor_in(map.bytes, 48, i).VirtualStart, 0u) << i;
  }
  ASSERT_EQ(fake_firmware().virtual_map_calls.size(), 1u);
  EXPECT_EQ(fake_firmware().virtual_map_calls[0].map_size, 4u * 48);
}

// A firmware that converts its pointers inside SetVirtualAddressMap sees
// the virtual addresses of the rule in the descriptors it is handed.
TEST_F(LeaveBootServices, TheFirmwareSeesTheVirtualAddressesInItsCall) {
  fake_set_memory_map(example_map);
  std::vector<uint64_t> seen;
  fake_firmware().virtual_map_hook = [&](const EFI_MEMORY_DESCRIPTOR *map, UINTN size, UINTN descriptor_size) {
    for (UINTN offset = 0; offset < size; offset += descriptor_size)
      seen.push_back(descriptor_in(reinterpret_cast<const uint8_t *>(map), 1, offset).VirtualStart);
  };
  expect_left_for_the_kernel(run_handover({}));
  EXPECT_EQ(seen, (std::vector<uint64_t>{0x20000000, 0x20200000, 0x20401000, 0x20410000}));
}

// A stale key once: the map is read again into the same buffer, offered
// whole; the callback runs again from the start, so that the tree, the
// list and the count describe the map read last.
TEST_F(LeaveBootServices, AStaleKeyOnce) {
  for (UINTN descriptor_size : {40u, 48u}) {
    SCOPED_TRACE(descriptor_size);
    fake_firmware_reset();
    fake_set_memory_map(example_map, descriptor_size);
    // The map read again has one runtime region fewer.
    std::vector<fake_region> later = example_map;
    later.erase(later.begin() + 4);
    change_map_after({{fake_service::ExitBootServices, later}});
    fake_fail_call(fake_service::ExitBootServices, 1, EFI_INVALID_PARAMETER);
    const handover_result result = run_handover({});
    expect_left_for_the_kernel(result);
    if (HasFatalFailure())
      return;

    const std::vector<fake_call> reads = fake_calls_of(fake_service::GetMemoryMap);
    ASSERT_EQ(reads.size(), 3u);
    const std::vector<fake_pool_block> pools = fake_live_pool_blocks();
    EXPECT_EQ(reads[2].arguments[0], pools[1].size); // the whole final buffer offered
    EXPECT_EQ(fake_count_calls(fake_service::ExitBootServices), 2u);
    EXPECT_EQ(fake_count_calls(fake_service::AllocatePool), 2u);

    const final_map map = final_map_of(result);
    EXPECT_EQ(map.size, later.size() * descriptor_size);
    const std::vector<EFI_MEMORY_DESCRIPTOR> runtime = runtime_descriptors_of(map);
    ASSERT_EQ(runtime.size(), 3u);
    // Placed from the base again: the first run had put it at 0x20410000.
    EXPECT_EQ(runtime[2].VirtualStart, 0x20400000u);
    ASSERT_EQ(fake_firmware().virtual_map_calls.size(), 1u);
    EXPECT_EQ(fake_firmware().virtual_map_calls[0].map_size, 3 * descriptor_size);
  }
}

TEST_F(LeaveBootServices, AStaleKeyTwiceFails) {
  fake_set_memory_map(example_map);
  fake_fail_call(fake_service::ExitBootServices, 1, EFI_INVALID_PARAMETER, 2);
  const handover_result result = run_handover({});
  EXPECT_EQ(result.status, EFI_LOAD_ERROR);
  EXPECT_EQ(fake_console_text(), exiting_line + exit_failed_line);
  EXPECT_EQ(fake_count_calls(fake_service::ExitBootServices), 2u);
  EXPECT_EQ(fake_count_calls(fake_service::GetMemoryMap), 3u);
  EXPECT_TRUE(fake_firmware().virtual_map_calls.empty());
  // Given back: the tree block and the runtime-descriptor buffer; the final
  // map stays, as the firmware may have begun to shut down.
  EXPECT_EQ(fake_live_page_total(), 0u);
  ASSERT_EQ(fake_live_pool_blocks().size(), 1u);
  EXPECT_EQ(fake_live_pool_blocks()[0].address, fake_calls_of(fake_service::AllocatePool)[1].result);
}

TEST_F(LeaveBootServices, AnotherExitErrorIsNotRetried) {
  fake_fail_call(fake_service::ExitBootServices, 1, EFI_DEVICE_ERROR);
  const handover_result result = run_handover({});
  EXPECT_EQ(result.status, EFI_LOAD_ERROR);
  EXPECT_EQ(fake_console_text(), exiting_line + exit_failed_line);
  EXPECT_EQ(fake_count_calls(fake_service::ExitBootServices), 1u);
  EXPECT_EQ(fake_count_calls(fake_service::GetMemoryMap), 2u);
  EXPECT_EQ(fake_live_page_total(), 0u);
  EXPECT_EQ(fake_live_pool_blocks().size(), 1u);
}

// The runtime-descriptor buffer holds the first map read plus spare slots:
// a final map with more runtime regions than fit fails the callback before
// any byte is copied, and so the exit, with every buffer given back.
struct capacity_row {
  const char *what;
  size_t runtime_regions; // in the final map; the first read has 3 descriptors
  bool fits;
};

TEST_F(LeaveBootServices, RuntimeCopiesNeverPassTheBuffer) {
  // The first read takes 1280 bytes: 32 slots of 40.
  const capacity_row rows[] = {
      {"31 runtime regions", 31, true},
      {"32 runtime regions: the buffer exactly", 32, true},
      {"33 runtime regions", 33, false},
      {"60 runtime regions", 60, false},
  };
  for (const capacity_row &row : rows) {
    SCOPED_TRACE(row.what);
    fake_firmware_reset();
    change_map_after({{fake_service::AllocatePages, runtime_regions(row.runtime_regions)}});
    const handover_result result = run_handover({});
    ASSERT_EQ(fake_calls_of(fake_service::AllocatePool)[0].arguments[1], 1280u);
    fake_check_guards();
    EXPECT_EQ(fake_firmware().faults, std::vector<std::string>{});
    if (row.fits) {
      expect_left_for_the_kernel(result);
      ASSERT_EQ(fake_firmware().virtual_map_calls.size(), 1u);
      EXPECT_EQ(fake_firmware().virtual_map_calls[0].map_size, row.runtime_regions * 40);
      continue;
    }
    EXPECT_EQ(result.status, EFI_LOAD_ERROR);
    EXPECT_EQ(fake_console_text(), exiting_line + exit_failed_line);
    EXPECT_EQ(fake_count_calls(fake_service::ExitBootServices), 0u);
    EXPECT_FALSE(fake_firmware().boot_services_exited);
    EXPECT_EQ(fake_live_page_total(), 0u);
    EXPECT_TRUE(fake_live_pool_blocks().empty());
  }
}

// A map that grows past the runtime buffer only in the read after a stale
// key: the second callback fails, there is no second ExitBootServices, and
// the final map's buffer stays.
TEST_F(LeaveBootServices, RuntimeCopiesThatNoLongerFitAfterTheRetry) {
  // The final map: 31 descriptors (1240 bytes) in a buffer of 1560; after
  // the stale key 36 (1440 bytes), 35 of them runtime: 1400 bytes of copies
  // for a runtime buffer of 1280.
  change_map_after({{fake_service::AllocatePages, runtime_regions(30)},
                    {fake_service::ExitBootServices, runtime_regions(35)}});
  fake_fail_call(fake_service::ExitBootServices, 1, EFI_INVALID_PARAMETER);
  const handover_result result = run_handover({});
  EXPECT_EQ(result.status, EFI_LOAD_ERROR);
  EXPECT_EQ(fake_console_text(), exiting_line + exit_failed_line);
  EXPECT_EQ(fake_count_calls(fake_service::ExitBootServices), 1u);
  EXPECT_EQ(fake_live_page_total(), 0u);
  ASSERT_EQ(fake_live_pool_blocks().size(), 1u);
  EXPECT_EQ(fake_live_pool_blocks()[0].size, 1560u);
}

// leave_boot_services on its own: a failing callback, first or after the
// retry, and its status passed on unchanged.
TEST_F(LeaveBootServices, TheCallbacksFailures) {
  const callback_row rows[] = {
      {"the first callback fails: the map is freed", 1, false, EFI_ABORTED, 0, 0},
      {"the second callback fails: the map stays", 2, true, EFI_ABORTED, 1, 1},
      {"no failure, a stale key once", 0, true, EFI_SUCCESS, 2, 1},
  };
  for (const callback_row &row : rows) {
    SCOPED_TRACE(row.what);
    fake_firmware_reset();
    if (row.stale_once)
      fake_fail_call(fake_service::ExitBootServices, 1, EFI_INVALID_PARAMETER);
    counted_failure context = {row.failing_call, 0};
    EFI_MEMORY_DESCRIPTOR *map;
    UINTN map_size, descriptor_size, map_key, buffer_size;
    UINT32 version;
    const memory_map_request request = {&map, &map_size, &descriptor_size, &version, &map_key, &buffer_size};
    const EFI_STATUS status = leave_boot_services(nullptr, &request, &context, fail_at_call);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(fake_count_calls(fake_service::ExitBootServices), row.exits);
    EXPECT_EQ(fake_live_pool_blocks().size(), row.live_pools);
    EXPECT_EQ(fake_console_text(), "");
  }
}

// A re-read map that gives no descriptor size cannot be walked: the
// callback refuses it rather than divide by it.
TEST_F(LeaveBootServices, AReReadWithoutADescriptorSizeIsRefused) {
  fake_set_memory_map(example_map);
  fake_firmware().memory_map_hook = [](UINTN *map_size, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *descriptor_size,
                                       UINT32 *, EFI_STATUS *status) {
    if (fake_count_calls(fake_service::GetMemoryMap) != 3)
      return false;
    *map_size = 40;
    *descriptor_size = 0;
    *status = EFI_SUCCESS;
    return true;
  };
  fake_fail_call(fake_service::ExitBootServices, 1, EFI_INVALID_PARAMETER);
  const handover_result result = run_handover({});
  EXPECT_EQ(result.status, EFI_LOAD_ERROR);
  EXPECT_EQ(fake_console_text(), exiting_line + exit_failed_line);
  EXPECT_EQ(fake_count_calls(fake_service::ExitBootServices), 1u);
}

TEST_F(LeaveBootServices, AFailedReReadIsPassedOn) {
  fake_fail_call(fake_service::ExitBootServices, 1, EFI_INVALID_PARAMETER);
  fake_fail_call(fake_service::GetMemoryMap, 3, EFI_DEVICE_ERROR);
  const handover_result result = run_handover({});
  EXPECT_EQ(result.status, EFI_LOAD_ERROR);
  EXPECT_EQ(fake_console_text(), exiting_line + exit_failed_line);
  EXPECT_EQ(fake_count_calls(fake_service::ExitBootServices), 1u);
  EXPECT_EQ(fake_live_pool_blocks().size(), 1u);
}

// Every firmware call of the hand-over failing in turn, with each of three
// statuses: the status and lines of the step that met it, everything given
// back but what the exit leaves, and after a successful exit no line and
// no boot service.
TEST_F(LeaveBootServices, EachFailingCall) {
  for (EFI_STATUS injected : {EFI_DEVICE_ERROR, EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES}) {
    SCOPED_TRACE(injected);
    const uint32_t runs = fake_failure_sweep(
        injected,
        [] {
          fake_firmware_reset();
          fake_set_memory_map(example_map, 48);
        },
        [injected](uint32_t nth) {
          SCOPED_TRACE(nth);
          const bytes old = load_stub_tree("with_chosen");
          handover_args args;
          args.old_tree = fake_guarded_copy(old.data(), old.size());
          args.command_line = "console=ttyAMA0";
          args.initrd_start = 0x48000000;
          args.initrd_size = 0x800000;
          const handover_result result = run_handover(args);
          const fake_call *failed = fake_injected_call();
          if (failed == nullptr) { // the run past the last call
            expect_left_for_the_kernel(result);
            return;
          }
          const std::vector<fake_call> pools = fake_calls_of(fake_service::AllocatePool);
          // The first map read is the first two calls.
          const bool first_read = failed->number <= 2;
          fake_check_guards();
          EXPECT_EQ(fake_firmware().faults, std::vector<std::string>{});

          if (result.status == EFI_SUCCESS) {
            expect_left_for_the_kernel(result, failed->service != fake_service::OutputString);
            const bool retried = failed->service == fake_service::ExitBootServices;
            EXPECT_TRUE(failed->service == fake_service::OutputString ||
                        failed->service == fake_service::SetVirtualAddressMap ||
                        (retried && injected == EFI_INVALID_PARAMETER))
                << fake_service_name(failed->service);
            const bool cleared = failed->service == fake_service::SetVirtualAddressMap;
            std::vector<uint64_t> virtual_starts;
            for (const EFI_MEMORY_DESCRIPTOR &descriptor : runtime_descriptors_of(final_map_of(result)))
              virtual_starts.push_back(descriptor.VirtualStart);
            const std::vector<uint64_t> placed = {0x20000000, 0x20200000, 0x20401000, 0x20410000};
            EXPECT_EQ(virtual_starts, cleared ? std::vector<uint64_t>(4, 0) : placed);
            ASSERT_EQ(fake_firmware().virtual_map_calls.size(), 1u);
            EXPECT_EQ(fake_firmware().virtual_map_calls[0].map_size, 4u * 48);
            return;
          }
          EXPECT_FALSE(fake_firmware().boot_services_exited);
          EXPECT_EQ(fake_live_page_total(), 0u);
          EXPECT_TRUE(fake_firmware().virtual_map_calls.empty());
          const std::string text = fake_console_text();
          if (first_read) {
            EXPECT_EQ(result.status, injected);
            EXPECT_EQ(result.tree, 0u);
            EXPECT_EQ(text, "EFI stub: ERROR: Unable to retrieve UEFI memory map.\r\n");
            EXPECT_TRUE(fake_live_pool_blocks().empty());
            return;
          }
          EXPECT_EQ(result.status, EFI_LOAD_ERROR);
          if (failed->service == fake_service::AllocatePages) {
            EXPECT_EQ(text, exiting_line + "EFI stub: ERROR: Unable to allocate memory for new device tree.\r\n");
            EXPECT_TRUE(fake_live_pool_blocks().empty());
            return;
          }
          EXPECT_EQ(text, exiting_line + exit_failed_line);
          // The final map stays once ExitBootServices has been called.
          const bool exit_called = fake_count_calls(fake_service::ExitBootServices) > 0;
          EXPECT_EQ(fake_live_pool_blocks().size(), exit_called ? 1u : 0u);
          EXPECT_EQ(pools.size(), 2u);
        });
    // AllocatePool, GetMemoryMap, the line (the prefix and the text),
    // AllocatePages, AllocatePool, GetMemoryMap, ExitBootServices,
    // SetVirtualAddressMap.
    EXPECT_EQ(runs, 9u);
  }
}

// PCI bus mastering is stopped only when asked, and then before the final
// map is read.
TEST_F(LeaveBootServices, PciBusMasteringStopsOnlyWhenAsked) {
  for (uint8_t flag : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(flag));
    fake_firmware_reset();
    fake_pci_reset();
    fake_pci_function &bridge = fake_pci_add(1, 0x0604);
    pci_dma_stop = flag;
    EFI_MEMORY_DESCRIPTOR *map;
    UINTN map_size, descriptor_size, map_key, buffer_size;
    UINT32 version;
    const memory_map_request request = {&map, &map_size, &descriptor_size, &version, &map_key, &buffer_size};
    counted_failure context = {0, 0};
    ASSERT_EQ(leave_boot_services(nullptr, &request, &context, fail_at_call), EFI_SUCCESS);
    if (flag == 0) {
      EXPECT_EQ(fake_count_calls(fake_service::LocateHandle), 0u);
      EXPECT_TRUE(bridge.writes.empty());
      EXPECT_TRUE(fake_firmware().disconnected.empty());
    } else {
      EXPECT_EQ(bridge.writes, std::vector<UINT16>{0x0003});
      EXPECT_EQ(fake_firmware().disconnected, std::vector<EFI_HANDLE>{bridge.handle});
      EXPECT_LT(bridge.write_at_call[0], fake_calls_of(fake_service::GetMemoryMap)[0].number);
    }
    EXPECT_TRUE(fake_firmware().boot_services_exited);
  }
  fake_pci_reset();
}
