// The HYP-mode stub. A boot that starts in HYP mode inflates the kernel in
// SVC mode but has to enter it in HYP mode again; this stub leaves HYP in a
// neutral state and keeps one way back into it: an HVC call from SVC mode
// that sets HVBAR, so the hand-over can point HYP exceptions at its own
// vectors.
//
// Runs before there is any stack and keeps nothing in memory. Position
// independent: the vector table is found relative to the program counter.
// The image is also assembled for ARMv4 and ARMv5TE, where the assembler
// knows no ERET or ISB; those come from boot/arm_ops.h as encodings and only
// ever execute on a core that is in HYP mode, which has them. The CP15
// accesses with opc1 = 4 are plain coprocessor instructions to any assembler.
#include "boot/arm_ops.h"

	.syntax unified
	.arm
	.section .text.hyp, "ax"

// The value an unserved HVC call number gets back in r0.
	.globl hyp_call_unknown
	.set hyp_call_unknown, 0x0BADCA11

#define HVC_CALL_SET_VECTOR_BASE 0

#define SCTLR_CP15BEN	(1 << 5)
#define SCTLR_ITD_SED	((1 << 7) | (1 << 8))
#define SCTLR_WXN_UWXN	((1 << 19) | (1 << 20))
#define HDCR_HPMN_MASK	0x1F
#define ICC_HSRE_SRE	(1 << 0)
#define ICC_HSRE_ENABLE	(1 << 3)

// Puts the HYP and virtualisation registers into a neutral state and installs
// hyp_vector_table; outside HYP mode it returns at once and writes nothing.
// Needs no stack. Changes r4, in HYP mode also r7, and the condition flags.
	.globl hyp_mode_prepare
	.type hyp_mode_prepare, %function
hyp_mode_prepare:
	mrs	r4, cpsr
	and	r4, r4, #PSR_MODE_MASK
	teq	r4, #PSR_MODE_HYP
	movne	pc, lr

	adr	r7, hyp_vector_table
	mcr	p15, 4, r7, c12, c0, 0	// HVBAR

	// Nothing trapped to HYP; HYP's own translation, caches and alignment
	// checks off, its exceptions taken in A32 state, little-endian.
	mov	r4, #0
	mcr	p15, 4, r4, c1, c1, 0	// HCR
	mcr	p15, 4, r4, c1, c1, 2	// HCPTR
	mcr	p15, 4, r4, c1, c1, 3	// HSTR
	mcr	p15, 4, r4, c1, c0, 0	// HSCTLR

	// Keep only the number of performance counters left to the lower modes;
	// every debug trap and control bit goes.
	mrc	p15, 4, r7, c1, c1, 1	// HDCR
	and	r7, r7, #HDCR_HPMN_MASK
	mcr	p15, 4, r7, c1, c1, 1

	// The modes below HYP: CP15 barriers usable, IT and SETEND not disabled,
	// no write-implies-execute-never.
	mrc	p15, 0, r7, c1, c0, 0	// SCTLR
	orr	r7, r7, #SCTLR_CP15BEN
	bic	r7, r7, #SCTLR_ITD_SED
	bic	r7, r7, #SCTLR_WXN_UWXN
	mcr	p15, 0, r7, c1, c0, 0

	// Outside HYP, MIDR and MPIDR read these: let them read the real values.
	mrc	p15, 0, r7, c0, c0, 0	// MIDR
	mcr	p15, 4, r7, c0, c0, 0	// VPIDR
	mrc	p15, 0, r7, c0, c0, 5	// MPIDR
	mcr	p15, 4, r7, c0, c0, 5	// VMPIDR

	// With a GIC system-register interface, open it to the lower modes and,
	// once it is known to be in use, switch the virtual CPU interface off.
	mrc	p15, 0, r7, c0, c1, 1	// ID_PFR1
	tst	r7, #0xF0000000		// GIC field
	beq	1f
	mrc	p15, 4, r7, c12, c9, 5	// ICC_HSRE
	orr	r7, r7, #(ICC_HSRE_SRE | ICC_HSRE_ENABLE)
	mcr	p15, 4, r7, c12, c9, 5
	ISB_INSN
	mrc	p15, 4, r7, c12, c9, 5
	tst	r7, #ICC_HSRE_SRE
	mcrne	p15, 4, r4, c12, c11, 0	// ICH_HCR = 0 (r4 still holds 0)
1:	mov	pc, lr
	.size hyp_mode_prepare, . - hyp_mode_prepare

// HVBAR ignores its low five bits. Only the HYP trap entry, where an HVC from
// a lower mode arrives, is served; anything else stops here.
	.balignl 32, 0xE320F000
	.globl hyp_vector_table
	.type hyp_vector_table, %object
hyp_vector_table:
	b	.			// 0x00 reset
	b	.			// 0x04 undefined instruction
	b	.			// 0x08 HVC taken in HYP mode
	b	.			// 0x0C prefetch abort
	b	.			// 0x10 data abort
	b	hyp_trap_handler	// 0x14 HYP trap
	b	.			// 0x18 IRQ
	b	.			// 0x1C FIQ
	.size hyp_vector_table, . - hyp_vector_table

// HVC call protocol: r0 = call number, r1 = argument, result in r0; no other
// register changes. ERET gives the caller back its own PSR, flags included.
	.globl hyp_trap_handler
	.type hyp_trap_handler, %function
hyp_trap_handler:
	teq	r0, #HVC_CALL_SET_VECTOR_BASE
	mcreq	p15, 4, r1, c12, c0, 0	// HVBAR = r1; r0 is already 0
	ldrne	r0, 1f
	ERET_INSN
1:	.word	hyp_call_unknown
	.size hyp_trap_handler, . - hyp_trap_handler

// r0 = address of a HYP vector table. From SVC mode, with this stub's vectors
// in HVBAR, it returns once HVBAR holds that address; in HYP mode the HVC
// goes to offset 0x08 of whatever table HVBAR names. Changes r0 and r1.
	.globl hvc_set_vector_base
	.type hvc_set_vector_base, %function
hvc_set_vector_base:
	mov	r1, r0
	mov	r0, #HVC_CALL_SET_VECTOR_BASE
	HVC_0_INSN
	mov	pc, lr
	.size hvc_set_vector_base, . - hvc_set_vector_base
