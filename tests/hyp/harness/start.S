// Entry, mode changes, the register-exact call wrapper and the vector tables
// of the HYP stub's harness. QEMU's loader enters it in HYP mode; it runs
// at its link address (harness.ld). The C++ part (harness.cpp) decides what
// to call and checks the outcome.
	.syntax unified
	.arm
	.arch armv7-a
	.arch_extension virt

#define MODE_MASK	0x1F
#define MODE_USR	0x10
#define MODE_SVC	0x13
#define FLAGS_MASK	0xF8000000	// N Z C V Q

// struct regs (harness.h): r0-r12, sp, lr, cpsr, cpsr_before
#define REGS_SP		52
#define REGS_CPSR	60
#define REGS_CPSR_BEFORE 64

// struct hvc_record (harness.h)
#define REC_COUNT	0
#define REC_HVBAR	4
#define REC_HSR		8
#define REC_ELR		12
#define REC_SPSR	16
#define REC_R0		20
#define REC_R1		24

	.section .text.start, "ax"
	.globl _start
_start:
	ldr	r4, =bss_start		// QEMU gives zeroed RAM, but do not rely on it
	ldr	r5, =bss_end
	mov	r6, #0
1:	cmp	r4, r5
	strlo	r6, [r4], #4
	blo	1b
	ldr	sp, =main_stack_top
	bl	harness_main		// r0-r2 as the loader set them; never returns
	b	.

// Goes on in SVC mode on the caller's stack, with IRQ, FIQ and asynchronous
// aborts masked, the way the boot entry leaves HYP mode. HYP keeps a stack of
// its own for the recording vectors.
	.text
	.globl enter_svc_mode
	.type enter_svc_mode, %function
enter_svc_mode:
	mrs	r0, cpsr
	bic	r0, r0, #MODE_MASK
	orr	r0, r0, #0xD3		// SVC, I, F
	orr	r0, r0, #0x100		// A
	msr	spsr_cxsf, r0
	msr	elr_hyp, lr
	msr	sp_svc, sp
	ldr	sp, =hyp_exception_stack_top
	eret
	.size enter_svc_mode, . - enter_svc_mode

// void call_with_regs(const regs *in, regs *out, uint32_t fn, uint32_t mode)
// Loads r0-r12, sp and the flags from *in, calls fn with lr = call_return_point
// and stores r0-r12, sp, lr and the CPSR it returns with into *out, together
// with the CPSR it was called with. mode 0 calls in the current mode; from
// SVC mode, MODE_USR or 0x1F (SYS) call in that mode, and the wrapper comes
// back to SVC mode afterwards (from USR through the SVC gate).
	.globl call_with_regs
	.type call_with_regs, %function
