// Bare-metal harness for the cache and MMU layer, booted directly by QEMU
// (-kernel, semihosting on). It is linked at 0 and runs wherever QEMU puts
// it (0x10000 or 0x40010000), so the layer runs away from its link address
// as it does in the image.
//
// It reports what it observes as "key=value" lines on the semihosting
// console and checks what it can itself: the register contract of every
// call (sentinels in the registers the entry must keep) and the contents of
// the translation table. The test driver (run_harness.py) compares the rest
// with the expectations for the core. Any unexpected exception is reported
// and fails the run.
//
// Built twice: plainly, against the layer as the image has it, and with
// HARNESS_OP_LOG, against the layer assembled with its operation log, to
// record which lines and indices the clean routines visit.

	.syntax unified
	.arm

#define SEMI_WRITE0	0x04
#define SEMI_EXIT	0x18
#define EXIT_PASS	0x20026		// ADP_Stopped_ApplicationExit
#define EXIT_FAIL	0x20024		// ADP_Stopped_RunTimeErrorUnknown

#define TABLE_PATTERN	0xa5a5a5a5	// never a valid first-level descriptor
#define SP_SENTINEL	0x5f5f5f58
#define DACR_MARKER	0x5a5a5a5a

// Sentinels for the registers the entries must keep.
#define S5	0x55555555
#define S6	0x66666666
#define S7	0x77777777
#define S8	0x88888888
#define S10	0xaaaaaaaa
#define S11	0xbbbbbbbb

// Registers the contract names, as bits: r4 r5 r6 r7 r8 r10 r11 sp lr.
#define K_R4	(1 << 0)
#define K_R5	(1 << 1)
#define K_R6	(1 << 2)
#define K_R7	(1 << 3)
#define K_R8	(1 << 4)
#define K_R10	(1 << 5)
#define K_R11	(1 << 6)
#define K_SP	(1 << 7)
#define K_LR	(1 << 8)
#define KEEP_ON		(K_R4 | K_R5 | K_R7 | K_R8 | K_SP)
#define KEEP_OFF	(K_R4 | K_R5 | K_R6 | K_R7 | K_R8 | K_R10 | K_R11 | K_SP | K_LR)
#define KEEP_CLEAN	(K_R4 | K_R5 | K_R6 | K_R7 | K_R8 | K_SP | K_LR)

// call_state layout
#define ST_SAVED_SP	0
#define ST_ROUTINE	4
#define ST_EXPECT	8		// 9 words
#define ST_DUMP		44		// 9 words

// Address of any symbol, relative to the program counter.
	.macro	addr reg, sym
	ldr	\reg, .Laddr_off\@
.Laddr_add\@:
	add	\reg, pc, \reg
	b	.Laddr_end\@
.Laddr_off\@:
	.word	\sym - (.Laddr_add\@ + 8)
.Laddr_end\@:
	.endm

// Print a literal text.
	.macro	say text
	addr	r0, .Lsay\@
	bl	put_str
	.pushsection .rodata.harness, "a"
.Lsay\@:
	.asciz	"\text"
	.popsection
	.endm

// Print "key=XXXXXXXX\n" with the value of reg.
	.macro	report key, reg
	mov	r1, \reg
	addr	r0, .Lkey\@
	bl	put_key_hex
	.pushsection .rodata.harness, "a"
.Lkey\@:
	.asciz	"\key"
	.popsection
	.endm

// Call routine with r4 = r4val, r0 = a0, r1 = a1 and sentinels elsewhere,
// then check the registers of the keep mask; prints "contract.name=...".
	.macro	checked name, routine, keep
	addr	r0, \routine
	bl	checked_call
	addr	r0, .Lname\@
	ldr	r1, =\keep
	bl	check_contract
	.pushsection .rodata.harness, "a"
.Lname\@:
	.asciz	"\name"
	.popsection
	.endm

	.section .text.start, "ax"
	.globl	_start
_start:
	addr	sp, stack_top
	bl	install_exception_vectors
	bl	harness_main
	addr	r0, failures
	ldr	r0, [r0]
	cmp	r0, #0
	bne	exit_fail
	say	"result=pass\n"
	mov	r0, #SEMI_EXIT
	ldr	r1, =EXIT_PASS
	svc	0x123456
