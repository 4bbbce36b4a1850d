// Switching the caches on: the on entry and routines, the flat section map
// and the MMU switch. Called at most once per boot and never once the caches
// are on their way off, so it need not lie in the stretch the UEFI entry
// cleans for the code that runs then.
//
// switch_caches_on: r4 = output address (bit 0 ignored), caches and MMU or
// protection unit off, code running at its physical address, the 16 KiB
// below the output address free. Clobbers r0-r3, r6, r9-r12 and lr; keeps
// r4, r5, r7, r8 and sp. No stack, no absolute address.
//
// The on routines that build a table keep their return address in r12
// while they call build_flat_section_map and mmu_switch_on.

	.syntax unified
	.arm

#include "boot/cache_macros.h"

	.section .text.cache_on, "ax"
	.balign	4

	.globl	switch_caches_on
	.type	switch_caches_on, %function
switch_caches_on:
	mov	r3, #8
	b	dispatch_cache_op
	.size	switch_caches_on, . - switch_caches_on

// ARMv6 (ARM11 numbering): alignment faults off and unaligned access on
// first, then the same as v4, into which it falls through.
	.globl	v6_caches_on
	.type	v6_caches_on, %function
v6_caches_on:
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #0x2			// A
	orr	r0, r0, #0x400000		// U
	mcr	p15, 0, r0, c1, c0, 0
	.size	v6_caches_on, . - v6_caches_on

// MMU with the flat map, write-back caches over the window, I cache,
// round-robin replacement. The caches are not invalidated first.
	.globl	v4_caches_on
	.type	v4_caches_on, %function
v4_caches_on:
	mov	r12, lr
	mov	r6, #0x1e			// section, B, C, bit 4
	bl	build_flat_section_map
	mov	r0, #0
	mcr	p15, 0, r0, c7, c10, 4		// drain write buffer
	mcr	p15, 0, r0, c8, c7, 0		// invalidate TLBs
	mrc	p15, 0, r0, c1, c0, 0
	orr	r0, r0, #0x5000			// I, RR
	orr	r0, r0, #0x0030			// bits 4 and 5
	bl	mmu_switch_on
	mov	r0, #0
	mcr	p15, 0, r0, c8, c7, 0		// invalidate TLBs
	mov	pc, r12
	.size	v4_caches_on, . - v4_caches_on

	.globl	fa526_caches_on
	.type	fa526_caches_on, %function
fa526_caches_on:
	mov	r12, lr
	mov	r6, #0x1e
	bl	build_flat_section_map
	mov	r0, #0
	mcr	p15, 0, r0, c7, c7, 0		// invalidate both caches
	mcr	p15, 0, r0, c7, c10, 4		// drain write buffer
	mcr	p15, 0, r0, c8, c7, 0		// invalidate TLBs
	mrc	p15, 0, r0, c1, c0, 0
	orr	r0, r0, #0x1000			// I
	bl	mmu_switch_on
	mov	r0, #0
	mcr	p15, 0, r0, c8, c7, 0		// invalidate TLBs
	mov	pc, r12
	.size	fa526_caches_on, . - fa526_caches_on

// CPUID-scheme cores. With a VMSA (ID_MMFR0[3:0] non-zero) the MMU comes on
// with the flat map, domain 0 as client so that execute-never applies;
// without one (PMSA cores) only the caches come on and the translation
// registers, which such cores lack, are left alone. r11 holds the VMSA test
// across the map building.
	.globl	v7_caches_on
	.type	v7_caches_on, %function
v7_caches_on:
	mov	r12, lr
	ensure_cp15ben r0, r1
	mrc	p15, 0, r11, c0, c1, 4		// ID_MMFR0
	ands	r11, r11, #0xf			// VMSA?
	movne	r6, #0x0e			// section, B, C: executable normal memory
	blne	build_flat_section_map
	mov	r0, #0
	mcr	p15, 0, r0, c7, c10, 4		// DSB
	cmp	r11, #0
	mcrne	p15, 0, r0, c8, c7, 0		// TLBIALL
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #0x10000000		// TRE
	bic	r0, r0, #0x2			// A
	orr	r0, r0, #0x3c			// C, bits 3 and 4, CP15BEN
	orr	r0, r0, #0x5000			// I, RR
	orr	r0, r0, #0x400000		// U
	orrne	r0, r0, #0x1			// M
	mrcne	p15, 0, r1, c2, c0, 2		// TTBCR
	bicne	r1, r1, #0x80000000		// EAE: short descriptors
	bicne	r1, r1, #0x17			// PD0, N: walk TTBR0 for everything
	mcrne	p15, 0, r3, c2, c0, 0		// TTBR0 = table, attributes 0
	mvnne	r2, #0x2
	mcrne	p15, 0, r2, c3, c0, 0		// DACR: domain 0 client, others manager
	mcrne	p15, 0, r1, c2, c0, 2
	mov	r1, #0
	mcr	p15, 0, r1, c7, c5, 4		// ISB
	mcr	p15, 0, r0, c1, c0, 0
	mrc	p15, 0, r0, c1, c0, 0
	mcr	p15, 0, r1, c7, c5, 4		// ISB
	mov	pc, r12
	.size	v7_caches_on, . - v7_caches_on

// Protection unit: region 7 over all 4 GiB, cacheable, bufferable, full
// access on both sides; the other regions are left as they are.
	.globl	mpu940_caches_on
	.type	mpu940_caches_on, %function
mpu940_caches_on:
	mov	r0, #0x3f			// base 0, 4 GiB, enabled
	mcr	p15, 0, r0, c6, c7, 0		// region 7, data
	mcr	p15, 0, r0, c6, c7, 1		// region 7, instruction
	mov	r0, #0x80			// region 7
	mcr	p15, 0, r0, c2, c0, 0		// cacheable, data
	mcr	p15, 0, r0, c2, c0, 1		// cacheable, instruction
	mcr	p15, 0, r0, c3, c0, 0		// bufferable
	mov	r0, #0xc000			// region 7 full access
	mcr	p15, 0, r0, c5, c0, 1		// access, instruction
	mcr	p15, 0, r0, c5, c0, 0		// access, data
	mov	r0, #0
	mcr	p15, 0, r0, c7, c10, 4		// drain write buffer
	mcr	p15, 0, r0, c7, c5, 0		// invalidate instruction cache
	mcr	p15, 0, r0, c7, c6, 0		// invalidate data cache
	mrc	p15, 0, r0, c1, c0, 0
	orr	r0, r0, #0x1000			// I
	orr	r0, r0, #0x2d			// protection unit, C, bits 3 and 5
	mcr	p15, 0, r0, c1, c0, 0
	mov	r0, #0
	mcr	p15, 0, r0, c7, c5, 0		// invalidate instruction cache
	mcr	p15, 0, r0, c7, c6, 0		// invalidate data cache
	mov	pc, lr
	.size	mpu940_caches_on, . - mpu940_caches_on

	.globl	mpu740_caches_on
	.type	mpu740_caches_on, %function
mpu740_caches_on:
	mov	r0, #0x3f			// base 0, 4 GiB, enabled
	mcr	p15, 0, r0, c6, c7, 0		// region 7
	mov	r0, #0x80			// region 7
	mcr	p15, 0, r0, c2, c0, 0		// cacheable
	mcr	p15, 0, r0, c3, c0, 0		// bufferable
	mov	r0, #0xc000			// region 7 full access
	mcr	p15, 0, r0, c5, c0, 0		// access
	mov	r0, #0
	mcr	p15, 0, r0, c7, c0, 0		// invalidate the whole cache
	mrc	p15, 0, r0, c1, c0, 0
	orr	r0, r0, #0xd			// protection unit, C, bit 3
	mcr	p15, 0, r0, c1, c0, 0
	mov	r0, #0
	mcr	p15, 0, r0, c7, c0, 0		// invalidate the whole cache
	mov	pc, lr
	.size	mpu740_caches_on, . - mpu740_caches_on

