// Plays the firmware's part before the image's UEFI entry: switches the MMU
// and caches on over an identity map of its own, as firmware leaves them,
// then calls the entry with r0, r1, r2 from its parameter block. ARMv7 only.
	.syntax unified
	.arch armv7-a
	.arm
	.text
	.globl _start
_start:
	adr	r12, parameters
	ldr	r4, [r12, #16]		// where the identity map goes (16 KiB aligned)
	mov	r5, #0
	ldr	r6, =0xC0E		// section, normal memory, write-back, full access
1:	orr	r7, r6, r5, lsl #20
	str	r7, [r4, r5, lsl #2]
	add	r5, r5, #1
	cmp	r5, #4096
	blo	1b
	dsb
	mcr	p15, 0, r4, c2, c0, 0	// TTBR0
	mov	r5, #0
	mcr	p15, 0, r5, c2, c0, 2	// TTBCR
	mvn	r5, #0
	mcr	p15, 0, r5, c3, c0, 0	// DACR: all managers
	mcr	p15, 0, r5, c8, c7, 0	// TLBIALL
	dsb
	isb
	mrc	p15, 0, r5, c1, c0, 0
	ldr	r6, =0x1005		// M, C, I
	orr	r5, r5, r6
	mcr	p15, 0, r5, c1, c0, 0
	isb
	ldmia	r12, {r0, r1, r2, r3}
	blx	r3
	b	.
	.ltorg
	.balign 4
parameters:			// filled in by the test: r0, r1, r2, entry, map address
	.word	0, 0, 0, 0, 0
