#include "stub/tpm_event_size.h"

#include "lib/string_routines.h"
#include "stub/byte_order.h"

// TCG_PCR_EVENT: PCRIndex, EventType, a 20-byte SHA-1 digest, EventSize,
// then the event data.
static const uint32_t pcr_event_data = 32;
static const uint32_t pcr_event_digest = 8;
static const uint32_t pcr_event_digest_size = 20;
static const uint32_t pcr_event_data_size = 28;
static const uint32_t ev_no_action = 3;

// The Spec ID event's data: a 16-byte signature, platform class, version
// bytes and uintn size, numberOfAlgorithms at 24, then the algorithm table
// of 4-byte rows (algorithm ID, digest size) from 28.
static const char spec_id_signature[16] = "Spec ID Event03";
static const uint32_t spec_id_algorithm_count = 24;
static const uint32_t spec_id_algorithms = 28;
static const uint32_t algorithm_row_size = 4;

// TCG_PCR_EVENT2: PCRIndex, EventType, the digest count, then the digests.
static const uint32_t agile_event_type = 4;
static const uint32_t agile_digest_count = 8;
static const uint32_t agile_digests = 12;

static const uint32_t final_events_count = 8;
static const uint32_t final_events_first = 16;

// The number of rows of a valid header's algorithm table, which lies
// wholly inside the header; -1 for a header not as required.
static int64_t header_algorithm_count(const uint8_t *header, uint32_t header_room) {
  if (header_room < pcr_event_data)
    return -1;
  if (read_le32(header) != 0 || read_le32(header + 4) != ev_no_action)
    return -1;
  for (uint32_t i = 0; i < pcr_event_digest_size; ++i)
    if (header[pcr_event_digest + i] != 0)
      return -1;
  const uint32_t data_size = read_le32(header + pcr_event_data_size);
  if (data_size > header_room - pcr_event_data || data_size < spec_id_algorithms)
    return -1;
  const uint8_t *data = header + pcr_event_data;
  if (memcmp(data, spec_id_signature, sizeof spec_id_signature) != 0)
    return -1;
  const uint32_t count = read_le32(data + spec_id_algorithm_count);
  if (count > (data_size - spec_id_algorithms) / algorithm_row_size)
    return -1;
  return count;
}

// The digest size the header lists for an algorithm, its first row first;
// -1 when no row has it.
static int32_t listed_digest_size(const uint8_t *header, uint32_t count, uint16_t algorithm) {
  const uint8_t *row = header + pcr_event_data + spec_id_algorithms;
  for (uint32_t i = 0; i < count; ++i, row += algorithm_row_size)
    if (read_le16(row) == algorithm)
      return read_le16(row + 2);
  return -1;
}

uint32_t crypto_agile_event_size(const uint8_t *event, uint32_t event_room, const uint8_t *header,
                                 uint32_t header_room) {
  const int64_t algorithms = header_algorithm_count(header, header_room);
  if (algorithms <= 0 || event_room < agile_digests)
    return 0;
  if (read_le32(event + agile_digest_count) != (uint32_t)algorithms)
    return 0;
  // 64-bit offsets: digest sizes and EventSize may add up past 4 GiB.
  uint64_t at = agile_digests;
  for (int64_t i = 0; i < algorithms; ++i) {
    if (at + 2 > event_room)
      return 0;
    const int32_t digest_size = listed_digest_size(header, (uint32_t)algorithms, read_le16(event + at));
    if (digest_size < 0)
      return 0;
    at += 2 + (uint32_t)digest_size;
  }
  if (at + 4 > event_room)
    return 0;
  const uint32_t data_size = read_le32(event + at);
  const uint64_t end = at + 4 + data_size;
  if (end > event_room)
    return 0;
  if (read_le32(event + agile_event_type) == 0 && data_size == 0)
    return 0;
  return (uint32_t)end;
}

uint32_t tpm_header_room(uint32_t last_offset, uint32_t log_room) {
  return last_offset > 0 ? last_offset : log_room;
}

uint32_t tpm_log_size(uint32_t version, const uint8_t *log, uint32_t last_offset, uint32_t log_room) {
  const uint8_t *last = log + last_offset;
  const uint32_t last_room = log_room - last_offset;
  if (version == 1) {
    if (last_room < pcr_event_data)
      return last_offset;
    const uint64_t size = (uint64_t)pcr_event_data + read_le32(last + pcr_event_data_size);
    return size <= last_room ? last_offset + (uint32_t)size : last_offset;
  }
  return last_offset +
         crypto_agile_event_size(last, last_room, log, tpm_header_room(last_offset, log_room));
}

uint32_t final_events_bytes(const uint8_t *table, uint32_t table_room, const uint8_t *header,
                            uint32_t header_room) {
  if (table_room < final_events_first)
    return 0;
  // Only NumberOfEvents' low 32 bits count, taken as signed: a count of 0
  // in all 64 bits counts no event, and so does a negative one.
  const int32_t count = (int32_t)read_le32(table + final_events_count);
  const uint8_t *events = table + final_events_first;
  const uint32_t room = table_room - final_events_first;
  uint32_t total = 0;
  for (int32_t left = count; left > 0; --left) {
    const uint32_t size = crypto_agile_event_size(events + total, room - total, header, header_room);
    if (size == 0)
      break;
    total += size;
  }
  return total;
}
