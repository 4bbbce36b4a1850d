/* One position-independent block, linked at 0 and loaded anywhere. */
ENTRY(_start)
SECTIONS
{
  . = 0;
  .text : { *(.text.start) *(.text .text.*) *(.rodata .rodata.*) *(.got .got.plt) }
  .data : { *(.data .data.* .bss .bss.* COMMON) }
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) *(.comment) *(.note*) }
}
ASSERT(SIZEOF(.data) == 0, "the formatter's ARM check must have no writable data")
