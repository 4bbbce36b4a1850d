// The TPM event-log table a UEFI boot installed, for the host to judge: its
// fields, the copied log in hex, and where the same bytes lie elsewhere in
// RAM. The firmware's own log is left where it was after the exit from
// boot services, so a copy that is the firmware's log byte for byte is
// found there.
#include "tests/kernel/kernel.h"

namespace {

// b7799cb0-eca2-4943-9667-1fae07b747fa, in the UEFI byte order
const u8 TPM_EVENT_LOG_GUID[16] = {0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49,
                                   0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa};
const u32 HEADER_BYTES = 9;
const u32 BYTES_PER_LINE = 256;
const u32 MAX_LOG_SIZE = 0x1000000;
const u32 PAGE_SIZE = 4096;
const u32 MEMORY_MAPPED_IO = 11;
const u32 MEMORY_MAPPED_IO_PORT_SPACE = 12;

bool same_bytes(const u8* a, const u8* b, u32 count) {
    for (u32 i = 0; i < count; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

// The first 8-byte aligned place in the RAM the final memory map describes,
// other than the copy itself, that holds the copy's bytes; 0 when none.
u32 find_same_bytes(const uefi_facts* facts, const u8* copy, u32 size) {
    if (size < 8 || facts->mmap_start == 0 || (facts->mmap_start >> 32) != 0 || facts->desc_size < 40)
        return 0;
    const u8* map = reinterpret_cast<const u8*>(static_cast<u32>(facts->mmap_start));
    const u32 first_word = read_le32(copy);
    const u32 second_word = read_le32(copy + 4);
    for (u32 offset = 0; offset + facts->desc_size <= facts->mmap_size; offset += facts->desc_size) {
        const u8* d = map + offset;
        const u32 type = read_le32(d);
        if (type == MEMORY_MAPPED_IO || type == MEMORY_MAPPED_IO_PORT_SPACE || read_le32(d + 12) != 0)
            continue;
        const u32 start = read_le32(d + 8);
        const u64 end64 = static_cast<u64>(start) + (static_cast<u64>(read_le32(d + 24)) * PAGE_SIZE);
        const u32 end = end64 > 0xFFFFFFFFull ? 0xFFFFFFF8u : static_cast<u32>(end64);
        for (u32 address = (start + 7) & ~7u; address < end && end - address >= size; address += 8) {
            const u8* candidate = reinterpret_cast<const u8*>(address);
            if (candidate == copy || read_le32(candidate + 4) != second_word || read_le32(candidate) != first_word)
                continue;
            if (same_bytes(candidate, copy, size))
                return address;
        }
    }
    return 0;
}

}  // namespace

void report_tpm_event_log(report_line* line, const uefi_facts* facts) {
    const u64 address = uefi_config_table_address(facts, TPM_EVENT_LOG_GUID);
    if (address == 0 || (address >> 32) != 0)
        return;
    const u8* record = reinterpret_cast<const u8*>(static_cast<u32>(address));
    const u32 size = read_le32(record);
    line_start(line, "tpm-event-log");
    line_value_hex32(line, static_cast<u32>(address));
    line_field_dec(line, "size", size);
    line_field_dec(line, "final-bytes", read_le32(record + 4));
    line_field_dec(line, "version", record[8]);
    if (size > MAX_LOG_SIZE) {
        line_field_word(line, "verdict", "too-large");
        line_send(line);
        return;
    }
    const u8* log = record + HEADER_BYTES;
    const u8* tail = log + size;
    line_field_word(line, "tail", tail[0] == 0 && tail[1] == 0 && tail[2] == 0 ? "zero" : "other");
    line_field_hex32(line, "crc", crc32_of(log, size));
    line_send(line);
    for (u32 done = 0; done < size; done += BYTES_PER_LINE) {
        line_start(line, "tpm-event-log-bytes");
        line_value_hexbytes(line, log + done, size - done < BYTES_PER_LINE ? size - done : BYTES_PER_LINE);
        line_send(line);
    }
    line_start(line, "tpm-event-log-elsewhere");
    const u32 elsewhere = find_same_bytes(facts, log, size);
    if (elsewhere != 0)
        line_value_hex32(line, elsewhere);
    else
        line_value_word(line, "none");
    line_send(line);
}
