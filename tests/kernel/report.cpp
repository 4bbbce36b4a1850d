// Builds the report lines. Every line starts with "KELVO-TEST " and holds
// space-separated tokens; a token is a bare word or name=value, where a value
// is a bare word (hex numbers are lower case, without 0x) or a double-quoted
// text with \" \\ and \xNN escapes. A line that would overflow its buffer is
// cut and marked with a final " overflow=yes".
#include "tests/kernel/kernel.h"

namespace {

const char HEX_DIGITS[] = "0123456789abcdef";
const char LINE_PREFIX[] = "KELVO-TEST ";
const char OVERFLOW_MARK[] = " overflow=yes";
// Room kept for the overflow mark, the newline and the terminating NUL.
const u32 LINE_RESERVE = sizeof(OVERFLOW_MARK) + 2;

// Every character up to line_send passes through here, so this one bound protects the buffer. Once
// a character is refused the length stays put, so all later ones are refused too and the line is a
// clean prefix.
void put_char(report_line* line, char c) {
    // The reserve is 14 + 2 = 16 bytes, so text stops at length 4592. The 13-character mark and
    // the newline bring it to 4606, and the NUL at index 4606 still fits in 4608.
    if (line->length + LINE_RESERVE >= REPORT_LINE_MAX) {
        line->overflow = true;
        return;
    }
    line->text[line->length++] = c;
}

// Emits the highest digit first and ignores bits above the requested digits: with digits = 2 the
// shifts are 4 and 0, so 0x5C gives "5c".
void put_hex_digits(report_line* line, u32 value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        put_char(line, HEX_DIGITS[(value >> shift) & 0xF]);
}

// Decimal without division: no run-time library is linked.
void put_decimal(report_line* line, u32 value) {
    static const u32 powers[] = {1000000000u, 100000000u, 10000000u, 1000000u, 100000u,
                                 10000u,      1000u,      100u,      10u,      1u};
    bool started = false;
    for (u32 power : powers) {
        char digit = '0';
        // Subtraction counts the digit directly in ASCII. What remains from the previous power is
        // below ten times this one, so the digit can't pass '9'.
        while (value >= power) {
            value -= power;
            ++digit;
        }
        // Leading zeros are skipped but inner ones kept: 305 prints 3, then 0 because a digit has
        // been started, then 5. The test for power 1 makes a value of 0 print as "0".
        if (digit != '0' || started || power == 1) {
            put_char(line, digit);
            started = true;
        }
    }
}

void put_quoted(report_line* line, const u8* bytes, u32 count) {
    put_char(line, '"');
    for (u32 i = 0; i < count; ++i) {
        u8 c = bytes[i];
        if (c == '"' || c == '\\') {
            put_char(line, '\\');
            put_char(line, static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7F) {
            // Always two hex digits, so a following character that looks like hex stays separate.
            // A newline in the data becomes \x0a and can't split the report line.
            put_char(line, '\\');
            put_char(line, 'x');
            put_hex_digits(line, c, 2);
        } else {
            put_char(line, static_cast<char>(c));
        }
    }
    put_char(line, '"');
}

void put_field_name(report_line* line, const char* name) {
    put_char(line, ' ');
    line_text(line, name);
    put_char(line, '=');
}

}  // namespace

// Must come first for a new line: kernel_main's buffer is uninitialized until the length and flag
// are set here.
void line_start(report_line* line, const char* item) {
    line->length = 0;
    line->overflow = false;
    line_text(line, LINE_PREFIX);
    line_text(line, item);
}

void line_text(report_line* line, const char* text) {
    while (*text)
        put_char(line, *text++);
}

// Copies without escaping, so bytes that may hold spaces, quotes or control characters belong in
// the quoted functions.
void line_bytes(report_line* line, const u8* bytes, u32 count) {
    for (u32 i = 0; i < count; ++i)
        put_char(line, static_cast<char>(bytes[i]));
}

void line_hex32(report_line* line, u32 value) { put_hex_digits(line, value, 8); }

void line_value_hex32(report_line* line, u32 value) {
    put_char(line, '=');
    put_hex_digits(line, value, 8);
}

void line_value_word(report_line* line, const char* word) {
    put_char(line, '=');
    line_text(line, word);
}

void line_field_hex32(report_line* line, const char* name, u32 value) {
    put_field_name(line, name);
    put_hex_digits(line, value, 8);
}

void line_field_hex64(report_line* line, const char* name, u64 value) {
    put_field_name(line, name);
    // Upper half first, both padded, so the value always has 16 digits.
    put_hex_digits(line, static_cast<u32>(value >> 32), 8);
    put_hex_digits(line, static_cast<u32>(value), 8);
}

void line_field_word(report_line* line, const char* name, const char* word) {
    put_field_name(line, name);
    line_text(line, word);
}

void line_value_dec(report_line* line, u32 value) {
    put_char(line, '=');
    put_decimal(line, value);
}

void line_field_dec(report_line* line, const char* name, u32 value) {
    put_field_name(line, name);
    put_decimal(line, value);
}

void line_value_quoted(report_line* line, const u8* bytes, u32 count) {
    put_char(line, '=');
    put_quoted(line, bytes, count);
}

void line_field_quoted(report_line* line, const char* name, const u8* bytes, u32 count) {
    put_field_name(line, name);
    put_quoted(line, bytes, count);
}

void line_value_hexbytes(report_line* line, const u8* bytes, u32 count) {
    put_char(line, '=');
    for (u32 i = 0; i < count; ++i)
        put_hex_digits(line, bytes[i], 2);
}

void line_send(report_line* line) {
    if (line->overflow) {
        // Written straight into the reserve, since put_char would refuse these characters.
        for (const char* p = OVERFLOW_MARK; *p; ++p)
            line->text[line->length++] = *p;
    }
    line->text[line->length++] = '\n';
    line->text[line->length] = '\0';
    semihost_write0(line->text);
    line->length = 0;
    line->overflow = false;
}

// Sends a whole line of its own; calling it between line_start and line_send would discard the
// line being built.
void report_hex32(report_line* line, const char* item, u32 value) {
    line_start(line, item);
    line_value_hex32(line, value);
    line_send(line);
}

void report_word(report_line* line, const char* item, const char* word) {
    line_start(line, item);
    line_value_word(line, word);
    line_send(line);
}

// Reads single bytes, so p needs no alignment. The casts keep the shift into bit 31 unsigned.
u32 read_be32(const u8* p) {
    return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) |
           (static_cast<u32>(p[2]) << 8) | p[3];
}

u32 read_le32(const u8* p) {
    return (static_cast<u32>(p[3]) << 24) | (static_cast<u32>(p[2]) << 16) |
           (static_cast<u32>(p[1]) << 8) | p[0];
}

bool text_equal(const u8* bytes, u32 count, const char* text) {
    u32 i = 0;
    for (; i < count; ++i) {
        // Testing for the end of text first keeps the loop from reading beyond it when bytes is
        // longer.
        if (text[i] == '\0' || bytes[i] != static_cast<u8>(text[i]))
            return false;
    }
    // Rejects a mere prefix: two bytes "ab" against "abc" leave 'c' here. A count of 0 equals only
    // an empty text.
    return text[i] == '\0';
}

extern "C" void* memcpy(void* dest, const void* src, unsigned long n) {
    u8* d = static_cast<u8*>(dest);
    const u8* s = static_cast<const u8*>(src);
    while (n--)
        *d++ = *s++;
    return dest;
}

extern "C" void* memset(void* dest, int value, unsigned long n) {
    u8* d = static_cast<u8*>(dest);
    while (n--)
        *d++ = static_cast<u8>(value);
    return dest;
}
