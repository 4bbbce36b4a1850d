// The processor-state record: the mode line, the record installed as a
// configuration table, the long-descriptor check, the failure paths that
// leave nothing behind, and the words written after the exit.
#include "stub/globals.h"
#include "stub/processor_registers.h"
#include "stub/processor_registers_host.h"
#include "stub/processor_state.h"
#include "tests/stub/stub_test.h"

#include <cstdio>
#include <cstring>

namespace {

const EFI_GUID state_guid = fake_guid(0xef79e4aa, 0x3c3d, 0x4989, {0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2});

// The low five bits of a CPSR value hold the processor mode: 0x13 here is SVC, and 0x1a, 0x1f and
// 0x17 below are HYP, SYS and ABT. The flag bits at the top differ too, so a record that kept only
// the mode would not match.
const uint32_t cpsr_svc = 0x600001d3;
const uint32_t cpsr_hyp = 0x800001da;
const uint32_t cpsr_sys = 0x000001df;
const uint32_t cpsr_abt = 0x200001d7;
// Bit 0 of either control register is the MMU enable: 0x7d ends in a set bit, 0x78 in a clear one.
// The HSCTLR pair below differs in the same bit.
const uint32_t sctlr_on = 0x00c5187d, sctlr_off = 0x00c51878;
const uint32_t hsctlr_on = 0x30c5183d, hsctlr_off = 0x30c50838;
// The low four bits are zero, leaving room for the VMSA field that set_registers ORs in: with 5
// the register reads 0x10201105.
const uint32_t id_mmfr0_upper = 0x10201100; // the other fields of a Cortex-A15

const char *const mode_line_format = "EFI stub: Entering in %s mode with MMU %s\r\n";
const std::string lpae_error = "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n";

// Each test starts from reset host registers and ends with a check that no code under test read
// HSCTLR outside HYP mode, where real hardware does not allow the access.
class ProcessorState : public StubTest {
protected:
  void SetUp() override {
    StubTest::SetUp();
    host_reset_processor_registers();
  }
  void TearDown() override {
    // set_registers leaves this counter alone, so one check here covers the register sets a
    // looping test went through.
    EXPECT_EQ(host_registers.hsctlr_reads_outside_hyp, 0u) << "HSCTLR read below HYP";
    StubTest::TearDown();
  }
};

std::string mode_line(const char *mode, const char *mmu) {
  // The longest line these tests build, with "disabled", takes 50 characters and the terminator,
  // so nothing is cut off.
  char text[96];
  std::snprintf(text, sizeof text, mode_line_format, mode, mmu);
  return text;
}

// The default VMSA value of 5 is the lowest one that passes the long-descriptor check, so callers
// that leave it out get the accepted path.
void set_registers(uint32_t cpsr, uint32_t sctlr, uint32_t hsctlr, uint32_t vmsa = 5) {
  host_registers.cpsr = cpsr;
  host_registers.sctlr = sctlr;
  host_registers.hsctlr = hsctlr;
  host_registers.id_mmfr0 = id_mmfr0_upper | vmsa;
}

// The processor-state table as the firmware holds it, or null.
void *installed_state_table() {
  // Walks the table array directly instead of calling a service, so looking the record up adds
  // nothing to the call log that the tests compare.
  const EFI_SYSTEM_TABLE *st = fake_firmware().system_table;
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i)
    if (std::memcmp(&st->ConfigurationTable[i].VendorGuid, &state_guid, sizeof state_guid) == 0)
      return st->ConfigurationTable[i].VendorTable;
  return nullptr;
}

// Returns the calls in the order they were made. Console output is dropped because the tests check
// its text separately, and the number of OutputString calls behind a line is not part of what they
// pin down.
std::vector<fake_service> services_called() {
  std::vector<fake_service> services;
  for (const fake_call &call : fake_firmware().calls)
    if (call.service != fake_service::OutputString)
      services.push_back(call.service);
  return services;
}

// Nothing of the record stays: no table, no pool, no pointer.
void expect_nothing_left() {
  EXPECT_EQ(installed_state_table(), nullptr);
  // This counts every live block, not just the record's, so a test that uses this helper must hold
  // no pool memory of its own.
  EXPECT_TRUE(fake_live_pool_blocks().empty());
  EXPECT_EQ(processor_state_table, nullptr);
}

struct mode_row {
  const char *what;
  uint32_t cpsr, sctlr, hsctlr;
  const char *mode_name, *mmu_word;
  uint32_t control_recorded;
};

