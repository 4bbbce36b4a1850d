// The cases file of the decoder's ARM check, made at build time.
	.section .rodata
	.balign 4
	.globl xz_arm_cases
	.hidden xz_arm_cases
xz_arm_cases:
	.incbin "xz_arm_cases.bin"
