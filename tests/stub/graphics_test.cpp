/*
 * Runs the graphics step against the fake firmware and supplies two sets of 64 bytes to compare:
 * those read back through the configuration table, and those built here from a few fields at
 * literal offsets. Building the expected bytes without the record type lets a misplaced field show
 * up as a difference. The table is searched at the time of the call, so the step has to run first.
 */
#include "tests/stub/graphics_test.h"

#include "stub/firmware.h"

#include <cstring>

std::vector<uint8_t> installed_screen_description() {
  const EFI_GUID guid = screen_description_table_guid();
  const EFI_SYSTEM_TABLE *table = fake_firmware().system_table;
  for (UINTN i = 0; i < table->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE &entry = table->ConfigurationTable[i];
    if (std::memcmp(&entry.VendorGuid, &guid, sizeof guid) == 0) {
      const auto *bytes = static_cast<const uint8_t *>(entry.VendorTable);
      return std::vector<uint8_t>(bytes, bytes + 64);
    }
  }
  return {};
}

graphics_step run_graphics_step() {
  EFI_GUID guid = fake_graphics_output_guid;
  UINTN size = 0;
  graphics_step step = {};
  step.configure_status = EFI_ABORTED;
  step.locate_status = boot_services()->LocateHandle(ByProtocol, &guid, nullptr, &size, nullptr);
  // With no buffer, EFI_BUFFER_TOO_SMALL is the answer that carries a size; after another status
  // record stays null.
  if (step.locate_status != EFI_BUFFER_TOO_SMALL)
    return step;
  step.record = install_screen_description_table();
  if (step.record == nullptr)
    return step;
  step.configure_status = configure_graphics_output(step.record, &guid, size);
  if (step.configure_status != EFI_SUCCESS) {
    remove_screen_description_table(step.record);
    step.record = nullptr;
  }
  return step;
}

namespace {
void put(std::vector<uint8_t> &bytes, size_t offset, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i)
    bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}
} // namespace

std::vector<uint8_t> screen_description_bytes(const screen_fields &fields) {
  std::vector<uint8_t> bytes(64, 0);
  const uint32_t high = static_cast<uint32_t>(fields.framebuffer >> 32);
  put(bytes, 0x0f, 0x70, 1);
  put(bytes, 0x12, fields.width, 2);
  put(bytes, 0x14, fields.height, 2);
  put(bytes, 0x16, fields.pixel_bits, 2);
  put(bytes, 0x18, static_cast<uint32_t>(fields.framebuffer), 4);
  // Widened first because two uint16_t values multiply as int, which 65535 * 65535 would overflow.
  put(bytes, 0x1c, static_cast<uint32_t>(fields.line_bytes) * fields.height, 4);
  put(bytes, 0x24, fields.line_bytes, 2);
  for (size_t i = 0; i < 8; ++i)
    bytes[0x26 + i] = fields.colours[i];
  put(bytes, 0x32, 1, 1);
  // A framebuffer at 0x180000000 puts 0x80000000 at 0x18, 1 at 0x3a and 3 here.
  put(bytes, 0x36, high != 0 ? 3 : 1, 4);
  put(bytes, 0x3a, high, 4);
  return bytes;
}
