// A UEFI application for the graphics tests on real firmware. It installs
// the Graphics Output protocols that its scenario block describes (the test
// writes that block into the file before each boot), prints every graphics
// output the firmware then offers with every mode as the firmware reports
// it, and starts the Kelvo image it carries with the scenario's load options.
//
// What it prints is the firmware's word on the modes, for the host to
// predict the screen description from; it shares no code with the stub.
// Lines: "KELVO-GOP index=I handle=H console-out=0|1 max-mode=N mode=M
// fb=F", "KELVO-GOP-INFO index=I" with the fields below of Mode->Info,
// "KELVO-GOP-MODE index=I mode=M status=S width=W height=H format=P
// red=R green=G blue=B reserved=X ppsl=L", "KELVO-GOP-FB index=I mode=M
// status=S fb=F" (the framebuffer after SetMode(M); the output is put back
// into its mode afterwards), "KELVO-GOP-END count=N", and
// "KELVO-LAUNCH status=S" when the image returns.
#include "stub/uefi.h"
#include "stub/uefi_graphics.h"

extern "C" {
// Only the addresses of these two symbols matter: start_image passes the first as the source
// buffer and their difference as its length.
extern const UINT8 kelvo_image_start[];
extern const UINT8 kelvo_image_end[];
}

namespace {

// These three limits size the arrays inside scenario_block, so changing one moves the fields that
// the test writes and breaks the size assertions below.
const UINT32 max_outputs = 4;
const UINT32 max_modes = 8;
const UINT32 max_option_units = 512;
const UINT32 flag_console_out = 1;
// Makes set_mode fail for every mode in range, leaving the current mode and its information as
// they were.
const UINT32 flag_set_mode_fails = 2;

struct scenario_mode {
  UINT32 width;
  UINT32 height;
  INT32 format;
  UINT32 masks[4];
  UINT32 pixels_per_line;
  UINT32 query_status; // what QueryMode answers; 0: the mode's information
};

// Four 32-bit words put the framebuffer at offset 16, already 8-byte aligned, so no padding creeps
// in: 16 + 8 + 8 * 36 = 312 bytes.
struct scenario_output {
  UINT32 flags;
  UINT32 current;
  UINT32 mode_count;
  UINT32 unused;
  UINT64 framebuffer;
  scenario_mode modes[max_modes];
};

// The test writes these bytes directly, so field order and widths are a format shared with it: 16
// + 4 + 4 + 512 * 2 + 4 * 312 = 2296 bytes.
struct scenario_block {
  char magic[16];
  UINT32 output_count;
  // Counts 16-bit units, not bytes; start_image doubles it for LoadOptionsSize.
  UINT32 option_units;
  CHAR16 options[max_option_units];
  scenario_output outputs[max_outputs];
};
static_assert(sizeof(scenario_mode) == 36, "scenario_mode");
static_assert(sizeof(scenario_output) == 312, "scenario_output");
static_assert(sizeof(scenario_block) == 2296, "scenario_block");

// The protocol points at mode and mode points at info within the same record, so a record must
// stay where it is once installed. Static storage gives it that.
struct installed_output {
  EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
  // Null while the slot is unused, which is how output_of tells installed records from empty ones.
  const scenario_output *spec;
};

// Set first thing in launcher_entry; everything that prints or calls boot services reads it.
EFI_SYSTEM_TABLE *system_table;
installed_output outputs[max_outputs];

} // namespace

// In .data, found by its magic and overwritten by the test.
extern "C" scenario_block launcher_scenario;
// The nonzero magic keeps the block out of zero-initialised storage, which would have no bytes in
// the file to overwrite. With the zero counts here, no outputs are installed and the image gets
// empty options.
scenario_block launcher_scenario = {{'K', 'E', 'L', 'V', 'O', '-', 'G', 'O', 'P', 'S', 'C', 'E', 'N', 'E', '0', '1'},
                                    0, 0, {0}, {}};

// Compilers may emit calls to memset and memcpy for initialisers and structure copies even in
// freestanding code, hence the C linkage and the exact names.
extern "C" void *memset(void *dest, int value, size_t n) {
  UINT8 *p = static_cast<UINT8 *>(dest);
  while (n-- > 0)
    *p++ = static_cast<UINT8>(value);
  return dest;
}

extern "C" void *memcpy(void *dest, const void *src, size_t n) {
  UINT8 *p = static_cast<UINT8 *>(dest);
  const UINT8 *q = static_cast<const UINT8 *>(src);
  while (n-- > 0)
    *p++ = *q++;
  return dest;
}

namespace {

// ---- Printing -------------------------------------------------------------

struct line_buffer {
  CHAR16 units[256];
  UINT32 length;
};

// Text past 250 units is dropped. The margin below 256 leaves send room for the carriage return,
// line feed and terminator without a check of its own.
void put_text(line_buffer *line, const char *text) {
  while (*text != 0 && line->length < 250)
    line->units[line->length++] = static_cast<CHAR16>(*text++);
}

// Writes the lowest digits * 4 bits, highest digit first and zero-padded: 0x2a in 4 digits gives
// 002a. Higher bits are dropped, and digits must not exceed 16 or the shift would pass the width
// of value.
void put_hex(line_buffer *line, UINT64 value, UINT32 digits) {
  for (UINT32 i = digits; i-- > 0;) {
    const UINT32 digit = static_cast<UINT32>(value >> (4 * i)) & 15;
    if (line->length < 250)
      line->units[line->length++] = static_cast<CHAR16>(digit < 10 ? '0' + digit : 'a' + digit - 10);
  }
}

void put_field(line_buffer *line, const char *name, UINT64 value, UINT32 digits = 8) {
  put_text(line, " ");
  put_text(line, name);
  put_text(line, "=");
  put_hex(line, value, digits);
}

void send(line_buffer *line) {
  line->units[line->length++] = '\r';
  line->units[line->length++] = '\n';
  line->units[line->length] = 0;
  system_table->ConOut->OutputString(system_table->ConOut, line->units);
  // Emptying the buffer here lets callers build their next line in it straight away; only the
  // first use needs length set by hand.
  line->length = 0;
}

// ---- The scenario's graphics outputs ----------------------------------------

void fill_information(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, const scenario_mode &mode) {
  // The scenario's values go in unchecked and unconverted, so a test can also describe modes that
  // make no sense.
  info->Version = 0;
  info->HorizontalResolution = mode.width;
  info->VerticalResolution = mode.height;
  info->PixelFormat = mode.format;
  info->PixelInformation.RedMask = mode.masks[0];
  info->PixelInformation.GreenMask = mode.masks[1];
  info->PixelInformation.BlueMask = mode.masks[2];
  info->PixelInformation.ReservedMask = mode.masks[3];
  info->PixelsPerScanLine = mode.pixels_per_line;
}

// Finds the record by the address of its protocol member, since the firmware interface passes no
// other context. A pointer that is not one of ours, or whose slot is unused, gives null.
installed_output *output_of(EFI_GRAPHICS_OUTPUT_PROTOCOL *self) {
  for (UINT32 i = 0; i < max_outputs; ++i)
    if (self == &outputs[i].protocol && outputs[i].spec != nullptr)
      return &outputs[i];
  return nullptr;
}

// On success the caller owns a pool buffer and must free it with FreePool, as print_outputs does.
// On failure neither *size nor *info is written.
EFI_STATUS query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 number, UINTN *size,
                      EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
  installed_output *output = output_of(self);
  if (output == nullptr || size == nullptr || info == nullptr || number >= output->spec->mode_count)
    return EFI_INVALID_PARAMETER;
  const scenario_mode &mode = output->spec->modes[number];
  // A scripted failure returns before the allocation, so there is nothing to free.
  if (mode.query_status != 0)
    return mode.query_status;
  VOID *buffer;
  const EFI_STATUS status =
      system_table->BootServices->AllocatePool(EfiBootServicesData, sizeof **info, &buffer);
  if (EFI_ERROR(status))
    return status;
  fill_information(static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(buffer), mode);
  *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(buffer);
  *size = sizeof **info;
  return EFI_SUCCESS;
}

// Updates the mode number and information together but leaves FrameBufferBase alone, so an output
// from the scenario reports the same framebuffer in each mode.
EFI_STATUS set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 number) {
  installed_output *output = output_of(self);
  if (output == nullptr || number >= output->spec->mode_count)
    return EFI_UNSUPPORTED;
  // Comes after the range check, so an out-of-range number gets EFI_UNSUPPORTED even when this
  // flag is set.
  if ((output->spec->flags & flag_set_mode_fails) != 0)
    return EFI_DEVICE_ERROR;
  output->mode.Mode = number;
  fill_information(&output->info, output->spec->modes[number]);
  return EFI_SUCCESS;
}

EFI_STATUS blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *, UINT32, UINTN, UINTN, UINTN,
               UINTN, UINTN, UINTN, UINTN) {
  return EFI_UNSUPPORTED;
}

void install_outputs() {
  EFI_BOOT_SERVICES *services = system_table->BootServices;
  EFI_GUID graphics_guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
  EFI_GUID console_out_guid = EFI_CONSOLE_OUT_DEVICE_GUID;
  // Caps the count at the array size: a block asking for 6 outputs gets 4.
  const UINT32 count = launcher_scenario.output_count < max_outputs ? launcher_scenario.output_count : max_outputs;
  for (UINT32 i = 0; i < count; ++i) {
    installed_output *output = &outputs[i];
    const scenario_output *spec = &launcher_scenario.outputs[i];
    // The record is filled in completely before InstallProtocolInterface publishes it, because
    // from then on other code can find the protocol and call it. Without spec, output_of would
    // turn such calls away.
    output->spec = spec;
    output->protocol.QueryMode = query_mode;
    output->protocol.SetMode = set_mode;
    output->protocol.Blt = blt;
    output->protocol.Mode = &output->mode;
    output->mode.MaxMode = spec->mode_count;
    output->mode.Mode = spec->current;
    output->mode.Info = &output->info;
    output->mode.SizeOfInfo = sizeof output->info;
    output->mode.FrameBufferBase = spec->framebuffer;
    output->mode.FrameBufferSize = 0;
    fill_information(&output->info, spec->modes[spec->current]);
    // A null handle makes the firmware create a new one and store it here. The second install then
    // adds the console tag to that same handle.
    EFI_HANDLE handle = nullptr;
    services->InstallProtocolInterface(&handle, &graphics_guid, 0, &output->protocol);
    // The console-out GUID serves as a mark on the handle, so it is installed with a null
    // interface.
    if ((spec->flags & flag_console_out) != 0)
      services->InstallProtocolInterface(&handle, &console_out_guid, 0, nullptr);
  }
}

// ---- What the firmware offers -----------------------------------------------

void put_information(line_buffer *line, const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info) {
  // Both the INFO and the MODE lines go through here, which keeps their fields in the same order
  // and format.
  put_field(line, "width", info->HorizontalResolution);
  put_field(line, "height", info->VerticalResolution);
  put_field(line, "format", static_cast<UINT32>(info->PixelFormat));
  put_field(line, "red", info->PixelInformation.RedMask);
  put_field(line, "green", info->PixelInformation.GreenMask);
  put_field(line, "blue", info->PixelInformation.BlueMask);
  put_field(line, "reserved", info->PixelInformation.ReservedMask);
  put_field(line, "ppsl", info->PixelsPerScanLine);
}

// Runs after install_outputs, so the list holds the scenario's outputs alongside those the
// firmware brought itself.
void print_outputs() {
  EFI_BOOT_SERVICES *services = system_table->BootServices;
  EFI_GUID graphics_guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
  EFI_GUID console_out_guid = EFI_CONSOLE_OUT_DEVICE_GUID;
  EFI_HANDLE handles[16];
  UINTN size = sizeof handles;
  line_buffer line;
  line.length = 0;
  UINT32 count = 0;
  // LocateHandle replaces size with the bytes it used, so three 8-byte handles give 24 / 8 = 3. If
  // it fails, count stays 0 and only the END line is printed.
  if (!EFI_ERROR(services->LocateHandle(ByProtocol, &graphics_guid, nullptr, &size, handles)))
    count = size / sizeof(EFI_HANDLE);
  for (UINT32 i = 0; i < count; ++i) {
    VOID *interface;
    // A skipped handle leaves a gap in the printed indexes but is still part of the final count.
    if (EFI_ERROR(services->HandleProtocol(handles[i], &graphics_guid, &interface)))
      continue;
    EFI_GRAPHICS_OUTPUT_PROTOCOL *output = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(interface);
    VOID *console;
    // Only the presence of the protocol matters; the interface pointer is not used and may be
    // null.
    const bool console_out = !EFI_ERROR(services->HandleProtocol(handles[i], &console_out_guid, &console));
    put_text(&line, "KELVO-GOP");
    put_field(&line, "index", i);
    put_field(&line, "handle", reinterpret_cast<UINTN>(handles[i]));
    put_field(&line, "console-out", console_out ? 1 : 0, 1);
    put_field(&line, "max-mode", output->Mode->MaxMode);
    put_field(&line, "mode", output->Mode->Mode);
    put_field(&line, "fb", output->Mode->FrameBufferBase, 16);
    send(&line);
    put_text(&line, "KELVO-GOP-INFO");
    put_field(&line, "index", i);
    put_information(&line, output->Mode->Info);
    send(&line);
    // The cap of 64 bounds the output when an output claims a huge MaxMode; the same cap applies
    // to the SetMode loop.
    for (UINT32 number = 0; number < output->Mode->MaxMode && number < 64; ++number) {
      UINTN info_size;
      EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info;
      const EFI_STATUS status = output->QueryMode(output, number, &info_size, &info);
      put_text(&line, "KELVO-GOP-MODE");
      put_field(&line, "index", i);
      put_field(&line, "mode", number);
      put_field(&line, "status", status);
      // info is set only when the call succeeds, so a failed query prints its status without the
      // mode's fields and frees nothing.
      if (!EFI_ERROR(status)) {
        put_information(&line, info);
        services->FreePool(info);
      }
      send(&line);
    }
    // A firmware may move the framebuffer with the mode.
    const UINT32 current = output->Mode->Mode;
    // The current mode had to be saved before this loop, because each successful SetMode
    // overwrites Mode->Mode.
    for (UINT32 number = 0; number < output->Mode->MaxMode && number < 64; ++number) {
      // A failed switch is printed too, with whatever framebuffer address the output still
      // reports.
      const EFI_STATUS status = output->SetMode(output, number);
      put_text(&line, "KELVO-GOP-FB");
      put_field(&line, "index", i);
      put_field(&line, "mode", number);
      put_field(&line, "status", status);
      put_field(&line, "fb", output->Mode->FrameBufferBase, 16);
      send(&line);
    }
    // Puts the output back before the image starts, so that the image meets the mode that was
    // printed above.
    output->SetMode(output, current);
  }
  put_text(&line, "KELVO-GOP-END");
  put_field(&line, "count", count);
  send(&line);
}

// Each step runs only if the one before succeeded. A failure at any of them falls through to the
// LAUNCH line, which carries that step's status.
EFI_STATUS start_image(EFI_HANDLE self) {
  EFI_BOOT_SERVICES *services = system_table->BootServices;
  EFI_HANDLE child = nullptr;
  EFI_STATUS status =
      services->LoadImage(0, self, nullptr, const_cast<UINT8 *>(kelvo_image_start),
                          static_cast<UINTN>(kelvo_image_end - kelvo_image_start), &child);
  if (!EFI_ERROR(status)) {
    EFI_GUID loaded_image_guid = {0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
    VOID *interface;
    status = services->HandleProtocol(child, &loaded_image_guid, &interface);
    if (!EFI_ERROR(status)) {
      EFI_LOADED_IMAGE_PROTOCOL *loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(interface);
      const UINT32 units =
          launcher_scenario.option_units < max_option_units ? launcher_scenario.option_units : max_option_units;
      // Options have to be set between LoadImage, which creates the loaded-image protocol, and
      // StartImage, which hands control over. They point into the static block, which outlives
      // this call.
      loaded->LoadOptions = launcher_scenario.options;
      loaded->LoadOptionsSize = units * 2;
      // Control comes back only if the image exits or fails to start; if it never returns, no
      // LAUNCH line appears.
      status = services->StartImage(child, nullptr, nullptr);
    }
  }
  line_buffer line;
  line.length = 0;
  put_text(&line, "KELVO-LAUNCH");
  put_field(&line, "status", status);
  send(&line);
  return status;
}

} // namespace

// The order matters: the table pointer must be set before anything else runs, and the outputs must
// be installed before they are listed and before the image looks for them.
extern "C" EFI_STATUS launcher_entry(EFI_HANDLE self, EFI_SYSTEM_TABLE *table) {
  system_table = table;
  install_outputs();
  print_outputs();
  return start_image(self);
}