1:	b	1b

exit_fail:
	say	"result=fail\n"
	mov	r0, #SEMI_EXIT
	ldr	r1, =EXIT_FAIL
	svc	0x123456
1:	b	1b

	.ltorg

// ---------------------------------------------------------------------------
// Exceptions: every one is a failure. On the boards with RAM at 0 the
// vectors are written there; on virt (RAM at 0x40000000, VBAR present) VBAR
// points to a table in the harness.

install_exception_vectors:
	mov	r12, lr
	mrs	r2, cpsr
	bic	r3, r2, #0x1f
	orr	r3, r3, #0xdb			// UND, interrupts masked
	msr	cpsr_c, r3
	addr	sp, exception_stack_top
	bic	r3, r2, #0x1f
	orr	r3, r3, #0xd7			// ABT
	msr	cpsr_c, r3
	addr	sp, exception_stack_top
	msr	cpsr_c, r2
	addr	r0, _start
	cmp	r0, #0x40000000
	bhs	2f
	// low vectors: ldr pc, [pc, #0x18] at each, handler addresses at 0x20
	ldr	r1, =0xe59ff018
	mov	r2, #0
	addr	r3, vector_handlers
1:	str	r1, [r2]
	str	r3, [r2, #0x20]
	add	r3, r3, #8
	add	r2, r2, #4
	cmp	r2, #0x20
	blo	1b
	mov	pc, r12
2:	addr	r0, vector_table
	mcr	p15, 0, r0, c12, c0, 0		// VBAR
	mov	pc, r12

	.balign	32
vector_table:
	b	vector_handlers + 0
	b	vector_handlers + 8
	b	vector_handlers + 16
	b	vector_handlers + 24
	b	vector_handlers + 32
	b	vector_handlers + 40
	b	vector_handlers + 48
	b	vector_handlers + 56

vector_handlers:
	.irp	n, 0, 1, 2, 3, 4, 5, 6, 7
	mov	r0, #\n
	b	exception_taken
	.endr

exception_taken:
	mov	r4, r0
	mov	r5, lr
	mrs	r6, spsr
	addr	sp, exception_stack_top
	report	"exception.vector", r4
	report	"exception.lr", r5
	report	"exception.spsr", r6
	b	exit_fail

	.ltorg

// ---------------------------------------------------------------------------
// Output over semihosting.

put_str:				// r0 = NUL-terminated text
	mov	r1, r0
	mov	r0, #SEMI_WRITE0
	svc	0x123456
	mov	pc, lr

// r0 = value, r1 = buffer: eight lower-case hex digits.
format_hex:
	mov	r2, #8
1:	mov	r3, r0, lsr #28
	cmp	r3, #10
	addlo	r3, r3, #'0'
	addhs	r3, r3, #'a' - 10
	strb	r3, [r1], #1
	mov	r0, r0, lsl #4
	subs	r2, r2, #1
	bne	1b
	mov	pc, lr

// r0 = value: prints its eight hex digits, then the text in r1 (may be 0).
put_hex_then:
	stmfd	sp!, {r4, lr}
	mov	r4, r1
	addr	r1, hex_buffer
	bl	format_hex
	mov	r0, #0
	strb	r0, [r1]
	addr	r0, hex_buffer
	bl	put_str
	movs	r0, r4
	blne	put_str
	ldmfd	sp!, {r4, pc}

// r0 = key, r1 = value: "key=XXXXXXXX\n".
put_key_hex:
	stmfd	sp!, {r4, lr}
	mov	r4, r1
	bl	put_str
	say	"="
	mov	r0, r4
	addr	r1, text_newline
	bl	put_hex_then
	ldmfd	sp!, {r4, pc}

note_failure:
	addr	r0, failures
	ldr	r1, [r0]
	add	r1, r1, #1
	str	r1, [r0]
	mov	pc, lr

	.ltorg

// ---------------------------------------------------------------------------
// Contract checks.

// r0 = routine, r1 = r4 value, r2 = its r0, r3 = its r1. Calls it with the
// sentinels, keeps every register as it came back in call_state's dump, and
// returns to the caller with its own registers restored.
checked_call:
	stmfd	sp!, {r4-r11, lr}
	addr	r12, call_state
	str	sp, [r12, #ST_SAVED_SP]
	str	r0, [r12, #ST_ROUTINE]
	str	r1, [r12, #ST_EXPECT + 0]
	ldr	r0, =S5
	str	r0, [r12, #ST_EXPECT + 4]
	ldr	r0, =S6
	str	r0, [r12, #ST_EXPECT + 8]
	ldr	r0, =S7
	str	r0, [r12, #ST_EXPECT + 12]
	ldr	r0, =S8
	str	r0, [r12, #ST_EXPECT + 16]
	ldr	r0, =S10
	str	r0, [r12, #ST_EXPECT + 20]
	ldr	r0, =S11
	str	r0, [r12, #ST_EXPECT + 24]
	ldr	r0, =SP_SENTINEL
	str	r0, [r12, #ST_EXPECT + 28]
	addr	r0, 1f
	str	r0, [r12, #ST_EXPECT + 32]
	mov	r4, r1
	ldr	r5, =S5
	ldr	r6, =S6
	ldr	r7, =S7
	ldr	r8, =S8
	ldr	r9, =0x99999999
	ldr	r10, =S10
	ldr	r11, =S11
	mov	r0, r2
	mov	r1, r3
	ldr	sp, =SP_SENTINEL
	ldr	r12, [r12, #ST_ROUTINE]
	mov	lr, pc				// lr = 1f
	mov	pc, r12
1:	addr	r0, call_state
	add	r0, r0, #ST_DUMP
	stmia	r0, {r4-r8, r10, r11}
	str	sp, [r0, #28]
	str	lr, [r0, #32]
	ldr	sp, [r0, #ST_SAVED_SP - ST_DUMP]
	ldmfd	sp!, {r4-r11, pc}

// r0 = name, r1 = keep mask. Prints "contract.name=ok" or the registers
// that came back changed.
check_contract:
	stmfd	sp!, {r4-r8, lr}
	mov	r4, r0
	mov	r5, r1
	addr	r6, call_state
	mov	r7, #0				// register index
	mov	r8, #0				// changed ones
	say	"contract."
	mov	r0, r4
	bl	put_str
	say	"="
1:	mov	r0, #1
	tst	r5, r0, lsl r7
	beq	2f
	add	r0, r6, r7, lsl #2
	ldr	r1, [r0, #ST_EXPECT]
	ldr	r2, [r0, #ST_DUMP]
	cmp	r1, r2
	beq	2f
	add	r8, r8, #1
	addr	r0, register_names
	add	r0, r0, r7, lsl #2
	bl	put_str
	say	":"
	add	r0, r6, r7, lsl #2
	ldr	r0, [r0, #ST_DUMP]
	addr	r1, text_space
	bl	put_hex_then
2:	add	r7, r7, #1
	cmp	r7, #9
	blo	1b
	cmp	r8, #0
	bne	3f
	say	"ok\n"
	ldmfd	sp!, {r4-r8, pc}
3:	say	"changed\n"
	bl	note_failure
	ldmfd	sp!, {r4-r8, pc}

	.ltorg

// ---------------------------------------------------------------------------
// Translation table check.

// r0 = output address. Fills the 16 KiB the table would take with a
// pattern no descriptor has.
fill_table_area:
	sub	r0, r0, #0x4000
	mov	r0, r0, lsr #14
	mov	r0, r0, lsl #14
	ldr	r1, =TABLE_PATTERN
	mov	r2, #4096
1:	str	r1, [r0], #4
	subs	r2, r2, #1
	bne	1b
	mov	pc, lr

// r0 = output address. Returns r0 = 0 (area untouched), 1 (flat map as
// expected) or 2 (anything else); r1 = RAM flags of the window, r2 = number
// of cacheable entries, r3 = table address, r12 = first wrong entry or -1.
check_table:
	stmfd	sp!, {r4-r11, lr}
	sub	r4, r0, #0x4000
	mov	r4, r4, lsr #14
	mov	r4, r4, lsl #14			// T
	ldr	r5, =TABLE_PATTERN
	mov	r6, #0
	mov	r7, #0
1:	ldr	r8, [r4, r6, lsl #2]
	cmp	r8, r5
	addeq	r7, r7, #1
	add	r6, r6, #1
	cmp	r6, #4096
	blo	1b
	cmp	r7, #4096
	moveq	r0, #0
	beq	9f
	mov	r5, r4, lsr #18
	mov	r5, r5, lsl #18			// W
	add	r6, r5, #0x10000000		// E
	ldr	r7, [r4, r5, lsr #18]
	and	r7, r7, #0x1e			// RAM flags, from the entry of W
	addr	r8, build_flat_section_map
	mov	r8, r8, lsr #20			// c
	mov	r9, #0				// i
	mov	r10, #0				// cacheable count
	mvn	r12, #0				// first wrong
	mov	r11, #0				// wrong count
2:	mov	r0, r9, lsl #20			// S
	mov	r1, #0				// cacheable?
	cmp	r0, r5
	blo	3f
	cmp	r0, r6
	movlo	r1, #1
3:	cmp	r9, r8
	moveq	r1, #1
	add	r2, r8, #1
	cmp	r9, r2
	moveq	r1, #1
	orr	r0, r0, #0xc00
	cmp	r1, #0
	orrne	r0, r0, r7
	addne	r10, r10, #1
	orreq	r0, r0, #0x12
	ldr	r2, [r4, r9, lsl #2]
	cmp	r0, r2
	beq	4f
	add	r11, r11, #1
	cmn	r12, #1
	moveq	r12, r9
4:	add	r9, r9, #1
	cmp	r9, #4096
	blo	2b
	cmp	r11, #0
	moveq	r0, #1
	movne	r0, #2
	mov	r1, r7
	mov	r2, r10
9:	mov	r3, r4
	ldmfd	sp!, {r4-r11, pc}

	.ltorg

// ---------------------------------------------------------------------------
// Helpers that read the processor.

// Returns r0 = 1 when MIDR reports the CPUID scheme (architecture 0xF).
cpuid_scheme:
	mrc	p15, 0, r0, c0, c0, 0
	and	r0, r0, #0xf0000
	cmp	r0, #0xf0000
	moveq	r0, #1
	movne	r0, #0
	mov	pc, lr

// Returns r0 = 1 when the core has the barrier instructions (ID_ISAR4
// [19:16], CPUID scheme only): only there does CP15BEN exist, and only there
// may the harness clear it.
barrier_instructions:
	mov	r12, lr
	bl	cpuid_scheme
	cmp	r0, #0
	beq	1f
	mrc	p15, 0, r0, c0, c2, 4
	ands	r0, r0, #0xf0000
	movne	r0, #1
1:	mov	pc, r12

clear_cp15ben:
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #0x20
	mcr	p15, 0, r0, c1, c0, 0
	.inst	0xf57ff06f			// isb
	mov	pc, lr

// RAM start of the board: 0 or 0x40000000.
ram_start:
	addr	r0, _start
	and	r0, r0, #0xf8000000
	mov	pc, lr

	.ltorg

#ifndef HARNESS_OP_LOG
// ---------------------------------------------------------------------------
// The plain run: on, clean, off, twice, with the table checked each time.

// Reports what the table check found after an on call; r0 = output address.
	.macro	table_report case
	bl	check_table
	mov	r4, r0
	mov	r5, r1
	mov	r6, r2
	mov	r7, r3
	mov	r8, r12
	report	"table.\case\().state", r4
	cmp	r4, #0
	beq	.Lnotable\@
	report	"table.\case\().address", r7
	report	"table.\case\().flags", r5
	report	"table.\case\().cached", r6
	cmp	r4, #1
	beq	.Ltableok\@
	report	"table.\case\().first_wrong", r8
	bl	note_failure
.Ltableok\@:
	mrc	p15, 0, r1, c2, c0, 0
	report	"ttbr0.\case", r1
	mrc	p15, 0, r1, c3, c0, 0
	report	"dacr.\case", r1
	mrc	p15, 0, r1, c0, c0, 0		// TTBCR exists from ARMv6 on:
	and	r1, r1, #0xf0000		// architecture 7 or 0xF
	cmp	r1, #0x70000
	blo	.Ldone\@
	mrc	p15, 0, r1, c2, c0, 2
	report	"ttbcr.\case", r1
	b	.Ldone\@
.Lnotable\@:
	bl	cpuid_scheme
	cmp	r0, #0
	bne	.Ldone\@
	bl	report_protection_unit
.Ldone\@:
	.endm

report_protection_unit:
	stmfd	sp!, {lr}
	mrc	p15, 0, r1, c6, c7, 0
	report	"pu.region7.data", r1
	mrc	p15, 0, r1, c6, c7, 1
	report	"pu.region7.insn", r1
	mrc	p15, 0, r1, c2, c0, 0
	report	"pu.cacheable.data", r1
	mrc	p15, 0, r1, c2, c0, 1
	report	"pu.cacheable.insn", r1
	mrc	p15, 0, r1, c3, c0, 0
	report	"pu.bufferable", r1
	mrc	p15, 0, r1, c5, c0, 0
	report	"pu.access.data", r1
	mrc	p15, 0, r1, c5, c0, 1
	report	"pu.access.insn", r1
	ldmfd	sp!, {pc}

	.macro	report_sctlr key
	mrc	p15, 0, r1, c1, c0, 0
	report	"\key", r1
	.endm

harness_main:
	stmfd	sp!, {r4-r11, lr}
	mrc	p15, 0, r1, c0, c0, 0
	report	"midr", r1
	mrc	p15, 0, r1, c0, c0, 1
	report	"ctr", r1
	bl	cpuid_scheme
	cmp	r0, #0
	beq	1f
	mrc	p15, 0, r1, c0, c1, 4
	report	"id_mmfr0", r1
	mrc	p15, 0, r1, c0, c1, 5
	report	"id_mmfr1", r1
	mrc	p15, 0, r1, c0, c2, 4
	report	"id_isar4", r1
1:	addr	r1, _start
	report	"load_address", r1
	addr	r1, build_flat_section_map
	report	"addr.build_flat_section_map", r1
	report_sctlr "sctlr.reset"

	// PMSA cores with the CPUID scheme: TTBR0 and TTBCR do not exist (an
	// access would end in the exception handler); QEMU keeps a DACR there,
	// which gets a marker that no routine may change.
	bl	cpuid_scheme
	cmp	r0, #0
	beq	2f
	mrc	p15, 0, r0, c0, c1, 4
	tst	r0, #0xf
	ldreq	r0, =DACR_MARKER
	mcreq	p15, 0, r0, c3, c0, 0
2:
	// Case a: output address 0x8000 above RAM start; the harness lies in
	// the window. On ARMv7 cores CP15BEN is cleared first, so that the on
	// routine has to set it.
	bl	barrier_instructions
	cmp	r0, #0
	blne	clear_cp15ben
	report_sctlr "sctlr.before_on.a"
	bl	ram_start
	add	r0, r0, #0x8000
	bl	fill_table_area
	bl	ram_start
	add	r1, r0, #0x8000
	checked	"on.a", switch_caches_on, KEEP_ON
	report_sctlr "sctlr.on.a"
	bl	ram_start
	add	r0, r0, #0x8000
	table_report a
	// clean with caches_pending clear, over the harness
	bl	ram_start
	add	r1, r0, #0x8000
	addr	r2, _start
	addr	r3, _end
	checked	"clean.a", clean_caches, KEEP_CLEAN
	// and with it set
	bl	ram_start
	add	r1, r0, #0x8000
	orr	r1, r1, #1			// caches_pending
	addr	r2, _start
	addr	r3, _end
	checked	"clean_pending.a", clean_caches, KEEP_CLEAN
	report_sctlr "sctlr.clean.a"
	bl	ram_start
	add	r1, r0, #0x8000
	checked	"off.a", switch_caches_off, KEEP_OFF
	report_sctlr "sctlr.off.a"

	// Case b: output address 0x4008000 above RAM start; the window starts
	// at RAM start + 64 MiB and the harness lies outside it.
	bl	ram_start
	add	r0, r0, #0x4000000
	add	r0, r0, #0x8000
	bl	fill_table_area
	bl	ram_start
	add	r1, r0, #0x4000000
	add	r1, r1, #0x8000
	checked	"on.b", switch_caches_on, KEEP_ON
	report_sctlr "sctlr.on.b"
	bl	ram_start
	add	r0, r0, #0x4000000
	add	r0, r0, #0x8000
	table_report b
	// CP15BEN cleared again: the clean must set it before its barriers.
	bl	barrier_instructions
	cmp	r0, #0
	blne	clear_cp15ben
	report_sctlr "sctlr.before_clean.b"
	bl	ram_start
	add	r1, r0, #0x4000000
	add	r1, r1, #0x8000
	orr	r1, r1, #1			// caches_pending
	mov	r2, #0
	mov	r3, #0
	checked	"clean_pending.b", clean_caches, KEEP_CLEAN
	report_sctlr "sctlr.clean.b"
	bl	ram_start
	add	r1, r0, #0x4000000
	add	r1, r1, #0x8000
	sub	r2, r1, #0x4000			// the table just built
	mov	r3, r1
	checked	"clean.b", clean_caches, KEEP_CLEAN
	bl	ram_start
	add	r1, r0, #0x8000
	checked	"off.b", switch_caches_off, KEEP_OFF
	report_sctlr "sctlr.off.b"
	bl	cpuid_scheme
	cmp	r0, #0
	beq	2f
	mrc	p15, 0, r0, c0, c1, 4
	tst	r0, #0xf
	bne	2f
	mrc	p15, 0, r1, c3, c0, 0
	report	"dacr.pmsa", r1
2:
	// Family routines of rows QEMU has no model for, run where a modelled
	// core accepts their operations: FA526 on the pre-ARMv7 MMU cores,
	// ARM740T on the protection-unit core.
	bl	cpuid_scheme
	cmp	r0, #0
	bne	9f
	bl	ram_start
	add	r0, r0, #0x8000
	bl	check_table			// from case a: 0 = no MMU
	cmp	r0, #0
	beq	5f
	bl	ram_start
	add	r0, r0, #0x8000
	bl	fill_table_area
	report_sctlr "sctlr.before_on.fa526"
	bl	ram_start
	add	r1, r0, #0x8000
	checked	"on.fa526", fa526_caches_on, KEEP_ON
	report_sctlr "sctlr.on.fa526"
	bl	ram_start
	add	r0, r0, #0x8000
	table_report fa526
	bl	ram_start
	add	r1, r0, #0x8000
	checked	"clean.fa526", fa526_caches_clean, KEEP_CLEAN
	bl	ram_start
	add	r1, r0, #0x8000
	checked	"off.fa526", v4_caches_off, KEEP_OFF
	report_sctlr "sctlr.off.fa526"
	b	9f
5:	report_sctlr "sctlr.before_on.mpu740"
	bl	ram_start
	add	r1, r0, #0x8000
	checked	"on.mpu740", mpu740_caches_on, KEEP_ON
	report_sctlr "sctlr.on.mpu740"
	bl	report_protection_unit
	bl	ram_start
	add	r1, r0, #0x8000
	checked	"clean.mpu740", mpu740_caches_clean, KEEP_CLEAN
	bl	ram_start
	add	r1, r0, #0x8000
	checked	"off.mpu740", mpu740_caches_off, KEEP_OFF
	report_sctlr "sctlr.off.mpu740"
9:	addr	r0, _start
	cmp	r0, #0x40000000
	blhs	top_of_address_space
	ldmfd	sp!, {r4-r11, pc}

// On virt with 3 GiB, RAM reaches the top of the address space. The map
// builder is run there from a copy in the last MiB, where the section after
// its own does not exist, and then with a table so high that the window
// would pass 4 GiB. Entries are reported for the driver to judge.
top_of_address_space:
	stmfd	sp!, {r4-r11, lr}
	addr	r0, build_flat_section_map
	ldr	r1, =0xffffff00
	mov	r2, #0x100
1:	ldr	r3, [r0], #4
	str	r3, [r1], #4
	subs	r2, r2, #4
	bne	1b
	mov	r0, #0
	mcr	p15, 0, r0, c7, c10, 4		// DSB
	mcr	p15, 0, r0, c7, c5, 0		// ICIALLU
	mcr	p15, 0, r0, c7, c5, 4		// ISB
	bl	ram_start
	add	r4, r0, #0x8000
	mov	r6, #0x0e
	ldr	r12, =0xffffff00
	mov	lr, pc
	mov	pc, r12
	mov	r5, r3				// reports clobber r0-r3
	report	"top.table", r5
	ldr	r1, =0xfff
	ldr	r1, [r5, r1, lsl #2]
	report	"top.entry_fff", r1
	ldr	r1, [r5]
	report	"top.entry_000", r1
	// A table at 0xF0004000: window from 0xF0000000, end past 4 GiB.
	ldr	r4, =0xf0008000
	mov	r6, #0x0e
	bl	build_flat_section_map
	mov	r5, r3
	report	"wrap.table", r5
	ldr	r1, =0xf00
	ldr	r1, [r5, r1, lsl #2]
	report	"wrap.entry_f00", r1
	ldr	r1, =0xfff
	ldr	r1, [r5, r1, lsl #2]
	report	"wrap.entry_fff", r1
	ldr	r1, [r5]
	report	"wrap.entry_000", r1
	addr	r6, build_flat_section_map
	mov	r6, r6, lsr #20
	ldr	r1, [r5, r6, lsl #2]
	report	"wrap.entry_code", r1
	add	r6, r6, #1
	ldr	r1, [r5, r6, lsl #2]
	report	"wrap.entry_code_next", r1
	ldmfd	sp!, {r4-r11, pc}

	.ltorg

#else
// ---------------------------------------------------------------------------
// The logging run: the clean entry over a list of ranges, with the layer's
// operation log recording each per-line or per-index operand. No on call
// precedes it; the data cache operations act on the flat physical space.

harness_main:
	stmfd	sp!, {r4-r11, lr}
	mrc	p15, 0, r1, c0, c0, 0
	report	"midr", r1
	mrc	p15, 0, r1, c0, c0, 1
	report	"ctr", r1
	bl	cpuid_scheme
	cmp	r0, #0
	beq	1f
	mrc	p15, 0, r1, c0, c1, 5
	report	"id_mmfr1", r1
1:	addr	r1, v4_clean_read_origin
	report	"addr.v4_clean_read_origin", r1
	addr	r5, clean_cases
	mov	r6, #0				// case number
2:	ldr	r0, [r5]			// start
	ldr	r1, [r5, #4]			// end
	ldr	r2, [r5, #8]			// caches_pending
	ldr	r3, [r5, #12]
	cmp	r3, #0
	beq	9f
	mov	r7, r0
	mov	r8, r1
	stmfd	sp!, {r0-r2}
	bl	ram_start
	add	r4, r0, #0x8000
	ldmfd	sp!, {r0-r2}
	orr	r4, r4, r2
	addr	r10, op_log
	bl	clean_caches
	addr	r0, op_log
	sub	r9, r10, r0
	mov	r9, r9, lsr #2			// operations logged
	say	"log."
	mov	r0, r6
	addr	r1, text_dot_count
	bl	put_hex_then
	mov	r0, r9
	addr	r1, text_newline
	bl	put_hex_then
	mov	r0, r6
	mov	r1, r9
	bl	print_log
	add	r5, r5, #16
	add	r6, r6, #1
	b	2b
	// The cores QEMU models all have a cache type register; a core without
	// one returns its MIDR there. v4_caches_clean compares the two through
	// the MIDR the dispatcher leaves in r9, so entering it directly with
	// r9 = CTR shows what such a core gets. Not on CPUID-scheme cores,
	// where its whole-cache operations do not exist.
9:	bl	cpuid_scheme
	cmp	r0, #0
	bne	10f
	bl	ram_start
	add	r4, r0, #0x8000
	mrc	p15, 0, r9, c0, c0, 1
	addr	r10, op_log
	bl	v4_caches_clean
	addr	r0, op_log
	sub	r9, r10, r0
	mov	r9, r9, lsr #2
	say	"log."
	mov	r0, r6
	addr	r1, text_dot_count
	bl	put_hex_then
	mov	r0, r9
	addr	r1, text_newline
	bl	put_hex_then
	mov	r0, r6
	mov	r1, r9
	bl	print_log
10:	ldmfd	sp!, {r4-r11, pc}

// r0 = case number, r1 = count. Up to 1024 operands: every one, eight to a
// line "log.N=v v v". More: first, last and the common step (or 0 when the
// steps differ), as "log.N.first", "log.N.last", "log.N.step".
print_log:
	stmfd	sp!, {r4-r9, lr}
	mov	r4, r0
	mov	r5, r1
	addr	r6, op_log
	cmp	r5, #1024
	bhi	5f
	mov	r7, #0
1:	cmp	r7, r5
	bhs	4f
	and	r0, r7, #7
	cmp	r0, #0
	bne	2f
	say	"log."
	mov	r0, r4
	addr	r1, text_equals
	bl	put_hex_then
2:	ldr	r0, [r6, r7, lsl #2]
	add	r7, r7, #1
	addr	r1, text_space
	addr	r2, text_newline
	and	r3, r7, #7
	cmp	r3, #0
	cmpne	r7, r5
	moveq	r1, r2				// end of a line of eight, or the last
	bl	put_hex_then
	b	1b
4:	ldmfd	sp!, {r4-r9, pc}
5:	ldr	r7, [r6]			// first
	ldr	r8, [r6, #4]
	sub	r8, r8, r7			// step
	mov	r9, #1
6:	add	r0, r6, r9, lsl #2
	ldr	r1, [r0, #-4]
	ldr	r0, [r0]
	sub	r0, r0, r1
	cmp	r0, r8
	movne	r8, #0
	add	r9, r9, #1
	cmp	r9, r5
	blo	6b
	say	"log."
	mov	r0, r4
	addr	r1, text_dot_first
	bl	put_hex_then
	mov	r0, r7
	addr	r1, text_newline
	bl	put_hex_then
	say	"log."
	mov	r0, r4
	addr	r1, text_dot_last
	bl	put_hex_then
	sub	r0, r5, #1
	ldr	r0, [r6, r0, lsl #2]
	addr	r1, text_newline
	bl	put_hex_then
	say	"log."
	mov	r0, r4
	addr	r1, text_dot_step
	bl	put_hex_then
	mov	r0, r8
	addr	r1, text_newline
	bl	put_hex_then
	ldmfd	sp!, {r4-r9, pc}

	.ltorg

	.section .rodata.harness, "a"
	.balign	4
// start, end, caches_pending, 1 (0 ends the list)
clean_cases:
	.word	0x00001010, 0x00001050, 0, 1	// two 64-byte lines
	.word	0x00001000, 0x00001000, 0, 1	// empty, aligned start
	.word	0x00001010, 0x00001010, 0, 1	// empty, unaligned start
	.word	0x7fffff90, 0x80000070, 0, 1	// across 0x80000000
	.word	0x00001010, 0x00001050, 1, 1	// caches pending
	.word	0xffffff90, 0x00000000, 0, 1	// up to the top of the address space
	.word	0, 0, 0, 0
text_dot_count:	.asciz ".count="
text_dot_first:	.asciz ".first="
text_dot_last:	.asciz ".last="
text_dot_step:	.asciz ".step="
text_equals:	.asciz "="
#endif

	.section .rodata.harness, "a"
text_newline:	.asciz "\n"
text_space:	.asciz " "
	.balign	4
register_names:
	.asciz	"r4 ", "r5 ", "r6 ", "r7 ", "r8 ", "r10", "r11", "sp ", "lr "

	.bss
	.balign	16
failures:	.space	4
call_state:	.space	ST_DUMP + 9 * 4
hex_buffer:	.space	16
	.balign	16
		.space	4096
stack_top:
		.space	1024
exception_stack_top:
#ifdef HARNESS_OP_LOG
	.balign	16
op_log:		.space	16384 * 4
#endif
