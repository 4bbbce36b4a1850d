// The unpacker's bump heap: the XZ decoder's allocation and release hooks.
#ifndef KELVO_BOOT_HEAP_H
#define KELVO_BOOT_HEAP_H

#include <stdint.h>

extern "C" {
// A 4-byte aligned block of size bytes, or null when the heap cannot hold it.
void *heap_alloc(int32_t size);
// Gives one block back; the heap is free again once every block is back.
void heap_release(void *block);
}

#endif
