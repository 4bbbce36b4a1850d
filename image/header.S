// The first 4 KiB of the image: the boot header a classic loader jumps into,
// which doubles as the DOS header a PE loader reads, then the PE32 headers.
// Every value that follows from the layout comes from the link (kelvo.ld).
	.syntax unified
	.arm
	.section .boot_header, "ax"

	.globl boot_header
boot_header:
	// EOR r5, r5, #0x4D000 twice: the bytes begin "MZ" and the pair leaves r5 as it was.
	.word	0xE2255A4D
	.word	0xE2255A4D
	.rept	6
	.word	0xE1A00000		// mov r0, r0
	.endr
	b	boot_entry
	.word	0x016F2818		// magic of the boot image format
	.word	boot_header		// start address: link address of the first byte
	.word	_image_end		// end address: what a loader must copy
	.word	0x04030201		// byte-order marker
	.word	0x45454545		// second magic
	.word	size_tag_table		// offset of the size-tag table
	.word	pe_header - boot_header	// offset of the PE header; also the DOS header's pointer

pe_header:
	.ascii	"PE\0\0"
	// COFF file header
	.short	0x01C2			// Machine: 32-bit ARM (Thumb-mixed) image
	.short	2			// NumberOfSections
	.word	0			// TimeDateStamp
	.word	0			// PointerToSymbolTable
	.word	0			// NumberOfSymbols
	.short	optional_header_end - optional_header
	.short	0x0306			// executable, line numbers and debug info stripped, 32-bit
optional_header:
	.short	0x010B			// PE32
	.byte	2, 20			// linker version
	.word	_text_size		// SizeOfCode
	.word	_data_virtual_size	// SizeOfInitializedData
	.word	0			// SizeOfUninitializedData
	.word	uefi_image_entry	// AddressOfEntryPoint
	.word	_text_start		// BaseOfCode
	.word	_data_start		// BaseOfData
	.word	0			// ImageBase
	.word	0x1000			// SectionAlignment
	.word	0x200			// FileAlignment
	.short	0, 0			// operating system version
	.short	1, 0			// image version
	.short	0, 0			// subsystem version
	.word	0			// Win32VersionValue
	.word	_image_size		// SizeOfImage
	.word	_text_start		// SizeOfHeaders
	.word	0			// CheckSum
	.short	10			// Subsystem: EFI application
	.short	0			// DllCharacteristics
	.word	0, 0, 0, 0		// stack and heap reserve and commit
	.word	0			// LoaderFlags
	.word	(optional_header_end - data_directories) / 8	// NumberOfRvaAndSizes
data_directories:
	// export, import, resource, exception, certificate, base relocation: none
	.rept	12
	.word	0
	.endr
optional_header_end:

section_table:
	.ascii	".text\0\0\0"
	.word	_text_size		// VirtualSize
	.word	_text_start		// VirtualAddress
	.word	_text_size		// SizeOfRawData
	.word	_text_start		// PointerToRawData
	.word	0, 0			// relocations, line numbers
	.short	0, 0
	.word	0x60000020		// code, execute, read

	.ascii	".data\0\0\0"
	.word	_data_virtual_size
	.word	_data_start
	.word	_data_file_size
	.word	_data_start
	.word	0, 0
	.short	0, 0
	.word	0xC0000040		// initialised data, read, write

	.word	0xE320F000, 0xE320F000	// two A32 no-ops
