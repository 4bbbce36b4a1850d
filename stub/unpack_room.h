// Room for the boot decompressor's heap, which lies above the stack top and
// so beyond the image's SizeOfImage: after ExitBootServices the decompressor
// writes there, so those pages must be the image's before anything else of
// the boot allocates.
#ifndef KELVO_STUB_UNPACK_ROOM_H
#define KELVO_STUB_UNPACK_ROOM_H

#include "stub/uefi.h"

struct unpack_room {
  uint32_t address;   // the pages held: the heap's pages above the image, or the copy
  uint32_t size;      // their size in bytes; 0 when nothing is held
  bool run_from_copy; // the copy, at address, is to run the boot
};

// Holds the pages right above the image when the firmware grants them; else
// copies the image into fresh pages with room for the heap, for the boot to
// run from there. A failure prints a line and holds nothing.
EFI_STATUS keep_unpack_room(unpack_room *room);

#endif
