/* The shim runs wherever it is loaded; the program it starts follows it at
 * IMAGE_OFFSET (0x1000) in the same file. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(_start)

SECTIONS
{
  . = 0;
  .text : { KEEP(*(.text.shim)) }
  ASSERT(. <= 0x1000, "the shim overflows the room before the program")
  /DISCARD/ : { *(.comment) *(.note*) }
}
