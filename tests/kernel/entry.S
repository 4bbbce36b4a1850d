@ The test kernel's first byte. A boot image (or an emulator's loader)
@ jumps here with r0, r1 and r2 set, the MMU and data cache off, in SVC or
@ HYP mode. The registers and the CPSR are kept before anything can change
@ them; then interrupts are masked (the kernel has no vectors of its own),
@ a stack inside the kernel's own file is set up, so that the kernel writes
@ no memory beyond its file, and the report is made.
	.syntax unified
	.arm
	.section .text.entry, "ax"
	.global _start
_start:
	mov	r4, r0
	mov	r5, r1
	mov	r6, r2
	mrs	r7, cpsr
	adr	r8, _start
	orr	r0, r7, #0xC0		@ I and F; the mode stays as it is
	msr	cpsr_c, r0
	ldr	r0, .Lstack_offset
.Lstack_base:
	add	sp, pc, r0
	bic	sp, sp, #7		@ the file may lie at any word address
	mov	r9, #0
	stmfd	sp!, {r4-r9}		@ struct entry_state
	mov	r0, sp
	bl	kernel_main
.Lhang:
	b	.Lhang

.Lstack_offset:
	.word	kernel_stack_top - (.Lstack_base + 8)

	.section .data.stack, "aw"
	.balign	16
kernel_stack:
	.space	0x4000
kernel_stack_top:
