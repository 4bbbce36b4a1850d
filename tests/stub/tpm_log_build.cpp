/*
 * Builds the logs and final-events tables of the TPM tests as plain byte strings. Wider integers
 * are split into halves, low half first, down to single bytes, and the entry builders append
 * fields, digests and filler through these helpers. The entries come out well formed; a test
 * spoils one afterwards by overwriting bytes at a known offset.
 */
#include "tests/stub/tpm_log_build.h"

#include <cstring>

void put_le16(bytes &out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void put_le32(bytes &out, uint32_t value) {
  put_le16(out, static_cast<uint16_t>(value));
  put_le16(out, static_cast<uint16_t>(value >> 16));
}

void put_le64(bytes &out, uint64_t value) {
  put_le32(out, static_cast<uint32_t>(value));
  put_le32(out, static_cast<uint32_t>(value >> 32));
}

// Replaces four bytes without changing the length, so the bytes must already be there; at() throws
// if one is not.
void set_le32(bytes &out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
}

namespace {

// The value grows by 13 and wraps modulo 256, so neighbouring bytes differ: seed 0x31 gives 0x31,
// 0x3E, 0x4B.
void put_filler(bytes &out, uint32_t count, uint8_t seed) {
  for (uint32_t i = 0; i < count; ++i)
    out.push_back(static_cast<uint8_t>(seed + i * 13));
}

} // namespace

bytes spec_id_header(const std::vector<tpm_algorithm> &algorithms, uint32_t vendor_bytes) {
  bytes data;
  // The 15 characters and their NUL fill the 16 bytes exactly.
  const char signature[16] = "Spec ID Event03";
  data.insert(data.end(), signature, signature + 16);
  put_le32(data, 0);   // platformClass
  data.push_back(0);   // specVersionMinor
  data.push_back(2);   // specVersionMajor
  data.push_back(0);   // specErrata
  data.push_back(2);   // uintnSize
  put_le32(data, static_cast<uint32_t>(algorithms.size()));
  for (const tpm_algorithm &algorithm : algorithms) {
    put_le16(data, algorithm.id);
    put_le16(data, algorithm.digest_size);
  }
  // The size has one byte, so vendor_bytes must be at most 255 to agree with the filler behind it.
  data.push_back(static_cast<uint8_t>(vendor_bytes));
  put_filler(data, vendor_bytes, 0x31);

  bytes event;
  put_le32(event, 0); // PCRIndex
  put_le32(event, 3); // EV_NO_ACTION
  event.insert(event.end(), 20, 0);
  // The data was built first because its size goes in front of it.
  put_le32(event, static_cast<uint32_t>(data.size()));
  event.insert(event.end(), data.begin(), data.end());
  return event;
}

bytes agile_event(uint32_t pcr, uint32_t type, const std::vector<tpm_algorithm> &digests, uint32_t data_size) {
  bytes event;
  put_le32(event, pcr);
  put_le32(event, type);
  put_le32(event, static_cast<uint32_t>(digests.size()));
  for (const tpm_algorithm &digest : digests) {
    put_le16(event, digest.id);
    put_filler(event, digest.digest_size, static_cast<uint8_t>(digest.id));
  }
  put_le32(event, data_size);
  put_filler(event, data_size, 0x70);
  return event;
}

bytes tcg_1_2_event(uint32_t pcr, uint32_t type, uint32_t data_size) {
  bytes event;
  put_le32(event, pcr);
  put_le32(event, type);
  put_filler(event, 20, 0x10);
  put_le32(event, data_size);
  put_filler(event, data_size, 0x50);
  return event;
}

bytes final_events_table(uint64_t count, const std::vector<bytes> &events) {
  bytes table;
  put_le64(table, 1);
  // count is written as given and may differ from the number of events, so a test can claim more
  // or fewer entries than follow.
  put_le64(table, count);
  const bytes body = joined(events);
  table.insert(table.end(), body.begin(), body.end());
  return table;
}

bytes joined(const std::vector<bytes> &parts) {
  bytes out;
  for (const bytes &part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}
