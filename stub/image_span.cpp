#include "stub/image_self.h"

#ifdef KELVO_ARM
// Link-time symbols of image/kelvo.ld. The image is linked at 0, so each is
// an offset from the first byte; taken relative to the program counter, each
// becomes the run address of that offset.
extern "C" const uint8_t boot_header[];
extern "C" const uint8_t _image_size[];
extern "C" const uint8_t _stack_top[];

image_span current_image_span() {
  image_span span;
  span.base = reinterpret_cast<uintptr_t>(boot_header);
  span.image_end = reinterpret_cast<uintptr_t>(_image_size);
  span.heap_end = reinterpret_cast<uintptr_t>(_stack_top) + unpack_heap_size;
  return span;
}
#endif
