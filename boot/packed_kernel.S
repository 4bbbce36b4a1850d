// The kernel as one XZ stream, directly followed by its inflated length as a
// little-endian word at whatever byte alignment the stream leaves.
	.section .packed_kernel, "a"
	.balign 1
	.globl packed_kernel_start, packed_kernel_end, inflated_size_word
packed_kernel_start:
	.incbin	"packed_kernel.bin"	// written by kelvo-image pack: stream + size word
packed_kernel_end:
	.set	inflated_size_word, packed_kernel_end - 4
