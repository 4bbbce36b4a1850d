// The PE entry point. The UEFI boot flow is not built yet: until it is, the
// image tells the firmware it cannot run as an EFI application.
	.syntax unified
	.arm
	.text
	.globl uefi_image_entry
	.type uefi_image_entry, %function
uefi_image_entry:
	ldr	r0, 1f
	mov	pc, lr
1:	.word	0x80000003		// EFI_UNSUPPORTED
	.size uefi_image_entry, . - uefi_image_entry
