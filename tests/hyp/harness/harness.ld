/* The harness at the address where QEMU's loader puts a raw -kernel file on
 * the virt board. The stub's section is kept whole, between two symbols, so
 * that the harness can copy it elsewhere and run it there. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(_start)

SECTIONS
{
  . = 0x40010000;
  .text : {
    KEEP(*(.text.start))
    . = ALIGN(32);
    hyp_section_start = .;
    KEEP(*(.text.hyp))
    . = ALIGN(32);
    hyp_section_end = .;
    KEEP(*(.text.vectors))
    *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  . = ALIGN(16);
  .bss (NOLOAD) : {
    bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(16);
    bss_end = .;
  }
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.init_array*) *(.fini_array*) }
}
