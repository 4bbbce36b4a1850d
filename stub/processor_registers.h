// Reads of the processor's status and control registers, for the record of
// the state the firmware runs the image in.
#ifndef KELVO_STUB_PROCESSOR_REGISTERS_H
#define KELVO_STUB_PROCESSOR_REGISTERS_H

#include <stdint.h>

static const uint32_t psr_mode_field = 0x1f; // CPSR bits 4:0
static const uint32_t psr_mode_hyp = 0x1a;

extern "C" {
uint32_t read_cpsr();
uint32_t read_sctlr();
// Only in HYP mode: at PL1 the read is undefined.
uint32_t read_hsctlr();
uint32_t read_id_mmfr0();
}

#endif
