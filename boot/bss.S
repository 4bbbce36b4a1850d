// The boot decompressor's BSS, in a fixed order: it lies beyond the file,
// fix_got_clear_bss zeroes it, and the GOT points into it.
	.section .bss.boot, "aw", %nobits
	.balign 4
	.globl heap_limit, heap_base, output_address, machine_number
	.globl crc32_byte_table, heap_live_count, heap_cursor
heap_limit:        .space 4
heap_base:         .space 4
output_address:    .space 4
machine_number:    .space 4
crc32_byte_table:  .space 1024
heap_live_count:   .space 4
heap_cursor:       .space 4
