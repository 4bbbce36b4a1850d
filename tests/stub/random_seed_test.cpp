// The random seed table: 32 fresh bytes from the firmware's RNG, up to 512
// bytes of an earlier table behind them, and no seed byte released
// without being zeroed first.
#include "stub/config_table.h"
#include "stub/globals.h"
#include "stub/random_seed.h"
#include "tests/stub/fake_rng_tcg2.h"
#include "tests/stub/stub_test.h"

#include <cstring>

namespace {

const EFI_GUID seed_guid =
    fake_guid(0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b});
const EFI_GUID raw_algorithm = EFI_RNG_ALGORITHM_RAW;

const std::string allocation_warning = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
const std::string rng_warning = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\r\n";
const std::string retaining_line = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

// A fresh firmware with an RNG and the release spy.
void fresh_firmware() {
  fake_firmware_reset();
  fake_install_rng();
  fake_spy_on_releases();
}

class RandomSeed : public StubTest {
protected:
  void SetUp() override {
    StubTest::SetUp();
    fresh_firmware();
  }
};

uint32_t le32(const uint8_t *bytes) {
  uint32_t value;
  std::memcpy(&value, bytes, 4);
  return value;
}

std::vector<uint8_t> pattern(uint32_t count) {
  std::vector<uint8_t> bytes(count);
  for (uint32_t i = 0; i < count; ++i)
    bytes[i] = static_cast<uint8_t>(0x80 + i * 7);
  return bytes;
}

// An earlier loader's table in pool memory: its size field and `size`
// bytes; the firmware's calls are forgotten.
uint8_t *earlier_table(uint32_t size) {
  uint8_t *table = nullptr;
  EXPECT_EQ(fake_firmware().boot_services->AllocatePool(EfiACPIReclaimMemory, 4 + size,
                                                        reinterpret_cast<VOID **>(&table)),
            EFI_SUCCESS);
  std::memcpy(table, &size, 4);
  const std::vector<uint8_t> bytes = pattern(size);
  std::copy(bytes.begin(), bytes.end(), table + 4);
  fake_add_config_table(seed_guid, table);
  fake_firmware().calls.clear();
  return table;
}

// A table that claims more than it holds: its size field alone, ending at
// an inaccessible page.
uint8_t *oversized_earlier_table(uint32_t size) {
  std::vector<uint8_t> field(4);
  std::memcpy(field.data(), &size, 4);
  uint8_t *table = fake_low_guarded_copy(field);
  fake_add_config_table(seed_guid, table);
  return table;
}

const fake_pool_block *block_at(const void *address) {
  for (const fake_pool_block &block : fake_firmware().pool_blocks)
    if (block.address == reinterpret_cast<uintptr_t>(address))
      return &block;
  return nullptr;
}

size_t seed_table_entries() {
  size_t count = 0;
  const EFI_SYSTEM_TABLE *system = fake_firmware().system_table;
  for (UINTN i = 0; i < system->NumberOfTableEntries; ++i)
    if (std::memcmp(&system->ConfigurationTable[i].VendorGuid, &seed_guid, sizeof seed_guid) == 0)
      ++count;
  return count;
}

bool all_zero(const std::vector<uint8_t> &bytes) {
  for (uint8_t byte : bytes)
    if (byte != 0)
      return false;
  return true;
}

// The new table installed with these fresh and carried bytes.
void expect_installed(const std::vector<uint8_t> &fresh, const std::vector<uint8_t> &carried) {
  const uint8_t *table = static_cast<const uint8_t *>(lookup_config_table(seed_guid));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(seed_table_entries(), 1u);
  const fake_pool_block *block = block_at(table);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(block->live);
  EXPECT_EQ(block->type, EfiACPIReclaimMemory);
  EXPECT_EQ(block->size, 36u + carried.size());
  EXPECT_EQ(le32(table), 32u + carried.size());
  EXPECT_EQ(std::vector<uint8_t>(table + 4, table + 36), fresh);
  EXPECT_EQ(std::vector<uint8_t>(table + 36, table + 36 + carried.size()), carried);
}

