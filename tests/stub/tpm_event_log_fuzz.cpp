// Fuzz target for the TPM event-log walker. The input is a format byte
// (bit 0: 1 the TCG 1.2 format, else the crypto-agile one), the last
// entry's offset (u32, taken modulo the log's size plus one), the log's
// length (u16, modulo what is left), then the log and a final-events table.
// Log and table each get an exact-size copy, so AddressSanitizer sees any
// read past them. Checked: every size stays inside its room, and the log
// size lies between the last entry's start and the log's end.
#include "stub/tpm_event_size.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void require(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stderr, "tpm event log fuzz: %s\n", what);
    std::abort();
  }
}

uint8_t *exact_copy(const uint8_t *data, size_t size) {
  uint8_t *copy = static_cast<uint8_t *>(std::malloc(size != 0 ? size : 1));
  if (size != 0)
    std::memcpy(copy, data, size);
  return copy;
}

uint32_t read_le(const uint8_t *data, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i)
    value |= static_cast<uint32_t>(data[i]) << (8 * i);
  return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 7 || size > 65536)
    return 0;
  const uint32_t version = (data[0] & 1) != 0 ? 1 : 2;
  const size_t body = size - 7;
  const uint32_t log_size = static_cast<uint32_t>(read_le(data + 5, 2) % (body + 1));
  const uint32_t last_offset = read_le(data + 1, 4) % (log_size + 1);
  const uint32_t table_size = static_cast<uint32_t>(body - log_size);
  uint8_t *log = exact_copy(data + 7, log_size);
  uint8_t *table = exact_copy(data + 7 + log_size, table_size);

  const uint32_t copied = tpm_log_size(version, log, last_offset, log_size);
  require(copied >= last_offset && copied <= log_size, "log size outside the log");
  const uint32_t header_room = tpm_header_room(last_offset, log_size);
  require(header_room <= log_size, "header room beyond the log");
  const uint32_t final_bytes = final_events_bytes(table, table_size, log, header_room);
  require(final_bytes == 0 || final_bytes <= table_size - 16, "final events beyond the table");

  // Events sized from the first bytes of the log and of the table.
  for (uint32_t at = 0; at < log_size && at < 64; ++at) {
    const uint32_t event = crypto_agile_event_size(log + at, log_size - at, log, header_room);
    require(event <= log_size - at, "event beyond the log");
  }
  for (uint32_t at = 0; at < table_size && at < 64; ++at) {
    const uint32_t event = crypto_agile_event_size(table + at, table_size - at, log, log_size);
    require(event <= table_size - at, "event beyond the table");
  }
  std::free(log);
  std::free(table);
  return 0;
}
