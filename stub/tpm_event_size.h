// Sizes of the events of a TPM event log, which the firmware hands over as
// a start and the start of its last entry, nothing more. Every routine
// here is given the number of bytes it may read from each place ("room"),
// reads nothing outside them whatever the sizes inside the log say, and
// gives a size only for what lies wholly inside.
#ifndef KELVO_STUB_TPM_EVENT_SIZE_H
#define KELVO_STUB_TPM_EVENT_SIZE_H

#include <stdint.h>

// The size of the crypto-agile event at `event`, measured with the
// algorithm table of the log's first event, its Spec ID header; 0 when the
// size cannot be determined (a header not as required, an algorithm it
// does not list, an empty event of type 0, or anything beyond a room).
uint32_t crypto_agile_event_size(const uint8_t *event, uint32_t event_room, const uint8_t *header,
                                 uint32_t header_room);

// Where the header may be read in a log whose last entry begins
// last_offset bytes in: before that entry, or, when the header is the only
// entry, as far as the whole log may reach.
uint32_t tpm_header_room(uint32_t last_offset, uint32_t log_room);

// The bytes of a log to copy: from its start to the end of its last entry,
// or to the start of that entry when its size cannot be determined.
// version 1 is the TCG 1.2 format, 2 the crypto-agile one; last_offset is
// at most log_room.
uint32_t tpm_log_size(uint32_t version, const uint8_t *log, uint32_t last_offset, uint32_t log_room);

// The length of the leading entries of a final-events table (Version and
// NumberOfEvents, 8 bytes each, then the events) whose sizes can be
// determined, at most NumberOfEvents of them.
uint32_t final_events_bytes(const uint8_t *table, uint32_t table_room, const uint8_t *header,
                            uint32_t header_room);

#endif
