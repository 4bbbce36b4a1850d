// Cache and MMU control for every ARMv4 to ARMv7 core: the dispatcher, the
// processor table, and the off and clean routines.
//
// This file is one contiguous stretch that the UEFI entry cleans as a single
// range together with the hand-over code that the link places right after
// it, so everything here lies in .text.cache_stretch, in this order:
// dispatcher, table, off entry and routines, clean entry and routines.
//
// No routine uses a stack or holds an absolute address: they run before the
// GOT is fixed up, before a stack exists, and again after the image has moved.
// A row of the table is reached pc-relative, and each of its slots is a single
// instruction, a return or a relative branch.
//
// Register contract of the three entries (r4 = output address, bit 0 set while
// the caches are still to be switched on later):
//   switch_caches_on   clobbers r0-r3, r6, r9-r12, lr   keeps r4, r5, r7, r8, sp
//   switch_caches_off  clobbers r0-r3, r9, r12          keeps r4-r8, r10, r11, sp, lr
//   clean_caches       clobbers r0-r3, r9-r12           keeps r4-r8, sp, lr
// The dispatcher leaves the MIDR in r9 for the family routine it enters.
//
// Barriers are written as their CP15 operations, which every family accepts
// (on the older ones the same encodings drain the write buffer and flush the
// prefetch buffer), so the file assembles for armv4 as well as for armv7-a.
// The one exception, the ISB after setting CP15BEN, is in cache_macros.h.

	.syntax unified
	.arm

// Test builds define CACHE_TEST_OP_LOG to record, through r10, the address
// or operand of each per-line or per-index step of a clean (a maintenance
// operation, or a load when cleaning by reading); in the image the hook is
// empty.
#ifdef CACHE_TEST_OP_LOG
	.macro	log_cache_op reg
	str	\reg, [r10], #4
	.endm
#else
	.macro	log_cache_op reg
	.endm
#endif

#include "boot/cache_macros.h"

	.section .text.cache_stretch, "ax"
	.balign	4

// r3 = offset of the slot in the row (8 on, 12 off, 16 clean), lr = the
// caller's return address. Walks the table with r12, r1 and r2 and continues
// at the slot of the first row whose masked value matches the MIDR.
	.globl	dispatch_cache_op
	.type	dispatch_cache_op, %function
dispatch_cache_op:
	mrc	p15, 0, r9, c0, c0, 0		// MIDR
	adr	r12, processor_type_table
1:	ldr	r1, [r12]			// value
	ldr	r2, [r12, #4]			// mask
	eor	r1, r1, r9
	tst	r1, r2
	addeq	pc, r12, r3			// matched: into the slot
	add	r12, r12, #20
	b	1b				// the last row matches everything
	.size	dispatch_cache_op, . - dispatch_cache_op

// A row: MIDR value, MIDR mask, then the on, off and clean slots. A slot
// named "none" returns at once.
	.macro	slot routine
	.ifc	\routine, none
	mov	pc, lr
	.else
	b	\routine
	.endif
	.endm

	.macro	processor_row value, mask, on, off, clean
	.word	\value, \mask
	slot	\on
	slot	\off
	slot	\clean
	.endm

	.globl	processor_type_table
	.type	processor_type_table, %object
processor_type_table:
	// ARM6 and earlier ARM7 parts: identification formats with nothing to do.
	processor_row 0x41000000, 0xff00f000, none, none, none
	processor_row 0x41007000, 0xfff8fe00, none, none, none
	// ARM720T: MMU, write-through cache with nothing to clean.
	processor_row 0x41807200, 0xffffff00, v4_caches_on, v4_caches_off, none
	// ARM740T and ARM940T: protection units.
	processor_row 0x41007400, 0xff00ff00, mpu740_caches_on, mpu740_caches_off, mpu740_caches_clean
	processor_row 0x41009400, 0xff00ff00, mpu940_caches_on, mpu940_caches_off, mpu940_caches_clean
	// ARM926: cleans with the test-and-clean operation.
	processor_row 0x41069260, 0xff0ffff0, v4_caches_on, v4_caches_off, v5tej_caches_clean
	// Any other ARM7-numbered part.
	processor_row 0x00007000, 0x0000f000, none, none, none
	// StrongARM SA-110, SA-1100 and SA-1110.
	processor_row 0x4401a100, 0xffffffe0, v4_caches_on, v4_caches_off, v4_caches_clean
	processor_row 0x6901b110, 0xfffffff0, v4_caches_on, v4_caches_off, v4_caches_clean
	// Implementer 0x56 (Marvell) ARMv5TE parts.
	processor_row 0x56056900, 0xffffff00, v4_caches_on, v4_caches_off, v4_caches_clean
	processor_row 0x56158000, 0xfffff000, v4_caches_on, v4_caches_off, v5tej_caches_clean
	processor_row 0x56050000, 0xff0f0000, v4_caches_on, v4_caches_off, v5tej_caches_clean
	// Faraday FA526.
	processor_row 0x66015261, 0xff01fff1, fa526_caches_on, v4_caches_off, fa526_caches_clean
	// By architecture: ARMv4T, ARMv5TE, ARMv5TEJ, ARMv6 (ARM11 numbering).
	processor_row 0x00020000, 0x000f0000, v4_caches_on, v4_caches_off, v4_caches_clean
	processor_row 0x00050000, 0x000f0000, v4_caches_on, v4_caches_off, v4_caches_clean
	processor_row 0x00060000, 0x000f0000, v4_caches_on, v4_caches_off, v5tej_caches_clean
	processor_row 0x0007b000, 0x000ff000, v6_caches_on, v4_caches_off, v6_caches_clean
	// CPUID identification scheme.
	processor_row 0x000f0000, 0x000f0000, v7_caches_on, v7_caches_off, v7_caches_clean
	// Anything else: leave the caches as the loader set them.
	processor_row 0x00000000, 0x00000000, none, none, none
	.size	processor_type_table, . - processor_type_table

// ---------------------------------------------------------------------------
// Off: MMU or protection unit and data cache off. The instruction cache
// enable bit stays as it is.

	.globl	switch_caches_off
	.type	switch_caches_off, %function
switch_caches_off:
	mov	r3, #12
	b	dispatch_cache_op
	.size	switch_caches_off, . - switch_caches_off

// M, C and W cleared; both caches and the TLBs invalidated. Also serves the
// ARMv6 and FA526 rows.
	.globl	v4_caches_off
	.type	v4_caches_off, %function
v4_caches_off:
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #0xd
	mcr	p15, 0, r0, c1, c0, 0
	mov	r0, #0
	mcr	p15, 0, r0, c7, c7, 0		// invalidate both caches
	mcr	p15, 0, r0, c8, c7, 0		// invalidate TLBs
	mov	pc, lr
	.size	v4_caches_off, . - v4_caches_off

	.globl	v7_caches_off
	.type	v7_caches_off, %function
v7_caches_off:
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #0x5			// M and C
	mcr	p15, 0, r0, c1, c0, 0
	mov	r0, #0
	mcr	p15, 0, r0, c8, c7, 0		// TLBIALL
	mcr	p15, 0, r0, c7, c5, 6		// BPIALL
	mcr	p15, 0, r0, c7, c10, 4		// DSB
	mcr	p15, 0, r0, c7, c5, 4		// ISB
	mov	pc, lr
	.size	v7_caches_off, . - v7_caches_off

	.globl	mpu940_caches_off
	.type	mpu940_caches_off, %function
mpu940_caches_off:
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #0xd			// protection unit, C, bit 3
	mcr	p15, 0, r0, c1, c0, 0
	mov	r0, #0
	mcr	p15, 0, r0, c7, c10, 4		// drain write buffer
	mcr	p15, 0, r0, c7, c6, 0		// invalidate data cache
	mcr	p15, 0, r0, c7, c5, 0		// invalidate instruction cache
	mov	pc, lr
	.size	mpu940_caches_off, . - mpu940_caches_off

	.globl	mpu740_caches_off
	.type	mpu740_caches_off, %function
mpu740_caches_off:
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #0xd
	mcr	p15, 0, r0, c1, c0, 0
	mov	r0, #0
	mcr	p15, 0, r0, c7, c0, 0		// invalidate the whole cache
	mov	pc, lr
	.size	mpu740_caches_off, . - mpu740_caches_off

// ---------------------------------------------------------------------------
// Clean: r0 = start, r1 = end (exclusive). Only the ARMv7 routine uses the
// range; it finds the end in r11. While caches_pending (r4 bit 0) is set the
// data cache is off and holds nothing to write back.

	.globl	clean_caches
	.type	clean_caches, %function
clean_caches:
	mov	r11, r1
	mov	r3, #16
	b	dispatch_cache_op
	.size	clean_caches, . - clean_caches

// Cleans by reading: loads one word per line over an area the size of the
// data cache, starting at this code, which evicts every dirty line. Cores
// without a cache type register return the MIDR for it and get 64 KiB in
// 32-byte lines.
	.globl	v4_caches_clean
	.type	v4_caches_clean, %function
v4_caches_clean:
	tst	r4, #1
	movne	pc, lr
	mov	r1, #0x10000			// size
	mov	r2, #32				// line
	mrc	p15, 0, r3, c0, c0, 1		// CTR
	teq	r3, r9
	beq	1f
	mov	r12, r3, lsr #18
	and	r12, r12, #7
	mov	r1, #1024
	mov	r1, r1, lsl r12			// 1024 << CTR[20:18]
	tst	r3, #0x4000
	addne	r1, r1, r1, lsr #1		// M bit: one and a half times
	mov	r12, r3, lsr #12
	and	r12, r12, #3
	mov	r2, #8
	mov	r2, r2, lsl r12			// 8 << CTR[13:12]
	// The area starts at the current program counter rounded down to 64.
	.globl	v4_clean_read_origin
1:
v4_clean_read_origin:
	adr	r3, .
	bic	r3, r3, #0x3f
	add	r12, r3, r1			// end of the area
2:	log_cache_op r3
	ldr	r0, [r3]
	add	r3, r3, r2
	cmp	r3, r12
	blo	2b
	mov	r0, #0
	mcr	p15, 0, r0, c7, c5, 0		// invalidate instruction cache
	mcr	p15, 0, r0, c7, c6, 0		// invalidate data cache
	mcr	p15, 0, r0, c7, c10, 4		// drain write buffer
	mov	pc, lr
	.size	v4_caches_clean, . - v4_caches_clean

// Test, clean and invalidate reports in the flags; Z set once no dirty line
// is left.
	.globl	v5tej_caches_clean
	.type	v5tej_caches_clean, %function
v5tej_caches_clean:
	tst	r4, #1
	movne	pc, lr
1:	mrc	p15, 0, APSR_nzcv, c7, c14, 3
	bne	1b
	mov	r0, #0
	mcr	p15, 0, r0, c7, c5, 0		// invalidate instruction cache
	mcr	p15, 0, r0, c7, c10, 4		// drain write buffer
	mov	pc, lr
	.size	v5tej_caches_clean, . - v5tej_caches_clean

// The instruction cache is invalidated and the write buffer drained even
// while the data cache is still to be switched on.
	.globl	v6_caches_clean
	.type	v6_caches_clean, %function
v6_caches_clean:
	mov	r1, #0
	tst	r4, #1
	mcreq	p15, 0, r1, c7, c14, 0		// clean and invalidate data cache
	mcr	p15, 0, r1, c7, c5, 0		// invalidate instruction cache
	mcreq	p15, 0, r1, c7, c15, 0		// clean and invalidate unified cache
	mcr	p15, 0, r1, c7, c10, 4		// drain write buffer
	mov	pc, lr
	.size	v6_caches_clean, . - v6_caches_clean

// Cores that still offer the ARMv6 whole-cache operations (ID_MMFR1[19:16]
// non-zero) clean the whole data cache; the others clean the range line by
// line. The walk tests before it steps, so it stops at the last line even
// when that is the top of the address space.
	.globl	v7_caches_clean
	.type	v7_caches_clean, %function
v7_caches_clean:
	ensure_cp15ben r2, r3
	tst	r4, #1
	bne	3f
	mrc	p15, 0, r2, c0, c1, 5		// ID_MMFR1
	tst	r2, #0xf0000
	movne	r2, #0
	mcrne	p15, 0, r2, c7, c14, 0		// clean and invalidate data cache
	bne	3f
	mrc	p15, 0, r3, c0, c0, 1		// CTR
	mov	r3, r3, lsr #16
	and	r3, r3, #0xf
	mov	r2, #4
	mov	r2, r2, lsl r3			// DminLine in bytes
	sub	r3, r2, #1
	bic	r0, r0, r3			// first line
	sub	r11, r11, #1
	bic	r11, r11, r3			// last line
	cmp	r0, r11
	bhi	3f				// empty range, aligned start
2:	log_cache_op r0
	mcr	p15, 0, r0, c7, c14, 1		// DCCIMVAC
	cmp	r0, r11
	add	r0, r0, r2
	blo	2b
3:	mov	r2, #0
	mcr	p15, 0, r2, c7, c10, 4		// DSB
	mcr	p15, 0, r2, c7, c5, 0		// ICIALLU
	mcr	p15, 0, r2, c7, c10, 4		// DSB
	mcr	p15, 0, r2, c7, c5, 4		// ISB
	mov	pc, lr
	.size	v7_caches_clean, . - v7_caches_clean

	.globl	fa526_caches_clean
	.type	fa526_caches_clean, %function
fa526_caches_clean:
	tst	r4, #1
	movne	pc, lr
	mov	r1, #0
	mcr	p15, 0, r1, c7, c14, 0		// clean and invalidate data cache
	mcr	p15, 0, r1, c7, c5, 0		// invalidate instruction cache
	mcr	p15, 0, r1, c7, c10, 4		// drain write buffer
	mov	pc, lr
	.size	fa526_caches_clean, . - fa526_caches_clean

// Every entry by index: 8 segments (bits 7:5) of 64 indices (bits 31:26),
// highest first.
	.globl	mpu940_caches_clean
	.type	mpu940_caches_clean, %function
mpu940_caches_clean:
	tst	r4, #1
	movne	pc, lr
	mov	r1, #7 << 5			// segment
1:	mov	r2, #63 << 26			// index
2:	orr	r3, r2, r1
	log_cache_op r3
	mcr	p15, 0, r3, c7, c14, 2		// clean and invalidate entry by index
	subs	r2, r2, #1 << 26
	bhs	2b
	subs	r1, r1, #1 << 5
	bhs	1b
	mov	r0, #0
	mcr	p15, 0, r0, c7, c5, 0		// invalidate instruction cache
	mcr	p15, 0, r0, c7, c10, 4		// drain write buffer
	mov	pc, lr
	.size	mpu940_caches_clean, . - mpu940_caches_clean

// A write-through cache: invalidating it is all there is to do.
	.globl	mpu740_caches_clean
	.type	mpu740_caches_clean, %function
mpu740_caches_clean:
	tst	r4, #1
	movne	pc, lr
	mov	r0, #0
	mcr	p15, 0, r0, c7, c0, 0		// invalidate the whole cache
	mov	pc, lr
	.size	mpu740_caches_clean, . - mpu740_caches_clean
