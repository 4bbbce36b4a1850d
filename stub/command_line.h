// The kernel command line: the image's UTF-16 load options as UTF-8, and
// the options the stub itself acts on.
#ifndef KELVO_STUB_COMMAND_LINE_H
#define KELVO_STUB_COMMAND_LINE_H

#include "stub/uefi.h"

// A converted line of this many UTF-8 bytes or more is cut at its last
// unquoted white space; the line itself holds at most one byte less.
static const uint32_t command_line_limit = 1024;

// Converts the load options, up to their first NUL or line feed, to a new
// NUL-terminated UTF-8 line of at most 1023 bytes in pool memory; stores its
// buffer's size through size_out. Null when the pool allocation fails.
char *load_options_to_command_line(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, int32_t *size_out);

// Applies "quiet", "noinitrd", "efi=" and "video=efifb:" from the line (only
// read, and null allowed) to the option flags; "--" ends the options.
// Returns the status of a failed pool allocation, else EFI_SUCCESS.
EFI_STATUS apply_command_line_options(const char *line);

// Splits the token at position (neither NUL nor white space) into its name
// and its value (null without '='), ending both with NUL bytes written into
// the buffer; returns the next token or the buffer's terminating NUL.
char *split_next_parameter(char *position, char **name, char **value);

// 1 when an item of the comma-separated list equals token exactly, else 0.
int list_has_token(const char *list, const char *token);

// Records in graphics_request the last accepted item of a "video=efifb:"
// value (the text after "efifb:"): mode=N, WxH[-rgb|-bgr|-D], auto or list.
void parse_framebuffer_options(const char *text);

#endif
