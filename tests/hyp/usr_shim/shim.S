// A loader shim for booting a program in USR mode under QEMU, whose own
// loader enters SVC or HYP mode. The program (the boot image, say) follows
// the shim in the same file, IMAGE_OFFSET bytes after its first byte
// (usr_boot.py joins the two). The shim
//   - keeps the loader's r1 and r2,
//   - leaves HYP mode for SVC mode if it was entered in HYP mode,
//   - installs an SVC vector at the low vector page: at address 0 on boards
//     with RAM there, through VBAR on the others,
//   - drops to USR mode with IRQ and FIQ masked and jumps to the program
//     with r0 = 0, r1 and r2 as the loader set them.
//
// Why a vector at all: QEMU serves semihosting SVCs (immediate 0x123456)
// itself, before any vector is taken, but only from privileged modes; from
// USR mode they are ordinary SVC exceptions unless QEMU is started with
// -semihosting-config userspace=on (it must not be, for this shim). QEMU
// implements no operation 0x17 (enter SVC mode), so the shim's SVC handler
// plays it: called from USR with r0 = 0x17 and immediate 0x123456 it returns
// to the caller in SVC mode, IRQ and FIQ masked, with every register but
// the flags kept. Any other semihosting call from USR is issued again from
// SVC mode, where QEMU serves it, and its result returned to USR mode.
// Semihosting calls from privileged modes never reach the vector at all.
//
// Lifetime: the handler is needed only until the program has left USR mode.
// A boot image then inflates its kernel at RAM start + 0x8000, over the
// shim, which is harmless because nothing enters the vector again.
//
// Assembled for ARMv4 so that it runs on every core QEMU models; the few
// ARMv7 instructions are encodings that only execute on cores that have them.
#include "boot/arm_ops.h"

	.syntax unified
	.arm

#define IMAGE_OFFSET	0x1000
#define SEMIHOSTING_SVC	0x123456
#define SEMI_ENTER_SVC	0x17
#define SEMI_WRITE0	0x04
#define SEMI_EXIT	0x18
#define EXIT_FAIL	0x20024
#define MODE_MASK	0x1F
#define MODE_USR_IF	0xD0		// USR, IRQ and FIQ masked
#define MODE_SVC_IF	0xD3		// SVC, IRQ and FIQ masked
#define SCTLR_V		(1 << 13)
#define QEMU_LOAD_OFFSET 0x10000	// where QEMU's loader puts -kernel above RAM start
#define LDR_PC_PC_0x18	0xE59FF018	// ldr pc, [pc, #0x18]

	.section .text.shim, "ax"
	.globl _start
_start:
	mov	r7, r1
	mov	r8, r2
	mrs	r0, cpsr
	and	r1, r0, #MODE_MASK
	teq	r1, #PSR_MODE_HYP
	bne	1f
	bic	r0, r0, #MODE_MASK
	orr	r0, r0, #MODE_SVC_IF
	msr	spsr_cxsf, r0
	adr	r1, 1f
	MSR_ELR_HYP(1)
	ERET_INSN
1:	msr	cpsr_c, #MODE_SVC_IF
	adr	sp, svc_stack_top

	// Low vectors; where they lie depends on the board. QEMU's loader puts
	// us 0x10000 above the start of RAM. With RAM at 0 the vector page is
	// RAM: write the SVC slot there (a load of the handler's address from
	// just above the eight vectors), which works on every core. Boards with
	// RAM elsewhere (virt, vexpress) carry ARMv7 cores: use VBAR.
	mrc	p15, 0, r0, c1, c0, 0	// SCTLR
	bic	r0, r0, #SCTLR_V
	mcr	p15, 0, r0, c1, c0, 0
	adr	r1, _start
	sub	r1, r1, #QEMU_LOAD_OFFSET
	teq	r1, #0
	bne	2f
	ldr	r0, =LDR_PC_PC_0x18
	str	r0, [r1, #0x08]
	adr	r0, svc_handler
	str	r0, [r1, #0x28]
	b	3f
2:	adr	r0, shim_vectors
	mcr	p15, 0, r0, c12, c0, 0	// VBAR
3:	mov	r0, #0
	mcr	p15, 0, r0, c7, c5, 0	// invalidate the instruction cache

	adr	r3, _start
	add	r3, r3, #IMAGE_OFFSET
	mov	r0, #0
	mov	r1, r7
	mov	r2, r8
	msr	cpsr_c, #MODE_USR_IF
	mov	pc, r3

// SVC mode, IRQ masked by the exception; sp is the shim's own stack.
svc_handler:
	stmfd	sp!, {r0, r1}
	ldr	r0, [lr, #-4]		// the SVC instruction (A32 callers only)
	bic	r0, r0, #0xFF000000
	ldr	r1, =SEMIHOSTING_SVC
	teq	r0, r1
	ldmfd	sp!, {r0, r1}
	bne	unexpected_svc
	teq	r0, #SEMI_ENTER_SVC
	beq	enter_svc
	// Serve the call from here, where QEMU takes it. A real SVC would
	// overwrite lr_svc and SPSR_svc: keep them.
	stmfd	sp!, {lr}
	mrs	lr, spsr
	stmfd	sp!, {lr}
	svc	SEMIHOSTING_SVC
	ldmfd	sp!, {lr}
	msr	spsr_cxsf, lr
	ldmfd	sp!, {lr}
	movs	pc, lr

// Back to the caller, in SVC mode, with IRQ and FIQ masked and the caller's
// flags; every register is as it was.
enter_svc:
	stmfd	sp!, {r0}
	mrs	r0, spsr
	and	r0, r0, #0xF0000000
	orr	r0, r0, #MODE_SVC_IF
	msr	cpsr_fc, r0
	ldmfd	sp!, {r0}
	mov	pc, lr

unexpected_svc:
	adr	r1, unexpected_svc_text
	b	fail
unexpected_exception:
	adr	r1, unexpected_exception_text
fail:
	mov	r0, #SEMI_WRITE0
	svc	SEMIHOSTING_SVC
	mov	r0, #SEMI_EXIT
	ldr	r1, =EXIT_FAIL
	svc	SEMIHOSTING_SVC
	b	.
	.ltorg

	.balign 32
shim_vectors:
	b	unexpected_exception	// 0x00
	b	unexpected_exception	// 0x04 undefined instruction
	b	svc_handler		// 0x08 SVC
	b	unexpected_exception	// 0x0C prefetch abort
	b	unexpected_exception	// 0x10 data abort
	b	unexpected_exception	// 0x14
	b	unexpected_exception	// 0x18 IRQ
	b	unexpected_exception	// 0x1C FIQ

unexpected_svc_text:
	.asciz	"usr shim: FAIL an SVC that is no semihosting call\n"
unexpected_exception_text:
	.asciz	"usr shim: FAIL unexpected exception\n"

	.balign 8
	.space	512
svc_stack_top:
