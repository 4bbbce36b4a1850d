// The fake firmware's own promises, which the other tests rely on.
#include "stub/firmware.h"
#include "stub/globals.h"
#include "tests/stub/stub_test.h"

#include <cstring>

namespace {

// The fixture expects the fault list to be empty, so a test that provokes misuse on purpose has to
// check the recorded faults and clear them before it ends.
class FakeFirmware : public StubTest {};

} // namespace

// Right after a reset the stub's globals must hold their load values, with the system table
// pointer aimed at the fake's table in the low arena.
TEST_F(FakeFirmware, TheSystemTableIsBelow4GiBAndCurrent) {
  EXPECT_EQ(system_table_ptr, fake_firmware().system_table);
  EXPECT_LT(reinterpret_cast<uintptr_t>(system_table_ptr), 0x100000000ull);
  EXPECT_EQ(system_table_ptr->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(log_level, 7);
}

TEST_F(FakeFirmware, PoolAndPagesAreRealMemoryBelow4GiB) {
  EFI_BOOT_SERVICES *bs = fake_firmware().boot_services;
  VOID *pool;
  ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 100, &pool), EFI_SUCCESS);
  EXPECT_LT(reinterpret_cast<uintptr_t>(pool), 0x100000000ull);
  std::memset(pool, 1, 100);
  // The address is both input and output: here it is the highest address allowed, and on success
  // it is overwritten with the place chosen.
  EFI_PHYSICAL_ADDRESS pages = 0xFFFFFFFF;
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 2, &pages), EFI_SUCCESS);
  std::memset(reinterpret_cast<void *>(pages), 2, 8192);
  EFI_PHYSICAL_ADDRESS placed = 0x40000000;
  ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &placed), EFI_SUCCESS);
  std::memset(reinterpret_cast<void *>(placed), 3, 4096);
  // The page at 0x40000000 is still live, so asking for the same place again must fail. The
  // release below relies on the failed call leaving `placed` as it was.
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &placed), EFI_NOT_FOUND);
  EXPECT_EQ(bs->FreePool(pool), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePages(pages, 2), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePages(placed, 1), EFI_SUCCESS);
  EXPECT_TRUE(fake_live_pool_blocks().empty());
  EXPECT_EQ(fake_live_page_total(), 0u);
}

TEST_F(FakeFirmware, MisuseIsRecordedAsAFault) {
  EFI_BOOT_SERVICES *bs = fake_firmware().boot_services;
  VOID *pool;
  ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 8, &pool), EFI_SUCCESS);
  // The block is 8 bytes long, so index 8 is its first guard byte. FreePool still succeeds and
  // reports the damage only as a fault.
  static_cast<char *>(pool)[8] = 0; // past the end
  EXPECT_EQ(bs->FreePool(pool), EFI_SUCCESS);
  // Three faults add up here: the damaged guard, this second free of the same block, and the
  // release of a page that was never allocated.
  EXPECT_EQ(bs->FreePool(pool), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->FreePages(0x40000000, 1), EFI_NOT_FOUND);
  EXPECT_EQ(fake_firmware().faults.size(), 3u);
  fake_firmware().faults.clear();
}

TEST_F(FakeFirmware, PartialPageReleasesSplitTheBlock) {
  EFI_BOOT_SERVICES *bs = fake_firmware().boot_services;
  EFI_PHYSICAL_ADDRESS block = 0x40000000;
  ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 10, &block), EFI_SUCCESS);
  // Pages 1 and 2 of the ten go, leaving page 0 on its own and pages 3 to 9 from 0x40003000 on: 1
  // + 7 = 8 live pages.
  EXPECT_EQ(bs->FreePages(0x40001000, 2), EFI_SUCCESS);
  EXPECT_EQ(fake_live_page_total(), 8u);
  // A range must be live throughout to be released. The refusal frees nothing, so page 0 can still
  // be released by itself below, but it does record a fault, which is cleared next.
  EXPECT_EQ(bs->FreePages(0x40000000, 2), EFI_NOT_FOUND); // its second page is gone
  fake_firmware().faults.clear();
  EXPECT_EQ(bs->FreePages(0x40000000, 1), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePages(0x40003000, 7), EFI_SUCCESS);
  EXPECT_EQ(fake_live_page_total(), 0u);
}

