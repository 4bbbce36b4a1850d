// Plays a firmware that runs in HYP mode with its own HYP translation on:
// builds a flat long-descriptor map of 1 GiB blocks, switches the HYP MMU and
// caches on, then calls the image's entry with r0, r1, r2 from its parameter
// block. Entered in HYP mode with the MMU off. ARMv7 with virtualisation.
	.syntax unified
	.arch armv7-a
	.arch_extension virt
	.arm
	.text
	.globl _start
_start:
	adr	r12, parameters
	ldr	r4, [r12, #16]		// where the map goes (4 KiB aligned)
	// Four level-1 block entries: output address i << 30, access flag,
	// inner shareable, AP[1] (set in HYP), attribute index 0.
	mov	r5, #0
	ldr	r6, =0x741
1:	orr	r8, r6, r5, lsl #30
	mov	r9, #0
	add	r10, r4, r5, lsl #3
	strd	r8, r9, [r10]
	add	r5, r5, #1
	cmp	r5, #4
	blo	1b
	dsb
	mov	r0, #0xFF		// attribute 0: normal memory, write-back
	mcr	p15, 4, r0, c10, c2, 0	// HMAIR0
	ldr	r0, =0x80003500		// T0SZ 0, walks inner/outer write-back, inner shareable
	mcr	p15, 4, r0, c2, c0, 2	// HTCR
	mov	r1, #0
	mcrr	p15, 4, r4, r1, c2	// HTTBR
	mcr	p15, 4, r0, c8, c7, 0	// TLBIALLH
	dsb
	isb
	mrc	p15, 4, r0, c1, c0, 0	// HSCTLR
	ldr	r1, =0x1005		// M, C, I
	orr	r0, r0, r1
	mcr	p15, 4, r0, c1, c0, 0
	isb
	ldmia	r12, {r0, r1, r2, r3}
	blx	r3
	b	.
	.ltorg
	.balign 4
parameters:			// filled in by the test: r0, r1, r2, entry, map address
	.word	0, 0, 0, 0, 0
