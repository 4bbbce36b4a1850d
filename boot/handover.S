// The way out into the kernel, and the UEFI entry into the shared sequence.
// This follows the cache-off and clean routines directly: the UEFI entry
// cleans the data cache from dispatch_cache_op to its own end in one range.
#include "boot/arm_ops.h"
#include "boot/image_layout.h"

	.syntax unified
	.arm
	.section .text.handover, "ax"

// Installed in HVBAR for the hand-over in HYP boot mode. An HVC from SVC mode
// arrives at the HYP trap entry and enters the kernel in HYP mode; one taken
// in HYP mode (UEFI, HYP translation on) first switches that translation off.
	.balignl 32, 0xE320F000
	.globl handover_hyp_vectors
	.type handover_hyp_vectors, %object
handover_hyp_vectors:
	b	.			// 0x00 reset
	b	.			// 0x04 undefined instruction
	b	hyp_mmu_off_and_jump	// 0x08 HVC taken in HYP mode
	b	.			// 0x0C prefetch abort
	b	.			// 0x10 data abort
	b	jump_to_kernel		// 0x14 HYP trap: HVC from SVC mode
	b	.			// 0x18 IRQ
	b	.			// 0x1C FIQ
	.size handover_hyp_vectors, . - handover_hyp_vectors

	.globl jump_to_kernel
	.type jump_to_kernel, %function
jump_to_kernel:
	mov	r0, #0
	mov	r1, r7
	mov	r2, r8
	mov	pc, r4
	.size jump_to_kernel, . - jump_to_kernel

	.globl hyp_mmu_off_and_jump
	.type hyp_mmu_off_and_jump, %function
hyp_mmu_off_and_jump:
	mrc	p15, 4, r0, c1, c0, 0	// HSCTLR
	bic	r0, r0, #0x5		// M and C
	mcr	p15, 4, r0, c1, c0, 0
	ISB_INSN
	b	jump_to_kernel
	.size hyp_mmu_off_and_jump, . - hyp_mmu_off_and_jump

// Called by the EFI stub after ExitBootServices: r0 = output address,
// r1 = device tree, r2 = its total size. Never returns.
	.globl entry_from_uefi
	.type entry_from_uefi, %function
entry_from_uefi:
	mov	r4, r0
	mov	r8, r1
	mov	r5, r2			// the tree's size, for the clean below
	ldr	r0, 6f
1:	add	r0, pc, r0		// dispatch_cache_op
	adr	r1, entry_from_uefi_end
	bl	clean_caches		// our own cache and hand-over code
	mrs	r0, cpsr
	msr	spsr_cxsf, r0		// the boot mode
	and	r1, r0, #PSR_MODE_MASK
	teq	r1, #PSR_MODE_HYP
	bne	4f
	mrc	p15, 4, r1, c1, c0, 0	// HSCTLR
	tst	r1, #1
	beq	2f
	// HYP with the firmware's translation on: stay in HYP under it, with HYP
	// exceptions taken in A32 state into the hand-over vectors.
	bic	r1, r1, #0x40000000	// TE
	mcr	p15, 4, r1, c1, c0, 0
	adr	r0, handover_hyp_vectors
	mcr	p15, 4, r0, c12, c0, 0	// HVBAR
	ISB_INSN
	b	5f
	// HYP with the translation off: leave HYP as the classic entry does and
	// come back to it at the hand-over.
2:	mov	r6, r4
	bl	hyp_mode_prepare
	mrs	r0, cpsr
	bic	r0, r0, #PSR_MODE_MASK
	orr	r0, r0, #PSR_SVC_IRQ_FIQ_MASKED
	orr	r0, r0, #PSR_A_BIT
	msr	spsr_cxsf, r0
	adr	r1, 3f
	MSR_ELR_HYP(1)
	ERET_INSN
3:	mov	r0, #PSR_MODE_HYP
	msr	spsr_cxsf, r0		// SPSR_svc: HYP boot mode
	orr	r4, r6, #1		// caches to come on before unpacking
	b	5f
	// Any other mode: with the MMU off the caches come on before unpacking;
	// with it on the firmware's translation and caches stay in use.
4:	mrc	p15, 0, r1, c1, c0, 0	// SCTLR
	tst	r1, #1
	orreq	r4, r4, #1
5:	mov	r0, r8
	add	r1, r8, r5
	bl	clean_caches		// the whole device tree
	ldr	r0, 7f
8:	add	r0, pc, r0		// image_layout_words
	ldr	r1, [r0, #LAYOUT_STACK_TOP]
	add	sp, r0, r1
	mvn	r7, #0			// machine number: all ones after UEFI
	b	fix_got_clear_bss
6:	.word	dispatch_cache_op - (1b + 8)
7:	.word	image_layout_words - (8b + 8)
entry_from_uefi_end:
	.size entry_from_uefi, . - entry_from_uefi
