/* The test kernel: one loadable segment, code first (entered at its first
 * byte), then read-only data, the writable data with the stack, and the
 * body. Everything the kernel writes lies inside the file; the zero-
 * initialised memory after it is only declared, for loaders that honour it,
 * and is never touched. The code is position independent; the build links
 * it at two addresses and requires identical bytes. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(_start)

PHDRS
{
    kernel PT_LOAD FLAGS(7);
}

SECTIONS
{
    . = KERNEL_LINK_BASE;
    .text : {
        KEEP(*(.text.entry))
        *(.text .text.*)
    } :kernel
    .rodata : ALIGN(4) {
        *(.rodata .rodata.*)
    } :kernel
    .data : ALIGN(16) {
        *(.data .data.*)
        *(.got .got.*)
        /* Zero-initialised variables, if any, stay inside the file. */
        *(.bss .bss.* COMMON)
    } :kernel
    .body : ALIGN(16) {
        KEEP(*(.body))
        . = ALIGN(16);
    } :kernel
    .bss (NOLOAD) : {
        . = . + KERNEL_BSS_SIZE;
    } :kernel
    /DISCARD/ : {
        *(.ARM.exidx* .ARM.extab* .comment .note* .ARM.attributes)
    }
}
