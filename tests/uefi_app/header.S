// The PE32 headers of the graphics test launcher: one page of headers, then
// .text and .data, linked at 0 with no relocations (launcher.ld).
	.syntax unified
	.section .pe_header, "a"
dos_header:
	.ascii	"MZ"
	.space	0x3a
	.word	pe_header - dos_header
pe_header:
	.ascii	"PE\0\0"
	.short	0x01C2			// Machine: 32-bit ARM
	.short	2			// NumberOfSections
	.word	0, 0, 0
	.short	optional_header_end - optional_header
	.short	0x0306
optional_header:
	.short	0x010B			// PE32
	.byte	2, 20
	.word	_text_size
	.word	_data_size
	.word	0
	.word	launcher_entry		// AddressOfEntryPoint
	.word	_text_start
	.word	_data_start
	.word	0			// ImageBase
	.word	0x1000			// SectionAlignment
	.word	0x200			// FileAlignment
	.short	0, 0, 1, 0, 0, 0
	.word	0
	.word	_image_size
	.word	_text_start		// SizeOfHeaders
	.word	0
	.short	10			// Subsystem: EFI application
	.short	0
	.word	0, 0, 0, 0, 0
	.word	(optional_header_end - data_directories) / 8
data_directories:
	.rept	12
	.word	0
	.endr
optional_header_end:
	.ascii	".text\0\0\0"
	.word	_text_size, _text_start, _text_size, _text_start, 0, 0
	.short	0, 0
	.word	0x60000020
	.ascii	".data\0\0\0"
	.word	_data_size, _data_start, _data_size, _data_start, 0, 0
	.short	0, 0
	.word	0xC0000040

// The image the launcher starts, as bytes.
	.section .rodata.kelvo_image, "a"
	.balign	8
	.globl	kelvo_image_start, kelvo_image_end
kelvo_image_start:
	.incbin	KELVO_IMAGE_FILE
kelvo_image_end:
