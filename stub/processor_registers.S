// Register reads for the EFI stub, callable from C++; each returns its
// register in r0 and touches nothing else.
	.syntax unified
	.arm
	.text

	.globl read_cpsr
	.type read_cpsr, %function
read_cpsr:
	mrs	r0, cpsr
	mov	pc, lr
	.size read_cpsr, . - read_cpsr

	.globl read_sctlr
	.type read_sctlr, %function
read_sctlr:
	mrc	p15, 0, r0, c1, c0, 0	// SCTLR
	mov	pc, lr
	.size read_sctlr, . - read_sctlr

	.globl read_hsctlr
	.type read_hsctlr, %function
read_hsctlr:
	mrc	p15, 4, r0, c1, c0, 0	// HSCTLR
	mov	pc, lr
	.size read_hsctlr, . - read_hsctlr

	.globl read_id_mmfr0
	.type read_id_mmfr0, %function
read_id_mmfr0:
	mrc	p15, 0, r0, c0, c1, 4	// ID_MMFR0
	mov	pc, lr
	.size read_id_mmfr0, . - read_id_mmfr0
