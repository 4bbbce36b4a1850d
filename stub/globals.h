// The EFI stub's global state: one instance each, in the image's initialised
// data (stub/globals.S), reached relative to the program counter.
#ifndef KELVO_STUB_GLOBALS_H
#define KELVO_STUB_GLOBALS_H

#include <stdint.h>

struct EFI_SYSTEM_TABLE;
struct processor_state_record;

// What "video=efifb:" asked for.
enum graphics_request_kind : uint32_t {
  request_keep = 0,       // keep the current mode
  request_mode = 1,       // a mode by number
  request_resolution = 2, // a mode by resolution, with optional format or depth
  request_auto = 3,       // largest area, then deepest
  request_list = 4,       // print the modes, wait for a key, keep the current mode
};

struct graphics_request_record {
  uint32_t kind;          // graphics_request_kind
  uint32_t mode_or_width; // mode number, or width in pixels
  uint32_t height;        // in pixels
  int32_t format;         // -1 any, 0 rgb, 1 bgr
  uint8_t depth;          // bits per pixel, 0 any
};
static_assert(sizeof(graphics_request_record) == 20, "graphics_request's place in stub/globals.S");

extern "C" {
extern uint64_t runtime_virtual_base;
extern EFI_SYSTEM_TABLE *system_table_ptr;
extern uint8_t identity_runtime_map;
extern graphics_request_record graphics_request;
extern uint8_t processor_state_table_guid[16];
extern uint8_t screen_description_guid[16];
extern processor_state_record *processor_state_table;
extern int32_t log_level;
extern uint8_t nokaslr_flag; // set at start; nothing in the boot reads it
extern uint8_t initrd_disabled;
extern uint8_t virtual_map_disabled;
extern uint8_t pci_dma_stop;
}

#endif
