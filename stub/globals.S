// The EFI stub's initialised data, right after the GOT. The stub reaches it
// relative to the program counter; the boot's BSS clearing never touches it.
	.section .data.stub_globals, "aw"
	.balign 8
stub_globals_start:
	.globl runtime_virtual_base, system_table_ptr, identity_runtime_map
	.globl graphics_request, processor_state_table_guid, screen_description_guid
	.globl processor_state_table, log_level, nokaslr_flag
	.globl initrd_disabled, virtual_map_disabled, pci_dma_stop
runtime_virtual_base:        .quad 0x20000000
system_table_ptr:            .word 0
identity_runtime_map:        .byte 0
	.balign 4
graphics_request:            .space 20
// ef79e4aa-3c3d-4989-b902-07a943e550d2, in the UEFI byte order
processor_state_table_guid:  .word 0xef79e4aa
	.short 0x3c3d, 0x4989
	.byte 0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2
// e03fc20a-85dc-406e-b90e-4ab502371d95
screen_description_guid:     .word 0xe03fc20a
	.short 0x85dc, 0x406e
	.byte 0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95
processor_state_table:       .word 0
log_level:                   .word 7
nokaslr_flag:                .byte 1
	.balign 2
initrd_disabled:             .byte 0
	.balign 2
virtual_map_disabled:        .byte 0
pci_dma_stop:                .byte 0
