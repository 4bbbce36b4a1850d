// Runs __aeabi_uidiv and __aeabi_uidivmod over a table of cases and reports
// through semihosting; entered with r0 = 1 it divides by zero instead.
	.syntax unified
	.arm
	.section .text.start, "ax"
	.globl _start
_start:
	adr	sp, stack_top
	cmp	r0, #1
	beq	divide_by_zero
	ldr	r4, 1f
2:	add	r4, pc, r4		// division_cases
	ldr	r5, [r4, #-4]		// count
	mov	r6, #0			// failures
3:	subs	r5, r5, #1
	bmi	report
	ldmia	r4!, {r7, r8, r9, r10}	// n, d, q, r
	mov	r0, r7
	mov	r1, r8
	bl	__aeabi_uidivmod
	cmp	r0, r9
	cmpeq	r1, r10
	addne	r6, r6, #1
	mov	r0, r7
	mov	r1, r8
	bl	__aeabi_uidiv
	cmp	r0, r9
	addne	r6, r6, #1
	b	3b
report:
	cmp	r6, #0
	adreq	r1, pass_text
	adrne	r1, fail_text
	mov	r0, #4			// SYS_WRITE0
	svc	0x123456
	mov	r0, #0x18		// SYS_EXIT
	ldr	r1, =0x20026
	cmp	r6, #0
	ldrne	r1, =0x20023
	svc	0x123456
	b	.
divide_by_zero:
	mov	r0, #5
	mov	r1, #0
	bl	__aeabi_uidiv
	b	.
1:	.word	division_cases - (2b + 8)
	.ltorg
pass_text: .asciz "KELVO-DIVIDE pass\n"
fail_text: .asciz "KELVO-DIVIDE fail\n"
	.balign 8
	.space	1024
stack_top:
