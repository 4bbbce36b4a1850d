// Host-only: the register values the host build's register reads answer
// (stub/processor_registers_host.cpp), set by the tests.
#ifndef KELVO_STUB_PROCESSOR_REGISTERS_HOST_H
#define KELVO_STUB_PROCESSOR_REGISTERS_HOST_H

#include <stdint.h>

struct host_processor_registers {
  uint32_t cpsr;
  uint32_t sctlr;
  uint32_t hsctlr;
  uint32_t id_mmfr0;
  // Reads of HSCTLR while the CPSR's mode is not HYP: undefined on the
  // processor, so a test expects none.
  uint32_t hsctlr_reads_outside_hyp;
  uint32_t reads; // of any register
};

extern host_processor_registers host_registers;

// SVC mode, MMU on, a VMSA with the long-descriptor format; no reads yet.
void host_reset_processor_registers();

#endif