TEST_F(FakeFirmware, FailureRulesCountMatchingCalls) {
  EFI_BOOT_SERVICES *bs = fake_firmware().boot_services;
  // Only AllocatePool calls count towards this rule, so the Stall in between does not use up a
  // turn and the request for `b` is the one that fails.
  fake_fail_call(fake_service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
  VOID *a, *b, *c;
  EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &a), EFI_SUCCESS);
  EXPECT_EQ(bs->Stall(1), EFI_SUCCESS);
  EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &b), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &c), EFI_SUCCESS);
  // The records cover every service and are indexed from 0: AllocatePool, Stall, then the failed
  // AllocatePool at index 2. That call had no effect, so just `a` and `c` are live.
  EXPECT_TRUE(fake_firmware().calls[2].injected);
  EXPECT_EQ(fake_live_pool_blocks().size(), 2u);
  // This rule counts calls to any service from now on: Stall is the first and FreePool the second.
  // The injected failure leaves `a` allocated, so freeing it again is legitimate and no fault.
  fake_fail_nth_call(2, EFI_DEVICE_ERROR);
  EXPECT_EQ(bs->Stall(1), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePool(a), EFI_DEVICE_ERROR);
  EXPECT_EQ(bs->FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePool(c), EFI_SUCCESS);
}

TEST_F(FakeFirmware, TheSweepStopsWhenARunMakesFewerCalls) {
  std::vector<uint32_t> seen;
  // Each run makes three calls, so runs 1 to 3 each meet one failure. Run 4 asks for a fourth call
  // that never comes, which ends the sweep; the body has then run four times, but the result
  // counts only the 3 runs with a failure.
  const uint32_t runs = fake_failure_sweep(
      EFI_DEVICE_ERROR, [] { fake_firmware_reset(); },
      [&seen](uint32_t nth) {
        EFI_BOOT_SERVICES *bs = fake_firmware().boot_services;
        int failures = 0;
        for (int i = 0; i < 3; ++i)
          failures += bs->Stall(1) == EFI_DEVICE_ERROR;
        EXPECT_EQ(failures, nth <= 3 ? 1 : 0);
        seen.push_back(nth);
      });
  EXPECT_EQ(runs, 3u);
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST_F(FakeFirmware, ConfigurationTablesCanBeInstalledReplacedAndRemoved) {
  EFI_BOOT_SERVICES *bs = fake_firmware().boot_services;
  EFI_GUID guid = fake_guid(1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11});
  int first, second;
  EXPECT_EQ(bs->InstallConfigurationTable(&guid, &first), EFI_SUCCESS);
  // The same GUID replaces the pointer in the existing entry instead of adding a second one, and a
  // null table removes the entry. Only the addresses of the two integers are compared.
  EXPECT_EQ(bs->InstallConfigurationTable(&guid, &second), EFI_SUCCESS);
  ASSERT_EQ(system_table_ptr->NumberOfTableEntries, 1u);
  EXPECT_EQ(system_table_ptr->ConfigurationTable[0].VendorTable, &second);
  EXPECT_EQ(bs->InstallConfigurationTable(&guid, nullptr), EFI_SUCCESS);
  EXPECT_EQ(system_table_ptr->NumberOfTableEntries, 0u);
  EXPECT_EQ(bs->InstallConfigurationTable(&guid, nullptr), EFI_NOT_FOUND);
}

TEST_F(FakeFirmware, MemoryMapDescriptorsCarryTheirReportedSize) {
  fake_set_memory_map({{EfiConventionalMemory, 0x40000000, 1}, {EfiLoaderData, 0x40001000, 2}}, 48);
  EFI_BOOT_SERVICES *bs = fake_firmware().boot_services;
  UINTN size = 0, key, descriptor_size;
  UINT32 version;
  // Asking with size 0 and no buffer yields the size needed, 2 descriptors of 48 bytes = 96, which
  // the second call then passes back as its buffer size.
  EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 96u);
  EXPECT_EQ(descriptor_size, 48u);
  std::vector<uint8_t> buffer(96);
  EXPECT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()), &key,
                             &descriptor_size, &version),
            EFI_SUCCESS);
  EFI_MEMORY_DESCRIPTOR second;
  // The next descriptor starts one reported size further on, at 48, not at the size of the
  // structure. Stepping by the structure's size would land in the filler bytes.
  std::memcpy(&second, buffer.data() + 48, sizeof second);
  EXPECT_EQ(second.Type, EfiLoaderData);
  EXPECT_EQ(second.NumberOfPages, 2u);
  EXPECT_EQ(buffer[40], 0xEE); // the bytes beyond the standard layout
}

