// Facts about the packed kernel for readers outside the image: where its
// inflated size lies, its zero-initialised size, the kernel offset and the
// unpacker's heap size. Nothing in the image reads this table.
	.section .size_tag_table, "a"
	.balign 4
	.globl size_tag_table
size_tag_table:
	.word	6			// length of the tag in words
	.ascii	"QTVB"			// tag identifier
	.word	inflated_size_word
	.incbin	"kernel_bss.bin"	// written by kelvo-image pack
	.word	0x8000			// kernel offset above the start of RAM
	.word	0x10000			// unpacker heap size
	.word	0			// end of the list
