// Unsigned 32-bit division of the ARM run-time ABI, for cores without a
// divide instruction. Shift-and-subtract: no CLZ, so it runs on ARMv4 too.
// A zero divisor goes to __aeabi_idiv0, which halts the boot.
	.syntax unified
	.arm
	.text

// r0 = r0 / r1 (unsigned)
	.globl __aeabi_uidiv
	.type __aeabi_uidiv, %function
__aeabi_uidiv:
	b	__aeabi_uidivmod
	.size __aeabi_uidiv, . - __aeabi_uidiv

// r0 = r0 / r1, r1 = r0 % r1 (unsigned)
	.globl __aeabi_uidivmod
	.type __aeabi_uidivmod, %function
__aeabi_uidivmod:
	cmp	r1, #0
	beq	__aeabi_idiv0
	mov	r2, r1			// divisor, shifted up
	mov	r3, #1			// the quotient bit it stands for
1:	cmp	r2, #0x80000000		// shift the divisor up to just above the dividend
	cmpcc	r2, r0
	movcc	r2, r2, lsl #1
	movcc	r3, r3, lsl #1
	bcc	1b
	mov	r12, #0			// quotient
2:	cmp	r0, r2
	subcs	r0, r0, r2
	orrcs	r12, r12, r3
	movs	r3, r3, lsr #1
	mov	r2, r2, lsr #1
	bne	2b
	mov	r1, r0
	mov	r0, r12
	mov	pc, lr
	.size __aeabi_uidivmod, . - __aeabi_uidivmod

	.globl __aeabi_idiv0
	.type __aeabi_idiv0, %function
__aeabi_idiv0:
	b	trap_divide_by_zero
	.size __aeabi_idiv0, . - __aeabi_idiv0
