// A bump allocator with a count of live blocks: no headers, no free list.
// Memory comes back only all at once, when the last live block is released,
// which suits the decoder's few blocks made once and freed together.
#include "boot/heap.h"

#include "boot/got.h"

extern "C" void *heap_alloc(int32_t size) {
  if (size < 0)
    return nullptr;
  uintptr_t *cursor = got_item<uintptr_t>(got_heap_cursor);
  const uintptr_t limit = *got_item<uintptr_t>(got_heap_limit);
  uintptr_t start = *cursor != 0 ? *cursor : *got_item<uintptr_t>(got_heap_base);
  start = (start + 3) & ~static_cast<uintptr_t>(3);
  const uintptr_t end = start + static_cast<uintptr_t>(size);
  // The cursor moves even when the block is refused: every later request
  // fails as well until the live blocks are all back and the heap rewinds.
  *cursor = end;
  // A block may end at limit - 1 at most. A size that wraps the address space
  // is refused too, rather than handing out memory below the heap.
  if (end > limit - 1 || end < start)
    return nullptr;
  ++*got_item<int32_t>(got_heap_live_count);
  return reinterpret_cast<void *>(start);
}

extern "C" void heap_release(void *) {
  int32_t *live = got_item<int32_t>(got_heap_live_count);
  if (--*live == 0)
    *got_item<uintptr_t>(got_heap_cursor) = *got_item<uintptr_t>(got_heap_base);
}
