// The framebuffer's description for the kernel, as a configuration table.
#ifndef KELVO_STUB_SCREEN_DESCRIPTION_H
#define KELVO_STUB_SCREEN_DESCRIPTION_H

#include "stub/uefi.h"

struct screen_description;

// A zeroed, installed 64-byte record, or null (nothing left behind).
screen_description *install_screen_description_table();

// Chooses a graphics output and its mode and fills the record. Any status
// but EFI_SUCCESS leaves the record untouched.
EFI_STATUS configure_graphics_output(screen_description *record, EFI_GUID *protocol, UINTN handles_size);

// Uninstalls and frees the record; nothing for null.
void remove_screen_description_table(screen_description *record);

#endif