// In each row the control register that the mode does not use has the opposite MMU bit. Reading
// the wrong one therefore changes both the printed word and the recorded value: in HYP with
// HSCTLR.M clear, SCTLR would give "enabled" instead of "disabled".
const mode_row mode_rows[] = {
    {"SVC, MMU on", cpsr_svc, sctlr_on, hsctlr_off, "SVC", "enabled", sctlr_on},
    {"SVC, MMU off", cpsr_svc, sctlr_off, hsctlr_on, "SVC", "disabled", sctlr_off},
    {"HYP, HSCTLR.M clear", cpsr_hyp, sctlr_on, hsctlr_off, "HYP", "disabled", hsctlr_off},
    {"HYP, HSCTLR.M set", cpsr_hyp, sctlr_off, hsctlr_on, "HYP", "enabled", hsctlr_on},
    {"SYS names SVC", cpsr_sys, sctlr_on, hsctlr_off, "SVC", "enabled", sctlr_on},
    {"SYS, MMU off", cpsr_sys, sctlr_off, hsctlr_on, "SVC", "disabled", sctlr_off},
    {"ABT names SVC", cpsr_abt, sctlr_off, hsctlr_on, "SVC", "disabled", sctlr_off},
};

} // namespace

TEST_F(ProcessorState, ModeLineAndEntryWordsInEveryMode) {
  for (const mode_row &row : mode_rows) {
    SCOPED_TRACE(row.what);
    // The checks below expect one allocation, one live block and one console line, so nothing of
    // the previous row may remain.
    fake_firmware_reset();
    set_registers(row.cpsr, row.sctlr, row.hsctlr);
    ASSERT_EQ(record_processor_state_and_check_lpae(), EFI_SUCCESS);
    EXPECT_EQ(fake_console_text(), mode_line(row.mode_name, row.mmu_word));

    const std::vector<fake_call> pools = fake_calls_of(fake_service::AllocatePool);
    ASSERT_EQ(pools.size(), 1u);
    EXPECT_EQ(pools[0].arguments[0], static_cast<uint64_t>(EfiLoaderData));
    // Sixteen bytes are four 32-bit words: the two stored at entry and the two stored after the
    // exit.
    EXPECT_EQ(pools[0].arguments[1], 16u);
    EXPECT_EQ(services_called(),
              (std::vector<fake_service>{fake_service::AllocatePool, fake_service::InstallConfigurationTable}));

    auto *record = static_cast<processor_state_record *>(installed_state_table());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record, processor_state_table);
    // The firmware must hold the very block that was allocated, not a copy, because the words
    // written after the exit go through processor_state_table.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(record), pools[0].result);
    EXPECT_EQ(record->cpsr_at_entry, row.cpsr);
    EXPECT_EQ(record->sctlr_at_entry, row.control_recorded);
    ASSERT_EQ(fake_live_pool_blocks().size(), 1u);
    EXPECT_EQ(fake_live_pool_blocks()[0].type, static_cast<EFI_MEMORY_TYPE>(EfiLoaderData));
  }
}

TEST_F(ProcessorState, LongDescriptorFormatOnlyForVmsaFiveToSeven) {
  // Runs through all 16 values of the four-bit field, so both edges are covered: 4 and 8 are
  // refused, 5 and 7 accepted.
  for (uint32_t vmsa = 0; vmsa < 16; ++vmsa) {
    SCOPED_TRACE("VMSA " + std::to_string(vmsa));
    const bool accepted = vmsa >= 5 && vmsa <= 7;
    fake_firmware_reset();
    set_registers(cpsr_svc, sctlr_on, hsctlr_off, vmsa);
    const EFI_STATUS status = record_processor_state_and_check_lpae();
    const std::string line = mode_line("SVC", "enabled");
    if (accepted) {
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(fake_console_text(), line);
      EXPECT_NE(installed_state_table(), nullptr);
      EXPECT_EQ(fake_live_pool_blocks().size(), 1u);
      continue;
    }
    EXPECT_EQ(status, EFI_UNSUPPORTED);
    // The mode line comes out before the check, so a refused processor shows both lines.
    EXPECT_EQ(fake_console_text(), line + lpae_error);
    expect_nothing_left();
    // Installed, taken away with a null table, then freed.
    const std::vector<fake_call> installs = fake_calls_of(fake_service::InstallConfigurationTable);
    ASSERT_EQ(installs.size(), 2u);
    // For this service the fake logs the table pointer as argument 0, although the GUID is the
    // first parameter of the real call.
    EXPECT_EQ(installs[0].arguments[0], fake_calls_of(fake_service::AllocatePool)[0].result);
    EXPECT_EQ(installs[1].arguments[0], 0u);
    // The order matters: freeing before the removal would leave the configuration table pointing
    // at released memory for a while.
    EXPECT_EQ(services_called(), (std::vector<fake_service>{fake_service::AllocatePool,
                                                            fake_service::InstallConfigurationTable,
                                                            fake_service::InstallConfigurationTable,
                                                            fake_service::FreePool}));
  }
}