// The handle database, variables and the exit, as the later stub parts use them.
TEST_F(FakeFirmware, LocateHandleSizesFillsAndFindsNothing) {
  const EFI_GUID guid = fake_guid(0x11111111, 1, 2, {3});
  EFI_HANDLE first = fake_install_protocol(nullptr, guid, nullptr);
  EFI_HANDLE second = fake_install_protocol(nullptr, guid, nullptr);
  EFI_GUID asked = guid;
  UINTN size = 0;
  // The size is in bytes, not handles. This call sets it to the room for two handles, exactly what
  // the next call offers.
  EXPECT_EQ(boot_services()->LocateHandle(ByProtocol, &asked, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EFI_HANDLE handles[2] = {};
  EXPECT_EQ(boot_services()->LocateHandle(ByProtocol, &asked, nullptr, &size, handles), EFI_SUCCESS);
  EXPECT_EQ(handles[0], first);
  EXPECT_EQ(handles[1], second);
  EFI_GUID other = fake_guid(0x22222222, 1, 2, {3});
  EXPECT_EQ(boot_services()->LocateHandle(ByProtocol, &other, nullptr, &size, handles), EFI_NOT_FOUND);
}

TEST_F(FakeFirmware, LocateDevicePathTakesTheLongestPrefixAndAdvances) {
  const EFI_GUID guid = fake_guid(0x33333333, 1, 2, {3});
  EFI_HANDLE short_one = fake_install_protocol(nullptr, guid, nullptr);
  fake_install_protocol(short_one, fake_device_path_guid, fake_device_path({{1, 1, {0xAA}}}));
  EFI_HANDLE long_one = fake_install_protocol(nullptr, guid, nullptr);
  fake_install_protocol(long_one, fake_device_path_guid, fake_device_path({{1, 1, {0xAA}}, {4, 3, {0xBB}}}));
  EFI_DEVICE_PATH_PROTOCOL *path = fake_device_path({{1, 1, {0xAA}}, {4, 3, {0xBB}}, {4, 4, {0xCC}}});
  // The call advances the pointer it is given, so a separate cursor keeps the start of the path
  // for measuring the distance.
  EFI_DEVICE_PATH_PROTOCOL *cursor = path;
  EFI_HANDLE device = nullptr;
  EFI_GUID asked = guid;
  ASSERT_EQ(boot_services()->LocateDevicePath(&asked, &cursor, &device), EFI_SUCCESS);
  EXPECT_EQ(device, long_one);
  // Each node is a 4-byte header plus 1 data byte, so the two matched nodes take 10 bytes and the
  // cursor rests on the third, unmatched node.
  EXPECT_EQ(reinterpret_cast<uint8_t *>(cursor) - reinterpret_cast<uint8_t *>(path), 10);
  EFI_DEVICE_PATH_PROTOCOL *unrelated = fake_device_path({{2, 1, {0xAA}}});
  EXPECT_EQ(boot_services()->LocateDevicePath(&asked, &unrelated, &device), EFI_NOT_FOUND);
}

TEST_F(FakeFirmware, GetVariableReportsSizesAndAttributes) {
  fake_set_variable(u"SecureBoot", fake_global_variable_guid, 6, {1, 2});
  EFI_GUID guid = fake_global_variable_guid;
  CHAR16 name[] = {'S', 'e', 'c', 'u', 'r', 'e', 'B', 'o', 'o', 't', 0};
  uint8_t data[2] = {};
  // One byte is too little for the two stored, so the first call fails but raises the size to 2,
  // which lets the same call succeed when repeated.
  UINTN size = 1;
  UINT32 attributes = 0;
  EXPECT_EQ(system_table_ptr->RuntimeServices->GetVariable(name, &guid, &attributes, &size, data),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(system_table_ptr->RuntimeServices->GetVariable(name, &guid, &attributes, &size, data), EFI_SUCCESS);
  EXPECT_EQ(attributes, 6u);
  EXPECT_EQ(data[1], 2);
  CHAR16 missing[] = {'X', 0};
  EXPECT_EQ(system_table_ptr->RuntimeServices->GetVariable(missing, &guid, nullptr, &size, data), EFI_NOT_FOUND);
}

TEST_F(FakeFirmware, ExitBootServicesWantsTheCurrentKeyAndEveryLaterBootServiceIsAFault) {
  fake_loaded_image image = fake_install_loaded_image(u"");
  // The allocation below changes the map key, so this copy is out of date by the time it is used.
  // The refused exit leaves boot services running, and the retry reads the key afresh.
  const UINTN stale = fake_firmware().map_key;
  void *block = nullptr;
  ASSERT_EQ(boot_services()->AllocatePool(EfiLoaderData, 8, &block), EFI_SUCCESS);
  EXPECT_EQ(boot_services()->ExitBootServices(image.handle, stale), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(fake_firmware().boot_services_exited);
  EXPECT_EQ(boot_services()->ExitBootServices(image.handle, fake_firmware().map_key), EFI_SUCCESS);
  EXPECT_TRUE(fake_firmware().boot_services_exited);
  // Runtime services stay usable after the exit, so this call must not count as a fault, unlike
  // the FreePool that follows.
  EXPECT_EQ(system_table_ptr->RuntimeServices->SetVirtualAddressMap(0, 40, 1, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(fake_firmware().faults.empty());
  boot_services()->FreePool(block);
  ASSERT_EQ(fake_firmware().faults.size(), 1u);
  EXPECT_EQ(fake_firmware().faults[0], "FreePool after ExitBootServices");
  fake_firmware().faults.clear();
}