// The failure path after the allocation: the new table zeroed and
// released, the earlier one (if any) untouched and still in force.
void expect_new_table_scrubbed(const uint8_t *earlier, uint32_t earlier_size, uint32_t carried) {
  const std::vector<fake_released_block> &released = fake_released_blocks();
  ASSERT_EQ(released.size(), 1u);
  const std::vector<fake_call> allocations = fake_calls_of(fake_service::AllocatePool);
  ASSERT_EQ(allocations.size(), 1u);
  EXPECT_EQ(released[0].address, allocations[0].result);
  EXPECT_EQ(released[0].bytes.size(), 36u + carried);
  EXPECT_TRUE(all_zero(released[0].bytes));
  EXPECT_EQ(lookup_config_table(seed_guid), earlier);
  if (earlier != nullptr) {
    EXPECT_EQ(le32(earlier), earlier_size);
    EXPECT_EQ(std::vector<uint8_t>(earlier + 4, earlier + 4 + earlier_size), pattern(earlier_size));
    EXPECT_TRUE(block_at(earlier)->live);
  }
  EXPECT_EQ(fake_live_pool_blocks().size(), earlier != nullptr ? 1u : 0u);
}

} // namespace

TEST_F(RandomSeed, WithoutAnEarlierTableA36ByteTableOfType9) {
  EXPECT_EQ(install_random_seed_table(), EFI_SUCCESS);
  const std::vector<fake_rng_call> &calls = fake_rng().calls;
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].default_algorithm);
  EXPECT_EQ(std::memcmp(&calls[0].algorithm, &raw_algorithm, sizeof raw_algorithm), 0);
  EXPECT_EQ(calls[0].length, 32u);
  expect_installed(calls[0].bytes, {});
  EXPECT_EQ(calls[0].buffer, static_cast<uint8_t *>(lookup_config_table(seed_guid)) + 4);
  const std::vector<fake_call> installs = fake_calls_of(fake_service::InstallConfigurationTable);
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(fake_console_text(), "");
  EXPECT_TRUE(fake_released_blocks().empty());
}

TEST_F(RandomSeed, AnEarlierTableOfUpTo512BytesIsCarriedOverThenZeroedAndReleased) {
  for (uint32_t size : {1u, 31u, 32u, 511u, 512u}) {
    SCOPED_TRACE(size);
    fresh_firmware();
    uint8_t *earlier = earlier_table(size);
    EXPECT_EQ(install_random_seed_table(), EFI_SUCCESS);
    expect_installed(fake_rng().calls.at(0).bytes, pattern(size));
    const std::vector<fake_released_block> &released = fake_released_blocks();
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].address, reinterpret_cast<uintptr_t>(earlier));
    ASSERT_EQ(released[0].bytes.size(), 4u + size);
    EXPECT_TRUE(all_zero(std::vector<uint8_t>(released[0].bytes.begin() + 4, released[0].bytes.end())));
    EXPECT_FALSE(block_at(earlier)->live);
    EXPECT_EQ(fake_live_pool_blocks().size(), 1u);
    EXPECT_EQ(fake_console_text(), "");
  }
}

// An empty earlier table has nothing to carry; a larger one than 512 bytes
// is not read beyond its size field (the guard page behind it would
// fault). Either stays allocated, no longer named by the configuration
// table.
TEST_F(RandomSeed, AnEarlierTableOfSize0OrAbove512IsReplacedButNotTouched) {
  for (uint32_t size : {0u, 513u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(size);
    fresh_firmware();
    uint8_t *earlier = size == 0 ? earlier_table(0) : oversized_earlier_table(size);
    EXPECT_EQ(install_random_seed_table(), EFI_SUCCESS);
    expect_installed(fake_rng().calls.at(0).bytes, {});
    EXPECT_NE(lookup_config_table(seed_guid), earlier);
    EXPECT_EQ(le32(earlier), size);
    EXPECT_TRUE(fake_released_blocks().empty());
    EXPECT_EQ(fake_console_text(), "");
  }
}

TEST_F(RandomSeed, TheRawAlgorithmRefusedAsUnsupportedFallsBackToTheDefault) {
  earlier_table(8);
  fake_rng().answers = {EFI_UNSUPPORTED};
  EXPECT_EQ(install_random_seed_table(), EFI_SUCCESS);
  const std::vector<fake_rng_call> &calls = fake_rng().calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].default_algorithm);
  EXPECT_EQ(std::memcmp(&calls[0].algorithm, &raw_algorithm, sizeof raw_algorithm), 0);
  EXPECT_TRUE(calls[1].default_algorithm);
  EXPECT_EQ(calls[1].length, 32u);
  EXPECT_EQ(calls[1].buffer, calls[0].buffer);
  expect_installed(calls[1].bytes, pattern(8));
  EXPECT_EQ(fake_console_text(), "");
}