TEST_F(ProcessorState, RefusalLeavesTheFirmwaresOtherTables) {
  // Static storage keeps this table out of the pool, so expect_nothing_left can still demand that
  // no live block remains.
  static uint8_t other_table[8];
  const EFI_GUID other = fake_guid(0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0});
  fake_add_config_table(other, other_table);
  set_registers(cpsr_hyp, sctlr_off, hsctlr_on, 4);
  EXPECT_EQ(record_processor_state_and_check_lpae(), EFI_UNSUPPORTED);
  EXPECT_EQ(fake_console_text(), mode_line("HYP", "enabled") + lpae_error);
  expect_nothing_left();
  // A count of 1 shows that the removal drops the record's entry altogether instead of leaving one
  // with a null pointer.
  ASSERT_EQ(fake_firmware().system_table->NumberOfTableEntries, 1u);
  EXPECT_EQ(fake_firmware().system_table->ConfigurationTable[0].VendorTable, other_table);
}

struct failure_row {
  const char *what;
  fake_service service;
  // Serves twice: as the status injected into the failing call and as the status the function must
  // hand back unchanged.
  EFI_STATUS status;
  uint32_t vmsa;
  const char *error_line;
  std::vector<fake_service> services;
};

TEST_F(ProcessorState, FailedAllocationOrInstallationLeavesNothing) {
  const std::vector<fake_service> allocate_only = {fake_service::AllocatePool};
  const std::vector<fake_service> install_and_free = {
      fake_service::AllocatePool, fake_service::InstallConfigurationTable, fake_service::FreePool};
  const failure_row rows[] = {
      {"pool exhausted", fake_service::AllocatePool, EFI_OUT_OF_RESOURCES, 5,
       "EFI stub: ERROR: allocate_pool() failed\r\n", allocate_only},
      {"pool refused", fake_service::AllocatePool, EFI_INVALID_PARAMETER, 4,
       "EFI stub: ERROR: allocate_pool() failed\r\n", allocate_only},
      {"table array full", fake_service::InstallConfigurationTable, EFI_OUT_OF_RESOURCES, 5,
       "EFI stub: ERROR: install_configuration_table() failed\r\n", install_and_free},
      // The installation fails before the check: no LPAE line.
      {"table refused, VMSA 4", fake_service::InstallConfigurationTable, EFI_INVALID_PARAMETER, 4,
       "EFI stub: ERROR: install_configuration_table() failed\r\n", install_and_free},
  };
  for (const failure_row &row : rows) {
    SCOPED_TRACE(row.what);
    fake_firmware_reset();
    set_registers(cpsr_svc, sctlr_off, hsctlr_on, row.vmsa);
    // The 1 picks the first call of that service. For the installation this is the one that adds
    // the record, so no removal follows, only the release of the block.
    fake_fail_call(row.service, 1, row.status);
    EXPECT_EQ(record_processor_state_and_check_lpae(), row.status);
    EXPECT_EQ(fake_console_text(), mode_line("SVC", "disabled") + row.error_line);
    expect_nothing_left();
    EXPECT_EQ(services_called(), row.services);
    if (row.service == fake_service::InstallConfigurationTable) {
      EXPECT_EQ(fake_calls_of(fake_service::FreePool)[0].arguments[0],
                fake_calls_of(fake_service::AllocatePool)[0].result);
    }
  }
}

// A firmware that cannot take the table away again still holds the record:
// it stays allocated rather than leave the firmware a table in freed pool.
TEST_F(ProcessorState, RefusalWhoseRemovalFailsKeepsTheRecordItStillHolds) {
  // VMSA 8 lies just above the accepted range, so the record is installed first and then has to be
  // withdrawn.
  set_registers(cpsr_svc, sctlr_on, hsctlr_off, 8);
  // The second installation call is the removal with a null table. Its device error must not
  // replace the EFI_UNSUPPORTED that the caller gets.
  fake_fail_call(fake_service::InstallConfigurationTable, 2, EFI_DEVICE_ERROR);
  EXPECT_EQ(record_processor_state_and_check_lpae(), EFI_UNSUPPORTED);
  EXPECT_EQ(fake_console_text(), mode_line("SVC", "enabled") + lpae_error);
  void *table = installed_state_table();
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(fake_live_pool_blocks().size(), 1u);
  EXPECT_EQ(fake_live_pool_blocks()[0].address, reinterpret_cast<uintptr_t>(table));
  EXPECT_EQ(fake_count_calls(fake_service::FreePool), 0u);
}

