// The body (library code and text placed by the build, see make_body.py)
// and the CRC-32 the build computed over it. A kernel that was inflated
// wrongly, or only in part, fails this check.
#include "tests/kernel/kernel.h"

extern "C" const u8 body_start[];
extern "C" const u8 body_end[];
extern "C" const u32 body_expected_crc;
extern "C" const u32 body_expected_size;

namespace {

// CRC-32 as in zlib and the XZ format: reflected polynomial 0xEDB88320.
void make_crc_table(u32* table) {
    for (u32 n = 0; n < 256; ++n) {
        u32 c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        table[n] = c;
    }
}

u32 crc32(const u32* table, const u8* data, u32 size) {
    u32 crc = 0xFFFFFFFFu;
    for (u32 i = 0; i < size; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

}  // namespace

u32 crc32_of(const u8* data, u32 size) {
    u32 table[256];
    make_crc_table(table);
    return crc32(table, data, size);
}

bool report_body_check(report_line* line) {
    u32 table[256];
    make_crc_table(table);
    u32 size = static_cast<u32>(body_end - body_start);
    u32 crc = crc32(table, body_start, size);
    bool good = crc == body_expected_crc && size == body_expected_size;
    line_start(line, "body");
    line_value_word(line, good ? "ok" : "bad");
    line_field_hex32(line, "addr", reinterpret_cast<u32>(body_start));
    line_field_hex32(line, "size", size);
    line_field_hex32(line, "crc", crc);
    line_field_hex32(line, "expected-crc", body_expected_crc);
    line_field_hex32(line, "expected-size", body_expected_size);
    line_send(line);
    return good;
}
