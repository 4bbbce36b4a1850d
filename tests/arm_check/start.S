// Entry of the programs that run image code on ARM cores under QEMU for the
// host tests: entered at its first byte anywhere in RAM with the MMU off, it
// takes a stack 4 MiB above itself, calls arm_main and ends QEMU through
// semihosting (SYS_EXIT with ApplicationExit).
	.syntax unified
	.arm
	.section .text.start, "ax"
	.globl _start
_start:
	adr	r0, _start
	add	sp, r0, #0x400000
	bl	arm_main
	mov	r1, #0x20000
	orr	r1, r1, #0x26
	mov	r0, #0x18
	svc	0x123456
1:	b	1b

// semihost_write0(text): SYS_WRITE0. Were the call taken as a real SVC
// exception in SVC mode, it would overwrite lr, so lr is kept on the stack.
	.text
	.globl semihost_write0
	.type semihost_write0, %function
semihost_write0:
	stmfd	sp!, {r4, lr}
	mov	r1, r0
	mov	r0, #0x04
	svc	0x123456
	ldmfd	sp!, {r4, pc}
	.size semihost_write0, . - semihost_write0
