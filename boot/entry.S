// The classic entry and the sequence both boot paths share, up to the jump
// into the kernel. It runs position independent, first at the load address
// and, after a self-move, in the copy; every address is the program counter
// plus a distance, apart from the link addresses in image_layout_words.
//
// Boot state, from the step that sets it to the hand-over:
//   r4  output address; bit 0 set while the caches are still to be switched on
//   r7  machine number
//   r8  device-tree address (the loader's r2, unchanged)
//   sp  stack top (BSS end + 4 KiB)
//   the SPSR of the mode the sequence runs in: the boot mode (0x1A = HYP)
#include "boot/arm_ops.h"
#include "boot/image_layout.h"

	.syntax unified
	.arm
	.section .text.entry, "ax"

#define KERNEL_OFFSET		0x8000
#define HEAP_SIZE		0x10000
#define TABLE_ROOM		0x4000
#define MOVE_GAP		0x900

// rd = run address of the item whose distance from image_layout_words is at
// offset off; rt is a scratch register.
.macro layout_address rd, rt, off
	adr	\rt, image_layout_words
	ldr	\rd, [\rt, #\off]
	add	\rd, \rd, \rt
.endm

// rd = the inflated size, read a byte at a time: the word need not be aligned.
.macro read_inflated_size rd, ra, rt
	layout_address \ra, \rt, LAYOUT_INFLATED_SIZE
	ldrb	\rd, [\ra]
	ldrb	\rt, [\ra, #1]
	orr	\rd, \rd, \rt, lsl #8
	ldrb	\rt, [\ra, #2]
	orr	\rd, \rd, \rt, lsl #16
	ldrb	\rt, [\ra, #3]
	orr	\rd, \rd, \rt, lsl #24
.endm

	.globl boot_entry
	.type boot_entry, %function
boot_entry:
	mrs	r9, cpsr		// the boot mode, kept across the next calls
	bl	hyp_mode_prepare	// acts only in HYP mode; changes r4, r7
	mov	r7, r1
	mov	r8, r2
	tst	r9, #3			// USR mode: ask the semihosting host for SVC mode
	bne	1f
	mov	r0, #0x17
	svc	0x123456
1:	mrs	r0, cpsr
	bic	r0, r0, #PSR_MODE_MASK
	orr	r0, r0, #PSR_SVC_IRQ_FIQ_MASKED
	mrs	r1, cpsr
	and	r1, r1, #PSR_MODE_MASK
	teq	r1, #PSR_MODE_HYP
	bne	2f
	orr	r0, r0, #PSR_A_BIT	// leaving HYP: asynchronous aborts masked too
	msr	spsr_cxsf, r0
	adr	r1, 3f
	MSR_ELR_HYP(1)
	ERET_INSN
2:	msr	cpsr_c, r0		// mode, I and F; the A bit stays as it is
3:	msr	spsr_cxsf, r9		// SPSR_svc = the boot mode
	.size boot_entry, . - boot_entry

	.globl choose_output_address
	.type choose_output_address, %function
choose_output_address:
	mov	r0, pc
	and	r0, r0, #0xF8000000	// provisional start of RAM: the 128 MiB block we run in
	layout_address sp, r1, LAYOUT_STACK_TOP
	// Calls into C++ need sp 8-byte aligned; the image itself need only be
	// 4-byte aligned. Nothing else uses sp before it is set again.
	bic	sp, sp, #7
	mov	r1, r8
	bl	fix_memory_start	// r0 = start of RAM from the loader's device tree
	add	r4, r0, #KERNEL_OFFSET
	// Defer the caches while the output address lies just above the running
	// code, where the first-level table would overwrite it; otherwise now.
	mov	r0, pc
	cmp	r0, r4
	bhs	1f
	layout_address r1, r2, LAYOUT_CACHE_THRESHOLD
	cmp	r4, r1
	orrlo	r4, r4, #1
	blo	move_out_of_the_way
1:	bl	switch_caches_on
	.size choose_output_address, . - choose_output_address

// Resumes here in the copy after a move; the overlap test then finds none.
	.globl move_out_of_the_way
	.type move_out_of_the_way, %function
move_out_of_the_way:
	layout_address sp, r1, LAYOUT_STACK_TOP
	read_inflated_size r9, r0, r1
	// No overlap when the kernel starts above our heap and the table room.
	add	r0, sp, #(HEAP_SIZE + TABLE_ROOM)
	cmp	r4, r0
	bhs	fix_got_clear_bss
	// Nor when it ends at or below the code that still has to run.
	add	r10, r4, r9		// K: the kernel's end
	adr	r0, fix_got_clear_bss
	cmp	r10, r0
	bls	fix_got_clear_bss

	add	r10, r10, #MOVE_GAP
	bic	r10, r10, #0xFF		// D: where the copy goes
	adr	r11, move_out_of_the_way
	bic	r11, r11, #31		// S: where the copy starts

	// In HYP boot mode the stub's vectors must already point into the copy,
	// which may overwrite the ones in use now.
	mrs	r0, spsr
	and	r0, r0, #PSR_MODE_MASK
	teq	r0, #PSR_MODE_HYP
	bne	1f
	ldr	r0, 4f
5:	add	r0, pc, r0		// run address of hyp_vector_table
	sub	r0, r0, r11
	add	r0, r0, r10
	bl	hvc_set_vector_base

1:	layout_address r9, r0, LAYOUT_IMAGE_END
	sub	r9, r9, r11
	add	r9, r9, #31
	bic	r9, r9, #31		// L: length of the copy
	add	r0, r11, r9		// source, from the top down
	add	r1, r10, r9		// destination, from the top down
2:	ldmdb	r0!, {r2, r3, r5, r6, r9, r10, r12, lr}
	stmdb	r1!, {r2, r3, r5, r6, r9, r10, r12, lr}
	cmp	r0, r11
	bhi	2b
	sub	r6, r1, r0		// M: the move distance (clean_caches keeps r6)
	// Clean the copy with the room of its BSS and stack. The old clean code
	// still stands: the copy begins MOVE_GAP above the kernel's end, which
	// lies above fix_got_clear_bss, and the cache code follows close behind.
	mov	r0, r1
	add	r1, sp, r6
	bl	clean_caches
	adr	r0, move_out_of_the_way
	add	r0, r0, r6
	mov	pc, r0			// start again in the copy
4:	.word	hyp_vector_table - (5b + 8)
	.size move_out_of_the_way, . - move_out_of_the_way

// From here on everything may run after the kernel has overwritten what lies
// before this point.
	.globl fix_got_clear_bss
	.type fix_got_clear_bss, %function
fix_got_clear_bss:
	adr	r0, image_layout_words
	ldmia	r0, {r1, r2, r3, r9, r10}	// link addresses: block, BSS start/end, GOT start/end
	subs	r0, r0, r1		// the load delta
	beq	2f
	add	r2, r2, r0
	add	r3, r3, r0
	add	r9, r9, r0
	add	r10, r10, r0
1:	ldr	r1, [r9]
	add	r1, r1, r0
	str	r1, [r9], #4
	cmp	r9, r10
	blo	1b
2:	mov	r0, #0
	mov	r1, #0
	mov	r10, #0
	mov	r11, #0
	b	4f
3:	stmia	r2!, {r0, r1, r10, r11}
4:	cmp	r2, r3
	blo	3b
	.size fix_got_clear_bss, . - fix_got_clear_bss

	.globl inflate_and_enter
	.type inflate_and_enter, %function
inflate_and_enter:
	tst	r4, #1
	beq	1f
	bic	r4, r4, #1
	bl	switch_caches_on
1:	mov	r0, r4
	mov	r1, sp			// the heap starts at the stack top
	add	r2, sp, #HEAP_SIZE
	mov	r3, r7
	bic	sp, sp, #7		// 8-byte aligned for the C++ below
	bl	unpack_kernel_image	// returns only when the kernel is in place
	read_inflated_size r1, r0, r2
	mov	r0, r4
	add	r1, r4, r1
	bl	clean_caches
	bl	switch_caches_off
	mrs	r0, spsr
	and	r0, r0, #PSR_MODE_MASK
	teq	r0, #PSR_MODE_HYP
	bne	jump_to_kernel
	// Entered in HYP mode: the kernel starts there too, reached through the
	// HYP trap entry of handover_hyp_vectors.
	ldr	r0, 3f
2:	add	r0, pc, r0
	bl	hvc_set_vector_base
	HVC_0_INSN
3:	.word	handover_hyp_vectors - (2b + 8)
	.size inflate_and_enter, . - inflate_and_enter

	.balign 4
	.globl image_layout_words
	.type image_layout_words, %object
image_layout_words:
	.word	image_layout_words	// link addresses, corrected by the load delta
	.word	_bss_start
	.word	_bss_end
	.word	GOT
	.word	GOT_end
	.word	_stack_top - image_layout_words	// distances from this block
	.word	_image_end - image_layout_words
	.word	inflated_size_word - image_layout_words
	.word	(_bss_end + 0x103FF8) - image_layout_words
	.size image_layout_words, . - image_layout_words
