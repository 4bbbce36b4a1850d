// The GOT at the start of .data, in its fixed slot order (boot/got.h).
	.section .data.got, "aw"
	.balign 4
	.globl GOT
	.globl GOT_end
GOT:
	.word packed_kernel_end
	.word heap_cursor
	.word packed_kernel_start
	.word heap_live_count
	.word crc32_byte_table
	.word heap_limit
	.word halt_with_message
	.word output_address
	.word machine_number
	.word heap_base
GOT_end:
