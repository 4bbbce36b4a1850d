// Shared between the harness's assembly (start.S) and its checks.
#ifndef KELVO_TESTS_HYP_HARNESS_H
#define KELVO_TESTS_HYP_HARNESS_H

#include <stdint.h>

// Register file around one call; the layout is fixed by start.S.
struct regs {
  uint32_t r[13];
  uint32_t sp;
  uint32_t lr;
  uint32_t cpsr;
  uint32_t cpsr_before;
};

// What the recording HYP vectors saw at their last HVC; layout fixed by start.S.
struct hvc_record {
  uint32_t count;
  uint32_t hvbar;
  uint32_t hsr;
  uint32_t elr;
  uint32_t spsr;
  uint32_t r0;
  uint32_t r1;
};

extern "C" {
void call_with_regs(const regs *in, regs *out, uint32_t fn, uint32_t mode);
void enter_svc_mode();
[[noreturn]] void reenter_hyp(uint32_t set_vector_base_fn);
void raw_hvc();

extern hvc_record hvc_record;
extern uint32_t record_chain;
extern const uint32_t call_return_point[];
extern const uint32_t raw_hvc_return[];
extern const uint32_t hyp_catch_vectors[];
extern const uint32_t pl1_catch_vectors[];
extern const uint32_t record_vectors_a[];
extern const uint32_t record_vectors_b[];
extern const uint32_t exit_vectors[];

// The stub under test (boot/hyp_stub.S) and the bounds of its section.
void hyp_mode_prepare();
void hvc_set_vector_base();
void hyp_trap_handler();
extern const uint32_t hyp_vector_table[];
extern const uint32_t hyp_section_start[];
extern const uint32_t hyp_section_end[];

// Called from start.S.
[[noreturn]] void harness_main(uint32_t r0, uint32_t r1, uint32_t r2);
[[noreturn]] void harness_entered_hyp_again(uint32_t spsr, uint32_t elr);
[[noreturn]] void harness_unexpected_exception(uint32_t what, uint32_t return_address,
                                               uint32_t syndrome, uint32_t extra);
}

#endif
