// The record lives in pool memory that the kernel inherits with the
// configuration table; the entry's two words go in before the table is
// installed, the exit's two only after boot services are gone.
#include "stub/processor_state.h"

#include "stub/firmware.h"
#include "stub/log.h"
#include "stub/processor_registers.h"

static_assert(sizeof(processor_state_record) == 16, "the kernel reads four words");

static const uint32_t control_mmu_enable = 1; // M, in SCTLR and HSCTLR alike
static const uint32_t vmsa_field = 0xf;       // ID_MMFR0 bits 3:0
static const int32_t first_long_descriptor_vmsa = 5;

static bool in_hyp_mode(uint32_t cpsr) { return (cpsr & psr_mode_field) == psr_mode_hyp; }

// The control register of the mode the image runs in; HSCTLR cannot be
// read below HYP.
static uint32_t read_control_register(uint32_t cpsr) {
  return in_hyp_mode(cpsr) ? read_hsctlr() : read_sctlr();
}

// VMSA is a signed field: a value with bit 3 set is no later architecture
// version, and so no long-descriptor format.
static bool has_long_descriptors(uint32_t id_mmfr0) {
  const int32_t vmsa = static_cast<int32_t>((id_mmfr0 & vmsa_field) ^ 8) - 8;
  return vmsa >= first_long_descriptor_vmsa;
}

static EFI_GUID *processor_state_guid() { return reinterpret_cast<EFI_GUID *>(processor_state_table_guid); }

// The global is cleared too, so that no failure leaves it naming freed pool.
static void free_record() {
  boot_services()->FreePool(processor_state_table);
  processor_state_table = nullptr;
}

EFI_STATUS record_processor_state_and_check_lpae() {
  const uint32_t cpsr = read_cpsr();
  const uint32_t control = read_control_register(cpsr);
  log_message("\0016Entering in %s mode with MMU %sabled\n", in_hyp_mode(cpsr) ? "HYP" : "SVC",
              (control & control_mmu_enable) != 0 ? "en" : "dis");

  EFI_BOOT_SERVICES *services = boot_services();
  EFI_STATUS status = services->AllocatePool(EfiLoaderData, sizeof(processor_state_record),
                                             reinterpret_cast<VOID **>(&processor_state_table));
  if (EFI_ERROR(status)) {
    processor_state_table = nullptr;
    log_message("\0013ERROR: allocate_pool() failed\n");
    return status;
  }
  processor_state_table->cpsr_at_entry = cpsr;
  processor_state_table->sctlr_at_entry = control;

  status = services->InstallConfigurationTable(processor_state_guid(), processor_state_table);
  if (EFI_ERROR(status)) {
    log_message("\0013ERROR: install_configuration_table() failed\n");
    free_record();
    return status;
  }

  if (!has_long_descriptors(read_id_mmfr0())) {
    log_message("\0013ERROR: This LPAE kernel is not supported by your CPU\n");
    // A table the firmware could not take away still names the record:
    // better it stays allocated than point into freed pool.
    if (!EFI_ERROR(services->InstallConfigurationTable(processor_state_guid(), nullptr)))
      free_record();
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

void record_processor_state_after_exit() {
  const uint32_t cpsr = read_cpsr();
  processor_state_table->cpsr_after_exit = cpsr;
  processor_state_table->sctlr_after_exit = read_control_register(cpsr);
}
