/* The shim's test payload: position independent, run where the shim puts it. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(_start)

SECTIONS
{
  . = 0;
  .text : { KEEP(*(.text.payload)) }
  /DISCARD/ : { *(.comment) *(.note*) }
}
