/* The launcher, linked at 0 and run wherever the firmware loads it: every
 * file offset is its link address, as the PE headers say. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(launcher_entry)
SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.pe_header))
    . = 0x1000;
    _text_start = .;
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(0x1000);
  }
  .data : {
    _data_start = .;
    *(.data .data.*)
    /* Zeroes in the file: the headers declare no uninitialised data. */
    *(.bss .bss.* COMMON)
    . = ALIGN(0x1000);
  }
  _data_size = . - _data_start;
  _text_size = _data_start - _text_start;
  _image_size = .;
  .got : { *(.got) *(.got.plt) }
  ASSERT(SIZEOF(.got) == 0, "no GOT: the launcher has no relocations")
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.init_array*) *(.fini_array*) }
}
