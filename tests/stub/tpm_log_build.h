// Crafted TPM event logs for the tests of the TPM event-log table and its
// walker: a Spec ID header event, crypto-agile and TCG 1.2 events, and
// final-events tables, as bytes.
#ifndef KELVO_TESTS_STUB_TPM_LOG_BUILD_H
#define KELVO_TESTS_STUB_TPM_LOG_BUILD_H

#include <cstddef>
#include <cstdint>
#include <vector>

using bytes = std::vector<uint8_t>;

struct tpm_algorithm {
  uint16_t id;
  uint16_t digest_size;
};

const tpm_algorithm sha1 = {0x0004, 20};
const tpm_algorithm sha256 = {0x000B, 32};
const tpm_algorithm sha384 = {0x000C, 48};

void put_le16(bytes &out, uint16_t value);
void put_le32(bytes &out, uint32_t value);
void put_le64(bytes &out, uint64_t value);
void set_le32(bytes &out, size_t at, uint32_t value);

// The Spec ID header event listing these algorithms (numberOfAlgorithms
// at offset 56, the table from 60), with vendor bytes after the table.
bytes spec_id_header(const std::vector<tpm_algorithm> &algorithms, uint32_t vendor_bytes = 0);

// A crypto-agile event with a digest of each algorithm (its ID and size as
// given) and `data_size` bytes of event data.
bytes agile_event(uint32_t pcr, uint32_t type, const std::vector<tpm_algorithm> &digests, uint32_t data_size);

// A TCG 1.2 event with `data_size` bytes of event data.
bytes tcg_1_2_event(uint32_t pcr, uint32_t type, uint32_t data_size);

// A final-events table: Version 1, NumberOfEvents, the events.
bytes final_events_table(uint64_t count, const std::vector<bytes> &events);

bytes joined(const std::vector<bytes> &parts);

#endif
