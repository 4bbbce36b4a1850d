// The start of RAM on the classic boot path, corrected from the device tree
// the boot loader passed. Both run before the GOT fix-up, on the 4 KiB boot
// stack, and reach no global data.
#ifndef KELVO_BOOT_MEMORY_START_H
#define KELVO_BOOT_MEMORY_START_H

#include <stdint.h>

extern "C" {
// The root node's cell count property called name ("#address-cells" or
// "#size-cells"): its first cell, or 1 when the root or the property is
// missing or the property is shorter than one cell.
uint32_t read_root_cells(const void *tree, const char *name);

// The start of RAM: start itself when it lies inside a memory range of the
// tree, else the lowest memory base rounded up to 2 MiB; start again when
// tree is no device tree or names no usable range. Called from assembly
// with start in r0 and the boot loader's r2 in r1.
uint32_t fix_memory_start(uint32_t start, const void *tree);
}

#endif
