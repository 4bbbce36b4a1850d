/* The harness, linked at 0 and run wherever QEMU loads it. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(_start)

SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.text.start))
    *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  . = ALIGN(16);
  .bss (NOLOAD) : { *(.bss .bss.*) }
  _end = .;
  /DISCARD/ : { *(.ARM.exidx*) *(.comment) *(.note*) }
}