TEST_F(ProcessorState, SweepOfEveryFailingCallLeavesNothing) {
  set_registers(cpsr_svc, sctlr_on, hsctlr_off, 6);
  ASSERT_EQ(record_processor_state_and_check_lpae(), EFI_SUCCESS);
  // The undisturbed run sets the number of calls to fail, console output included, since this is
  // the unfiltered log.
  const size_t clean_calls = fake_firmware().calls.size();
  const uint32_t failed = fake_failure_sweep(
      EFI_DEVICE_ERROR,
      [] {
        fake_firmware_reset();
        set_registers(cpsr_svc, sctlr_on, hsctlr_off, 6);
      },
      [](uint32_t nth) {
        SCOPED_TRACE("call " + std::to_string(nth));
        const EFI_STATUS status = record_processor_state_and_check_lpae();
        const fake_call *injected = fake_injected_call();
        // No injected call means that the sweep has gone past the last call and the run was
        // undisturbed, so success is expected there as well.
        if (injected == nullptr || injected->service == fake_service::OutputString) {
          // The console's failure changes nothing.
          EXPECT_EQ(status, EFI_SUCCESS);
          EXPECT_NE(installed_state_table(), nullptr);
        } else {
          EXPECT_EQ(status, EFI_DEVICE_ERROR);
          expect_nothing_left();
        }
      });
  // Every call of the undisturbed run must have had its turn. A smaller number would mean that
  // some failure was never tried.
  EXPECT_EQ(failed, clean_calls);
}

struct exit_row {
  const char *what;
  uint32_t cpsr, sctlr, hsctlr;
  uint32_t control_recorded;
};

TEST_F(ProcessorState, AfterExitWordsAreReadAnewWithoutTheFirmware) {
  const exit_row rows[] = {
      {"SVC, MMU on", cpsr_svc | 0x20000000, sctlr_on, hsctlr_off, sctlr_on},
      {"SVC, MMU off", cpsr_svc, sctlr_off, hsctlr_on, sctlr_off},
      {"HYP", cpsr_hyp, sctlr_on, hsctlr_off, hsctlr_off},
      {"HYP, HSCTLR.M set", cpsr_hyp, sctlr_off, hsctlr_on, hsctlr_on},
      {"SYS", cpsr_sys, sctlr_on, hsctlr_off, sctlr_on},
  };
  for (const exit_row &row : rows) {
    SCOPED_TRACE(row.what);
    fake_firmware_reset();
    // Entry is always in HYP with the MMU on, so in every row but the fourth at least one register
    // word differs afterwards and a value merely copied from entry would show up.
    set_registers(cpsr_hyp, sctlr_off, hsctlr_on);
    ASSERT_EQ(record_processor_state_and_check_lpae(), EFI_SUCCESS);
    // The map key is read only now, after the record's allocation, because ExitBootServices
    // refuses a key that no longer matches the memory map.
    ASSERT_EQ(fake_firmware().boot_services->ExitBootServices(nullptr, fake_firmware().map_key), EFI_SUCCESS);
    // Taken after the exit so that ExitBootServices itself is not counted. Boot services are gone
    // from here on, and the count must stay the same to the end of the row.
    const size_t calls_before = fake_firmware().calls.size();

    // The firmware's exit may have changed the state it leaves behind.
    set_registers(row.cpsr, row.sctlr, row.hsctlr);
    record_processor_state_after_exit();
    const processor_state_record *record = processor_state_table;
    // The later write must leave the entry words alone, even when the mode has changed: a row
    // leaving in SVC keeps the HYP values here.
    EXPECT_EQ(record->cpsr_at_entry, cpsr_hyp);
    EXPECT_EQ(record->sctlr_at_entry, hsctlr_on);
    EXPECT_EQ(record->cpsr_after_exit, row.cpsr);
    // The register is chosen by the mode after the exit, not the one at entry: leaving in SVC
    // records SCTLR although entry recorded HSCTLR.
    EXPECT_EQ(record->sctlr_after_exit, row.control_recorded);
    EXPECT_EQ(installed_state_table(), record);
    EXPECT_EQ(fake_firmware().calls.size(), calls_before);
  }
}
