/* One position-independent block, linked at 0 and loaded anywhere; its
   zero-initialised data follows the loaded bytes. */
ENTRY(_start)
SECTIONS
{
  . = 0;
  .text : { *(.text.start) *(.text .text.*) *(.rodata .rodata.*) *(.got .got.plt) }
  .data : { *(.data .data.*) }
  .bss (NOLOAD) : { *(.bss .bss.* COMMON) }
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) *(.comment) *(.note*) }
}
ASSERT(SIZEOF(.data) == 0, "the decoder's ARM check must have no initialised writable data")
ASSERT(SIZEOF(.bss) < 0x300000, "the zero-initialised data must stay below the stack")
