// Test payload for the USR-mode shim: it plays a boot image entered in USR
// mode. It checks that it was entered in USR mode, that a semihosting call
// other than 0x17 made from USR mode still works (its text is printed and
// SYS_ISERROR's result comes back), that operation 0x17 returns in SVC mode
// with IRQ and FIQ masked and every register and flag kept, and then reports
// from SVC mode, where QEMU serves semihosting itself.
	.syntax unified
	.arm

#define SEMIHOSTING_SVC	0x123456
#define SEMI_WRITE0	0x04
#define SEMI_ISERROR	0x08
#define SEMI_ENTER_SVC	0x17
#define SEMI_EXIT	0x18
#define EXIT_PASS	0x20026
#define EXIT_FAIL	0x20024

// Unless the last comparison found equality, fail with the text.
.macro expect_eq text
	beq	.Lok\@
	adrl	r1, \text
	b	fail
.Lok\@:
.endm

	.section .text.payload, "ax"
	.globl _start
_start:
	mrs	r4, cpsr
	mov	r5, r0
	mov	r6, r1
	mov	r10, r2
	adrl	r1, hello_text
	mov	r0, #SEMI_WRITE0
	svc	SEMIHOSTING_SVC
	adrl	r1, error_status
	mov	r0, #SEMI_ISERROR
	svc	SEMIHOSTING_SVC
	mov	r11, r0			// 1: the status -1 is an error

	adrl	r0, kept
	stmia	r0, {r4-r6, r10, r11}
	adrl	r0, expected + 4
	stmia	r0, {r4-r6}
	adrl	r0, expected + 28
	stmia	r0, {r10, r11}
	ldr	r3, =0x33333333
	ldr	r7, =0x77777777
	ldr	r8, =0x88888888
	ldr	r9, =0x99999999
	ldr	r12, =0xCCCCCCCC
	msr	cpsr_f, #0x90000000	// N and V
	mov	r0, #SEMI_ENTER_SVC
	svc	SEMIHOSTING_SVC
	mrs	r0, cpsr
	adrl	r1, after
	stmia	r1, {r0, r3-r12}
	adrl	sp, stack_top		// SVC mode from here on

	adrl	r1, after
	ldr	r2, [r1]
	adrl	r1, cpsr_after_text
	bl	put_value
	adrl	r1, kept
	ldr	r2, [r1]
	adrl	r1, cpsr_entry_text
	bl	put_value
	adrl	r1, kept
	ldr	r2, [r1, #4]
	adrl	r1, r0_text
	bl	put_value
	adrl	r1, kept
	ldr	r2, [r1, #8]
	adrl	r1, r1_text
	bl	put_value
	adrl	r1, kept
	ldr	r2, [r1, #12]
	adrl	r1, r2_text
	bl	put_value

	// Entered in USR mode; SYS_ISERROR answered through the shim.
	adrl	r9, kept
	ldr	r0, [r9]
	and	r0, r0, #0x1F
	teq	r0, #0x10
	expect_eq not_usr_text
	ldr	r0, [r9, #16]
	teq	r0, #1
	expect_eq forward_text
	// SVC mode, I and F masked, flags as they were.
	adrl	r9, after
	ldr	r0, [r9]
	and	r1, r0, #0xDF
	teq	r1, #0xD3
	expect_eq not_svc_text
	and	r1, r0, #0xF0000000
	teq	r1, #0x90000000
	expect_eq flags_text
	// r3-r12 as they were: the sentinels, and the values kept before.
	adrl	r10, expected
	adrl	r11, after + 4
	mov	r12, #10
1:	ldr	r0, [r10], #4
	ldr	r1, [r11], #4
	teq	r0, r1
	expect_eq registers_text
	subs	r12, r12, #1
	bne	1b

	adrl	r1, pass_text
	mov	r0, #SEMI_WRITE0
	svc	SEMIHOSTING_SVC
	mov	r0, #SEMI_EXIT
	ldr	r1, =EXIT_PASS
	svc	SEMIHOSTING_SVC
	b	.

fail:
	mov	r0, #SEMI_WRITE0
	svc	SEMIHOSTING_SVC
	mov	r0, #SEMI_EXIT
	ldr	r1, =EXIT_FAIL
	svc	SEMIHOSTING_SVC
	b	.

// Prints "usr payload: <r1 text> = 0x<r2>\n".
put_value:
	stmfd	sp!, {r4, lr}
	sub	sp, sp, #16
	mov	r4, r2
	stmfd	sp!, {r1}
	adrl	r1, prefix_text
	mov	r0, #SEMI_WRITE0
	svc	SEMIHOSTING_SVC
	ldmfd	sp!, {r1}
	mov	r0, #SEMI_WRITE0
	svc	SEMIHOSTING_SVC
	adrl	r1, equals_text
	mov	r0, #SEMI_WRITE0
	svc	SEMIHOSTING_SVC
	mov	r0, #'0'
	strb	r0, [sp]
	mov	r0, #'x'
	strb	r0, [sp, #1]
	mov	r2, #2
2:	mov	r0, r4, lsr #28
	cmp	r0, #10
	addlo	r0, r0, #'0'
	addhs	r0, r0, #('a' - 10)
	strb	r0, [sp, r2]
	mov	r4, r4, lsl #4
	add	r2, r2, #1
	cmp	r2, #10
	blo	2b
	mov	r0, #'\n'
	strb	r0, [sp, #10]
	mov	r0, #0
	strb	r0, [sp, #11]
	mov	r1, sp
	mov	r0, #SEMI_WRITE0
	svc	SEMIHOSTING_SVC
	add	sp, sp, #16
	ldmfd	sp!, {r4, pc}
	.ltorg

	.balign 4
error_status:
	.word	0xFFFFFFFF
kept:					// USR: cpsr, r0, r1, r2, SYS_ISERROR result
	.space	20
after:					// after 0x17: cpsr, r3-r12
	.space	44
expected:				// r3-r12 as they went in
	.word	0x33333333
	.space	12			// r4-r6, filled in at entry
	.word	0x77777777, 0x88888888, 0x99999999
	.space	8			// r10, r11, filled in at entry
	.word	0xCCCCCCCC

hello_text:	.asciz "usr payload: hello from USR mode\n"
prefix_text:	.asciz "usr payload: "
equals_text:	.asciz " = "
cpsr_entry_text: .asciz "CPSR at entry"
cpsr_after_text: .asciz "CPSR after 0x17"
r0_text:	.asciz "r0"
r1_text:	.asciz "r1"
r2_text:	.asciz "r2"
not_usr_text:	.asciz "usr payload: FAIL not entered in USR mode\n"
forward_text:	.asciz "usr payload: FAIL SYS_ISERROR from USR mode gave no answer\n"
not_svc_text:	.asciz "usr payload: FAIL operation 0x17 did not return in SVC mode with I and F masked\n"
flags_text:	.asciz "usr payload: FAIL operation 0x17 changed the flags\n"
registers_text:	.asciz "usr payload: FAIL operation 0x17 changed r3-r12\n"
pass_text:	.asciz "usr payload: PASS\n"

	.balign 8
	.space	256
stack_top:
