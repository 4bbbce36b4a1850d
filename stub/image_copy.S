// Runs a fresh copy of the image: what the copy's instructions are was
// written through the data cache, so it is cleaned to the point of
// unification and the instruction cache and branch predictor are emptied
// before anything executes there. Only ARMv7 firmware runs the EFI stub.
	.syntax unified
	.arm
	.text
	.globl run_image_copy
	.type run_image_copy, %function
// r0 = entry, r1 = image handle, r2 = system table, r3 = start,
// [sp] = size; returns the entry's status.
run_image_copy:
	push	{r4-r6, lr}
	ldr	r4, [sp, #16]		// size
	mov	r5, r1
	mov	r6, r2
	mov	r12, r0
	mrc	p15, 0, r1, c0, c0, 1	// CTR: DminLine in bits 19:16, in words
	lsr	r1, r1, #16
	and	r1, r1, #0xF
	mov	r2, #4
	lsl	r1, r2, r1		// smallest data cache line in bytes
	add	r4, r3, r4		// end
	sub	r2, r1, #1
	bic	r3, r3, r2
1:	cmp	r3, r4
	bhs	2f
	mcr	p15, 0, r3, c7, c11, 1	// DCCMVAU
	add	r3, r3, r1
	b	1b
2:	.inst	0xF57FF04F		// dsb sy
	mov	r0, #0
	mcr	p15, 0, r0, c7, c5, 0	// ICIALLU
	mcr	p15, 0, r0, c7, c5, 6	// BPIALL
	.inst	0xF57FF04F		// dsb sy
	.inst	0xF57FF06F		// isb sy
	mov	r0, r5
	mov	r1, r6
	mov	lr, pc		// A32 to A32, also on ARMv4
	mov	pc, r12
	pop	{r4-r6, pc}
	.size run_image_copy, . - run_image_copy
