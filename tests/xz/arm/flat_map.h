// Turns the MMU of an ARMv7 core on as the boot's cache-on routine leaves
// it: one flat map of 1 MiB sections, every one normal write-back memory,
// all domains manager, caches on and alignment checks off. For the ARM
// programs of the decoder's check and benchmark, which run with nothing but
// memory (they reach the host through semihosting calls, not devices).
#ifndef KELVO_TESTS_XZ_ARM_FLAT_MAP_H
#define KELVO_TESTS_XZ_ARM_FLAT_MAP_H

#include <stdint.h>

#if defined(KELVO_ARM) && __ARM_ARCH >= 7
// table: 4096 words on a 16 KiB boundary.
inline void flat_map_on(uint32_t *table) {
  for (uint32_t i = 0; i < 4096; ++i)
    table[i] = (i << 20) | 0xC0E; // section, B, C, full access
  uint32_t control;
  asm volatile("mcr p15, 0, %0, c2, c0, 2" : : "r"(0u));          // TTBCR: TTBR0 alone
  asm volatile("mcr p15, 0, %0, c2, c0, 0" : : "r"(table));       // TTBR0
  asm volatile("mcr p15, 0, %0, c3, c0, 0" : : "r"(0xFFFFFFFFu)); // DACR
  asm volatile("mcr p15, 0, %0, c8, c7, 0" : : "r"(0u));          // TLBIALL
  asm volatile("dsb\n\tisb" : : : "memory");
  asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(control));
  control = (control & ~2u) | 0x1005; // M, C, I on; A off
  asm volatile("mcr p15, 0, %0, c1, c0, 0\n\tisb" : : "r"(control) : "memory");
}
#endif

#endif
