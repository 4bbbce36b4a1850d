/* The harness, linked at 0 and run wherever QEMU loads it. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(_start)

SECTIONS
{
  . = 0;
  .text : {
    /* The flat map keeps the code from boot_entry to _code_end executable
     * wherever it runs: here the whole harness with the layer. */
    boot_entry = .;
    KEEP(*(.text.start))
    *(.text .text.*)
    _code_end = .;
  }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  . = ALIGN(16);
  .bss (NOLOAD) : { *(.bss .bss.*) }
  _end = .;
  /DISCARD/ : { *(.ARM.exidx*) *(.comment) *(.note*) }
}
