/* The image, linked at 0 and run wherever it is loaded: every file offset is
 * its link address. Order and sizes follow the loaders' needs: the header
 * page, the code (boot entry first), the size-tag table, read-only data, the
 * packed kernel, then .data on a page of its own with the GOT first, padded
 * to 512 bytes; the BSS and the 4 KiB stack lie beyond the file. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(boot_header)

STACK_SIZE = 0x1000;

SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.boot_header))
    ASSERT(. <= 0x1000, "headers overflow the header page");
    . = 0x1000;
    _text_start = .;
    /* Gaps between code pieces hold the A32 no-op 0xE320F000 (the pattern
     * is given in file byte order). */
    FILL(0x00F020E3);
    /* What runs before the overlap test, then the stretch that the UEFI
     * entry cleans as one range, then everything else. */
    KEEP(*(.text.entry))
    KEEP(*(.text.cache_stretch))
    KEEP(*(.text.handover))
    *(.text.hyp .text.cache_on)
    *(.text .text.*)
    . = ALIGN(4);
    _code_end = .;
    FILL(0);
    KEEP(*(.size_tag_table))
    *(.rodata .rodata.*)
    /* Pointer tables would land here; the image check refuses them. */
    *(.data.rel.ro .data.rel.ro.*)
    KEEP(*(.packed_kernel))
    . = ALIGN(0x1000);
  }

  .data : {
    _data_start = .;
    KEEP(*(.data.got))
    KEEP(*(.data.stub_globals))
    _data_content_end = .;
    *(.data .data.*)
    _data_other_end = .;
    . = ALIGN(0x200);
    _image_end = .;
  }

  .bss (NOLOAD) : {
    _bss_start = .;
    KEEP(*(.bss.boot))
    *(.bss .bss.* COMMON)
    _bss_end = .;
  }

  _stack_top = _bss_end + STACK_SIZE;
  _text_size = _data_start - _text_start;
  _data_virtual_size = ALIGN(_stack_top - _data_start, 0x200);
  _data_file_size = _image_end - _data_start;
  _image_size = _data_start + _data_virtual_size;

  /* A compiler-made GOT would hold absolute addresses the image cannot fix. */
  .got : { *(.got) *(.got.plt) *(.igot.plt) }
  ASSERT(SIZEOF(.got) == 0, "code reaches data through a compiler GOT: build it with hidden visibility")
  ASSERT(SIZEOF(.bss) == 0x418, "the BSS holds more than the boot decompressor's globals")

  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.init_array*) *(.fini_array*) *(.ctors*) *(.dtors*) }
}