// r4 = output address, r6 = RAM flags (descriptor bits 4:1). Builds the
// 4096 section descriptors of an identity map at T = (r4 - 16 KiB) rounded
// down to 16 KiB: cacheable over the 256 MiB window from T rounded down to
// 256 KiB, uncached (and execute-never on ARMv7) elsewhere, plus the
// sections of the running boot code cacheable wherever it runs: this
// code's section and the next, and every section from boot_entry to the end
// of the code, all of which may run with the MMU on (the entry sequence and
// the cache stretch lie below this code and may sit in the section below
// its own). Returns r3 = T. Clobbers r0-r2, r9, r10; keeps r6, r11, r12.
//
// A window that would reach past 4 GiB (table at or above 0xF0000000) wraps
// to an end below its start and so leaves the window uncached; only the
// code's sections stay cacheable there. Code in the last MiB gets no section
// past the end of the address space.
	.globl	build_flat_section_map
	.type	build_flat_section_map, %function
build_flat_section_map:
	sub	r3, r4, #0x4000
	mov	r3, r3, lsr #14
	mov	r3, r3, lsl #14			// T
	mov	r9, r3, lsr #18
	mov	r9, r9, lsl #18			// W
	add	r10, r9, #0x10000000		// E
	mov	r0, #0				// section base S = i << 20
1:	orr	r1, r0, #0xc00			// AP full access, domain 0
	cmp	r0, r9
	cmphs	r10, r0				// W <= S, then S < E?
	orrhi	r1, r1, r6			// in the window: RAM flags
	orrls	r1, r1, #0x12			// elsewhere: uncached, bit 4
	str	r1, [r3, r0, lsr #18]		// entry i at T + 4 * i
	adds	r0, r0, #0x100000
	bne	1b				// S wraps to 0 after entry 4095
	// The code's sections: from boot_entry's up to the higher of the
	// section of the code's last byte and the one after this code's.
	adr	r9, build_flat_section_map
	adr	r0, 3f
	ldr	r1, [r0]
	add	r0, r0, r1			// boot_entry
	cmp	r0, r9
	movhi	r0, #0				// below 0: from the bottom
	adr	r2, 4f
	ldr	r1, [r2]
	adds	r2, r2, r1			// end of the code
	mvncs	r2, #0				// past 4 GiB: up to the top
	subcc	r2, r2, #1			// its last byte
	adds	r9, r9, #0x100000		// the section after this code's
	mvncs	r9, #0				// none past 4 GiB
	cmp	r2, r9
	movlo	r2, r9
	mov	r0, r0, lsr #20
	mov	r0, r0, lsl #20
	mov	r2, r2, lsr #20
	mov	r2, r2, lsl #20
2:	orr	r1, r0, r6
	orr	r1, r1, #0xc00
	str	r1, [r3, r0, lsr #18]
	cmp	r0, r2
	addlo	r0, r0, #0x100000
	blo	2b
	mov	pc, lr
3:	.word	boot_entry - 3b
4:	.word	_code_end - 4b
	.size	build_flat_section_map, . - build_flat_section_map

// r0 = new SCTLR without M, C and W; r3 = table. Clobbers r0, r1.
// The control register write, its read-back and the return share one
// aligned 32-byte block, so that they are fetched together while the
// translation changes; the return depends on the read-back so that it
// cannot overtake the write.
	.globl	mmu_switch_on
	.type	mmu_switch_on, %function
mmu_switch_on:
	orr	r0, r0, #0xd			// M, C, W
	mcr	p15, 0, r3, c2, c0, 0		// TTBR0 = table, attributes 0
	mvn	r1, #0
	mcr	p15, 0, r1, c3, c0, 0		// DACR: every domain manager
	.balign	32
	mcr	p15, 0, r0, c1, c0, 0
	mrc	p15, 0, r0, c1, c0, 0
	sub	pc, lr, r0, lsr #32		// lr - 0, once r0 is read back
	.size	mmu_switch_on, . - mmu_switch_on