// Every GetRNG outcome that counts as a failure: the warning, the new table
// zeroed and released, the earlier one kept; no call beyond the one that
// counts.
TEST_F(RandomSeed, AFailedGetRngTakesTheWarningPath) {
  struct row {
    std::deque<EFI_STATUS> answers;
    size_t calls;
    EFI_STATUS status;
  };
  const row rows[] = {
      {{EFI_DEVICE_ERROR}, 1, EFI_DEVICE_ERROR},
      {{EFI_NOT_READY}, 1, EFI_NOT_READY},
      {{EFI_INVALID_PARAMETER}, 1, EFI_INVALID_PARAMETER},
      {{EFI_UNSUPPORTED, EFI_DEVICE_ERROR}, 2, EFI_DEVICE_ERROR},
      {{EFI_UNSUPPORTED, EFI_UNSUPPORTED}, 2, EFI_UNSUPPORTED},
  };
  for (const row &r : rows) {
    for (bool with_earlier : {false, true}) {
      SCOPED_TRACE(testing::Message() << std::hex << r.answers.back() << " earlier " << with_earlier);
      fresh_firmware();
      uint8_t *earlier = with_earlier ? earlier_table(16) : nullptr;
      fake_rng().answers = r.answers;
      EXPECT_EQ(install_random_seed_table(), r.status);
      EXPECT_EQ(fake_rng().calls.size(), r.calls);
      EXPECT_EQ(fake_count_calls(fake_service::InstallConfigurationTable), 0u);
      expect_new_table_scrubbed(earlier, 16, with_earlier ? 16 : 0);
      EXPECT_EQ(fake_console_text(), rng_warning + (with_earlier ? retaining_line : ""));
    }
  }
}

