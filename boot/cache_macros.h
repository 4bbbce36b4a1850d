// Assembler macros shared by the cache and MMU routines (boot/cache.S and
// boot/cache_on.S).
#ifndef BOOT_CACHE_MACROS_H
#define BOOT_CACHE_MACROS_H

// Makes sure SCTLR.CP15BEN (bit 5) is set, because the barriers that follow
// are CP15 operations, which ARMv7 disables while the bit is clear. The write
// that sets it takes effect at the next context synchronisation, which the
// CP15 form cannot give yet, so ARMv7 cores need the ISB instruction here.
// The ARMv6 cores that also report the CPUID scheme have no such instruction
// (it is undefined there) and no CP15BEN; should the bit read as clear on
// one, it gets the CP15 form. ID_ISAR4[19:16] says whether the barrier
// instructions exist. Clobbers the two registers and the flags.
	.macro	ensure_cp15ben sctlr, scratch
	mrc	p15, 0, \sctlr, c1, c0, 0
	tst	\sctlr, #0x20
	bne	.Lcp15ben_set\@
	orr	\sctlr, \sctlr, #0x20
	mrc	p15, 0, \scratch, c0, c2, 4	// ID_ISAR4
	tst	\scratch, #0xf0000		// barrier instructions?
	beq	.Lcp15ben_armv6\@
	mcr	p15, 0, \sctlr, c1, c0, 0
	.inst	0xf57ff06f			// ISB SY, which older assemblers lack
	b	.Lcp15ben_set\@
.Lcp15ben_armv6\@:
	mcr	p15, 0, \sctlr, c1, c0, 0
	mov	\scratch, #0
	mcr	p15, 0, \scratch, c7, c5, 4	// ISB as the CP15 operation
.Lcp15ben_set\@:
	.endm

#endif
