// Host stand-ins for the register reads of stub/processor_registers.S.
#include "stub/processor_registers.h"
#include "stub/processor_registers_host.h"

host_processor_registers host_registers;

void host_reset_processor_registers() {
  // Also sets both read counters back to zero.
  host_registers = {};
  host_registers.cpsr = 0x600001d3; // SVC, IRQ, FIQ and aborts masked
  host_registers.sctlr = 0x00c5187d;
  host_registers.hsctlr = 0x30c50838;
  // The low four bits are 5, the smallest value has_long_descriptors accepts.
  host_registers.id_mmfr0 = 0x10201105;
}

extern "C" {
uint32_t read_cpsr() {
  ++host_registers.reads;
  return host_registers.cpsr;
}

uint32_t read_sctlr() {
  ++host_registers.reads;
  return host_registers.sctlr;
}

uint32_t read_hsctlr() {
  ++host_registers.reads;
  // After a reset the mode bits are 0x13, not 0x1a, so a read here is counted as misplaced but
  // still answered.
  if ((host_registers.cpsr & psr_mode_field) != psr_mode_hyp)
    ++host_registers.hsctlr_reads_outside_hyp;
  return host_registers.hsctlr;
}

uint32_t read_id_mmfr0() {
  ++host_registers.reads;
  return host_registers.id_mmfr0;
}
}