TEST_F(RandomSeed, AFailedInstallationScrubsTheNewTableAndKeepsTheEarlierOne) {
  for (uint32_t earlier_size : {0u, 16u, 512u}) {
    SCOPED_TRACE(earlier_size);
    fresh_firmware();
    uint8_t *earlier = earlier_table(earlier_size);
    fake_fail_call(fake_service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(install_random_seed_table(), EFI_OUT_OF_RESOURCES);
    expect_new_table_scrubbed(earlier, earlier_size, earlier_size);
    EXPECT_EQ(fake_console_text(), rng_warning + retaining_line);
  }
}

TEST_F(RandomSeed, AFailedAllocationWarnsAndKeepsTheEarlierTable) {
  for (bool with_earlier : {false, true}) {
    SCOPED_TRACE(with_earlier);
    fresh_firmware();
    uint8_t *earlier = with_earlier ? earlier_table(512) : nullptr;
    fake_fail_call(fake_service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(install_random_seed_table(), EFI_OUT_OF_RESOURCES);
    const std::vector<fake_call> allocations = fake_calls_of(fake_service::AllocatePool);
    ASSERT_EQ(allocations.size(), 1u);
    EXPECT_EQ(allocations[0].arguments[0], EfiACPIReclaimMemory);
    EXPECT_EQ(allocations[0].arguments[1], with_earlier ? 548u : 36u);
    EXPECT_TRUE(fake_rng().calls.empty());
    EXPECT_EQ(lookup_config_table(seed_guid), earlier);
    EXPECT_TRUE(fake_released_blocks().empty());
    EXPECT_EQ(fake_console_text(), allocation_warning + (with_earlier ? retaining_line : ""));
  }
}

// The retaining line, shown whenever an earlier table exists, whatever its
// size, has no line end: the next line shown continues it.
TEST_F(RandomSeed, TheRetainingLineLeavesTheConsoleLineOpen) {
  oversized_earlier_table(1000);
  fake_rng().answers = {EFI_DEVICE_ERROR};
  EXPECT_EQ(install_random_seed_table(), EFI_DEVICE_ERROR);
  EXPECT_EQ(fake_console_text(), rng_warning + retaining_line);
  EXPECT_EQ(fake_console_units().back(), u'y');
}

TEST_F(RandomSeed, TheWarningsAreHiddenWhenQuiet) {
  earlier_table(4);
  log_level = 4;
  fake_rng().answers = {EFI_DEVICE_ERROR};
  EXPECT_EQ(install_random_seed_table(), EFI_DEVICE_ERROR);
  EXPECT_EQ(fake_console_text(), "");
}

TEST_F(RandomSeed, WithoutAnRngNothingIsPrintedOrInstalled) {
  for (bool with_earlier : {false, true}) {
    SCOPED_TRACE(with_earlier);
    fake_firmware_reset();
    fake_spy_on_releases();
    uint8_t *earlier = with_earlier ? earlier_table(16) : nullptr;
    EXPECT_EQ(install_random_seed_table(), EFI_NOT_FOUND);
    ASSERT_EQ(fake_firmware().calls.size(), 1u);
    EXPECT_EQ(fake_firmware().calls[0].service, fake_service::LocateProtocol);
    EXPECT_EQ(fake_firmware().calls[0].arguments[0], 0x3152bca5u);
    EXPECT_EQ(lookup_config_table(seed_guid), earlier);
    if (earlier != nullptr) {
      EXPECT_EQ(std::vector<uint8_t>(earlier + 4, earlier + 20), pattern(16));
    }
    EXPECT_EQ(fake_console_text(), "");
  }
}

// Each firmware call failing in turn, with and without an earlier table:
// either the new table is installed, or the failed call's status comes
// back with nothing of the new table left and the earlier one in force;
// every released block that held seed bytes was zeroed.
TEST_F(RandomSeed, EachFailingCallLeavesANewTableOrTheOldState) {
  for (bool with_earlier : {false, true}) {
    uint8_t *earlier = nullptr;
    const uint32_t runs = fake_failure_sweep(
        EFI_DEVICE_ERROR,
        [&] {
          fresh_firmware();
          earlier = with_earlier ? earlier_table(64) : nullptr;
        },
        [&](uint32_t nth) {
          SCOPED_TRACE(testing::Message() << "call " << nth << " earlier " << with_earlier);
          const EFI_STATUS status = install_random_seed_table();
          const fake_call *injected = fake_injected_call();
          for (const fake_released_block &block : fake_released_blocks()) {
            const size_t from = block.address == reinterpret_cast<uintptr_t>(earlier) ? 4 : 0;
            EXPECT_TRUE(all_zero(std::vector<uint8_t>(block.bytes.begin() + from, block.bytes.end())));
          }
          if (status == EFI_SUCCESS) {
            // The last run fails nothing; a release that fails changes nothing.
            if (injected != nullptr) {
              EXPECT_EQ(injected->service, fake_service::FreePool);
            }
            expect_installed(fake_rng().calls.at(0).bytes, with_earlier ? pattern(64) : std::vector<uint8_t>{});
            return;
          }
          ASSERT_NE(injected, nullptr);
          EXPECT_EQ(status, EFI_DEVICE_ERROR);
          EXPECT_EQ(lookup_config_table(seed_guid), earlier);
          if (earlier != nullptr) {
            EXPECT_EQ(std::vector<uint8_t>(earlier + 4, earlier + 68), pattern(64));
          }
          const std::string tail = earlier != nullptr ? retaining_line : "";
          switch (injected->service) {
          case fake_service::LocateProtocol:
            EXPECT_EQ(fake_console_text(), "");
            EXPECT_EQ(fake_live_pool_blocks().size(), earlier != nullptr ? 1u : 0u);
            break;
          case fake_service::AllocatePool:
            EXPECT_EQ(fake_console_text(), allocation_warning + tail);
            break;
          case fake_service::InstallConfigurationTable:
            EXPECT_EQ(fake_console_text(), rng_warning + tail);
            expect_new_table_scrubbed(earlier, 64, earlier != nullptr ? 64 : 0);
            break;
          default:
            ADD_FAILURE() << fake_service_name(injected->service);
          }
        });
    // LocateProtocol, AllocatePool, InstallConfigurationTable, and FreePool
    // of the earlier table when there is one.
    EXPECT_EQ(runs, with_earlier ? 4u : 3u);
  }
}