call_with_regs:
	push	{r4-r11, lr}
	ldr	r12, =call_state
	str	sp, [r12]
	str	r1, [r12, #4]
	str	r2, [r12, #8]
	str	r3, [r12, #12]
	teq	r3, #0
	beq	1f
	mrs	r4, cpsr
	bic	r4, r4, #MODE_MASK
	orr	r4, r4, r3
	msr	cpsr_c, r4
1:	ldr	r4, [r0, #REGS_CPSR]
	and	r4, r4, #FLAGS_MASK
	mrs	r5, cpsr
	bic	r5, r5, #FLAGS_MASK
	orr	r5, r5, r4
	msr	cpsr_f, r5
	mrs	r5, cpsr
	str	r5, [r1, #REGS_CPSR_BEFORE]
	ldr	lr, [r12, #8]
	ldmia	r0, {r0-r12, sp}
	blx	lr
	.globl call_return_point
call_return_point:
	mcr	p15, 0, r0, c13, c0, 2	// TPIDRURW: r0, while r0 is the base
	ldr	r0, =call_state
	ldr	r0, [r0, #4]
	stmia	r0, {r0-r12, sp, lr}
	mrs	r1, cpsr
	str	r1, [r0, #REGS_CPSR]
	mrc	p15, 0, r1, c13, c0, 2
	str	r1, [r0]
	ldr	r0, =call_state
	ldr	r3, [r0, #12]
	teq	r3, #0
	beq	call_done
	teq	r3, #MODE_USR
	beq	2f
	mrs	r4, cpsr
	bic	r4, r4, #MODE_MASK
	orr	r4, r4, #MODE_SVC
	msr	cpsr_c, r4
	b	call_done
2:	svc	#1			// the gate resumes at call_done in SVC mode
	.globl user_gate_return
user_gate_return:
	b	.
call_done:
	ldr	r0, =call_state
	ldr	sp, [r0]
	pop	{r4-r11, pc}
	.size call_with_regs, . - call_with_regs

// The SVC vector: the wrapper's way back from USR mode, and nothing else.
svc_gate:
	ldr	sp, =user_gate_return
	cmp	lr, sp
	bne	pl1_at_08
	b	call_done

// HVC from SVC mode: r0 = call number, r1 = argument.
	.globl raw_hvc
	.type raw_hvc, %function
raw_hvc:
	hvc	#0
	.globl raw_hvc_return
raw_hvc_return:
	mov	pc, lr
	.size raw_hvc, . - raw_hvc

// The hand-over pattern: point HVBAR at exit_vectors through the stub's call
// 0 (r0 = the stub's hvc_set_vector_base), then HVC into them.
	.globl reenter_hyp
	.type reenter_hyp, %function
reenter_hyp:
	mov	r2, r0
	ldr	r0, =exit_vectors
	blx	r2
	hvc	#0
	b	.
	.size reenter_hyp, . - reenter_hyp

// HYP trap entry of the recording tables: note what the stub is about to see,
// then go on in the stub's hyp_trap_handler with every register as it was.
record_hvc:
	push	{r0-r3}
	ldr	r2, =hvc_record
	ldr	r3, [r2, #REC_COUNT]
	add	r3, r3, #1
	str	r3, [r2, #REC_COUNT]
	mrc	p15, 4, r3, c12, c0, 0	// HVBAR
	str	r3, [r2, #REC_HVBAR]
	mrc	p15, 4, r3, c5, c2, 0	// HSR
	str	r3, [r2, #REC_HSR]
	mrs	r3, elr_hyp
	str	r3, [r2, #REC_ELR]
	mrs	r3, spsr
	str	r3, [r2, #REC_SPSR]
	str	r0, [r2, #REC_R0]
	str	r1, [r2, #REC_R1]
	pop	{r0-r3}
	ldr	pc, record_chain
	.globl record_chain
record_chain:
	.word	0			// the stub's hyp_trap_handler, set by harness.cpp

exit_in_hyp:
	ldr	sp, =hyp_exception_stack_top
	mrs	r0, spsr
	mrs	r1, elr_hyp
	bl	harness_entered_hyp_again
	b	.

// Unexpected exceptions: report which entry, then fail.
	.irp off, 00, 04, 08, 0C, 10, 14, 18, 1C
hyp_at_\off:
	mov	r0, #0x\off
	b	hyp_unexpected
	.endr
	.irp off, 00, 04, 08, 0C, 10, 14, 18, 1C
pl1_at_\off:
	mov	r0, #0x\off
	b	pl1_unexpected
	.endr

hyp_unexpected:
	ldr	sp, =emergency_stack_top
	mrs	r1, elr_hyp
	mrc	p15, 4, r2, c5, c2, 0	// HSR
	mrc	p15, 4, r3, c12, c0, 0	// HVBAR
	orr	r0, r0, #0x100
	bl	harness_unexpected_exception
	b	.

pl1_unexpected:
	ldr	sp, =emergency_stack_top
	mov	r1, lr
	mrc	p15, 0, r2, c5, c0, 0	// DFSR
	mrc	p15, 0, r3, c6, c0, 0	// DFAR
	bl	harness_unexpected_exception
	b	.
	.ltorg

	.section .text.vectors, "ax"
	.balign 32
	.globl hyp_catch_vectors
hyp_catch_vectors:
	.irp off, 00, 04, 08, 0C, 10, 14, 18, 1C
	b	hyp_at_\off
	.endr

	.globl pl1_catch_vectors
pl1_catch_vectors:
	b	pl1_at_00
	b	pl1_at_04
	b	svc_gate
	b	pl1_at_0C
	b	pl1_at_10
	b	pl1_at_14
	b	pl1_at_18
	b	pl1_at_1C

	.globl record_vectors_a
record_vectors_a:
	.irp off, 00, 04, 08, 0C, 10
	b	hyp_at_\off
	.endr
	b	record_hvc
	b	hyp_at_18
	b	hyp_at_1C

	.globl record_vectors_b
record_vectors_b:
	.irp off, 00, 04, 08, 0C, 10
	b	hyp_at_\off
	.endr
	b	record_hvc
	b	hyp_at_18
	b	hyp_at_1C

	.globl exit_vectors
exit_vectors:
	.irp off, 00, 04, 08, 0C, 10
	b	hyp_at_\off
	.endr
	b	exit_in_hyp
	b	hyp_at_18
	b	hyp_at_1C

	.bss
	.balign 8
call_state:
	.space	16
	.globl hvc_record
hvc_record:
	.space	28
	.balign 8
	.space	0x4000
main_stack_top:
	.space	0x1000
hyp_exception_stack_top:
	.space	0x800
emergency_stack_top:
