/*
 * Answers the stub's graphics calls from tables that a test sets up. Adding an output puts a
 * firmware_side block into low memory and an entry with the same index into outputs; the stub
 * holds only the protocol pointer, which side_of turns back into the block. QueryMode and SetMode
 * then answer from the entry's setup and log each call with a known This in calls, from which
 * modes_called picks one output's modes. Both lists are shared by the whole program, so they must
 * be cleared together with the fake firmware.
 */
#include "tests/stub/fake_graphics.h"

#include <cstring>
#include <string>

const EFI_GUID fake_graphics_output_guid =
    fake_guid(0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a});
const EFI_GUID fake_console_out_device_guid =
    fake_guid(0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d});

namespace {

// What the stub is handed, in the fake firmware's memory below 4 GiB.
struct firmware_side {
  EFI_GRAPHICS_OUTPUT_PROTOCOL protocol; // first, so that This leads back here
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode;
  // Position in outputs. It stays right because entries are only appended until a reset clears
  // them all.
  size_t index;
};

std::vector<fake_graphics_output> outputs;
std::vector<fake_graphics_call> calls;

// A mode 1366 wide with pixels_per_line 1376 reports 1376 pixels per scan line; with 0 it reports
// 1366.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION information_of(const fake_graphics_mode &mode) {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info = {};
  info.Version = 0;
  info.HorizontalResolution = mode.width;
  info.VerticalResolution = mode.height;
  info.PixelFormat = mode.format;
  info.PixelInformation = mode.masks;
  info.PixelsPerScanLine = mode.pixels_per_line != 0 ? mode.pixels_per_line : mode.width;
  return info;
}

// Each switch gets a new Info, as firmware may reallocate it; the old one
// is spoilt, so that a stub reading it after the switch shows.
void make_current(firmware_side *side, UINT32 number) {
  // The number is not checked here: it must be below modes.size(). fake_set_mode checks the stub's
  // argument first, while current and mode_after_failed_set come straight from the test's setup.
  auto *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(
      fake_low_alloc(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION)));
  *info = information_of(outputs[side->index].setup.modes[number]);
  // Info is null only on the first call, made while the output is being added. Later a stale
  // 32-bit width would read as 0xEEEEEEEE.
  if (side->mode.Info != nullptr)
    std::memset(side->mode.Info, 0xEE, sizeof *side->mode.Info);
  side->mode.Info = info;
  side->mode.Mode = number;
}

// Compares addresses before casting, so a foreign pointer is never read through. The call is noted
// even when This is wrong, and such a call gets a fault but no entry in calls.
firmware_side *side_of(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, const char *what) {
  fake_note_protocol_call(what);
  for (const fake_graphics_output &output : outputs)
    if (output.protocol == self)
      return reinterpret_cast<firmware_side *>(self);
  fake_firmware().faults.push_back(std::string(what) + " with a This that is no graphics output");
  return nullptr;
}

// Hands the status back, so that a caller logs and answers in one statement.
EFI_STATUS record(size_t output, bool set_mode, UINT32 mode, EFI_STATUS status) {
  calls.push_back({output, set_mode, mode, status});
  return status;
}

EFI_STATUS fake_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 number, UINTN *size,
                           EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
  firmware_side *side = side_of(self, "QueryMode");
  if (side == nullptr)
    return EFI_INVALID_PARAMETER;
  const fake_graphics_setup &setup = outputs[side->index].setup;
  // With three modes, 0 to 2 pass and 3 is the first refused. On this and every other failure,
  // size and info keep what they held.
  if (size == nullptr || info == nullptr || number >= setup.modes.size())
    return record(side->index, false, number, EFI_INVALID_PARAMETER);
  if (setup.modes[number].query_status != EFI_SUCCESS)
    return record(side->index, false, number, setup.modes[number].query_status);
  VOID *buffer;
  // Taken from the boot services table like any pool request, so a failure injected there becomes
  // QueryMode's own status.
  const EFI_STATUS status =
      fake_firmware().boot_services->AllocatePool(EfiBootServicesData, sizeof **info, &buffer);
  if (EFI_ERROR(status))
    return record(side->index, false, number, status);
  *static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(buffer) = information_of(setup.modes[number]);
  *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(buffer);
  *size = sizeof **info;
  return record(side->index, false, number, EFI_SUCCESS);
}

EFI_STATUS fake_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 number) {
  firmware_side *side = side_of(self, "SetMode");
  if (side == nullptr)
    return EFI_INVALID_PARAMETER;
  const fake_graphics_setup &setup = outputs[side->index].setup;
  // An unknown number is EFI_UNSUPPORTED here but EFI_INVALID_PARAMETER in QueryMode, so the log
  // tells the two refusals apart.
  if (number >= setup.modes.size())
    return record(side->index, true, number, EFI_UNSUPPORTED);
  // With mode_after_failed_set at 2, a failing SetMode(0) leaves mode 2 current with a new Info.
  // The log still holds the number asked for, 0.
  if (setup.set_mode_status != EFI_SUCCESS) {
    if (setup.mode_after_failed_set >= 0)
      make_current(side, static_cast<UINT32>(setup.mode_after_failed_set));
    return record(side->index, true, number, setup.set_mode_status);
  }
  make_current(side, number);
  return record(side->index, true, number, EFI_SUCCESS);
}

EFI_STATUS fake_blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *, UINT32, UINTN, UINTN,
                    UINTN, UINTN, UINTN, UINTN, UINTN) {
  // Called for its checks alone: the use is noted, and a wrong This adds a fault of its own to the
  // one every Blt gets.
  side_of(self, "Blt");
  fake_firmware().faults.push_back("Blt called");
  return EFI_UNSUPPORTED;
}

} // namespace

void fake_graphics_reset() {
  outputs.clear();
  calls.clear();
}

size_t fake_add_graphics_output(const fake_graphics_setup &setup) {
  auto *side = static_cast<firmware_side *>(fake_low_alloc(sizeof(firmware_side)));
  side->index = outputs.size();
  side->protocol = {fake_query_mode, fake_set_mode, fake_blt, &side->mode};
  side->mode.MaxMode = static_cast<UINT32>(setup.modes.size());
  // Must be null before the first make_current, which would otherwise fill the memory behind it
  // with 0xEE.
  side->mode.Info = nullptr;
  side->mode.SizeOfInfo = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
  side->mode.FrameBufferBase = setup.framebuffer_base;
  side->mode.FrameBufferSize = 0x12345678; // never read
  // The null handle asks for a new one. The console marker below goes on that same handle and has
  // no interface, so only its presence counts.
  EFI_HANDLE handle = fake_install_protocol(nullptr, fake_graphics_output_guid, &side->protocol);
  if (setup.console_out)
    fake_install_protocol(handle, fake_console_out_device_guid, nullptr);
  outputs.push_back({handle, &side->protocol, setup});
  // Has to follow the push_back, because make_current looks the mode up in outputs[side->index].
  make_current(side, setup.current);
  return side->index;
}

// An unknown index throws std::out_of_range. Changes to setup through the reference affect later
// calls, but MaxMode stays as it was when the output was added; adding another output may move the
// entries and leave the reference dangling.
fake_graphics_output &fake_graphics(size_t index) { return outputs.at(index); }

const std::vector<fake_graphics_call> &fake_graphics_calls() { return calls; }

namespace {
// Keeps call order, repeated numbers and failed calls.
std::vector<UINT32> modes_called(size_t output, bool set_mode) {
  std::vector<UINT32> modes;
  for (const fake_graphics_call &call : calls)
    if (call.output == output && call.set_mode == set_mode)
      modes.push_back(call.mode);
  return modes;
}
} // namespace

std::vector<UINT32> fake_set_mode_calls(size_t output) { return modes_called(output, true); }
std::vector<UINT32> fake_query_mode_calls(size_t output) { return modes_called(output, false); }
