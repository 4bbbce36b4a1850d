// The class table, row by row of sixteen byte values. Latin-1 letters count
// as upper or lower case, and its signs (0xA1-0xBF, 0xD7, 0xF7) as
// punctuation; the C1 controls 0x80-0x9F are left without a class.
#include "lib/char_class.h"

namespace {
constexpr uint8_t C = char_control;
constexpr uint8_t S = char_control | char_whitespace; // tab, line feed, VT, FF, CR
constexpr uint8_t H = char_whitespace | char_hard_space;
constexpr uint8_t P = char_punctuation;
constexpr uint8_t D = char_digit;
constexpr uint8_t U = char_upper;
constexpr uint8_t X = char_upper | char_hex_letter;
constexpr uint8_t L = char_lower;
constexpr uint8_t Y = char_lower | char_hex_letter;
} // namespace

extern "C" const uint8_t char_class_table[256] = {
    C, C, C, C, C, C, C, C, C, S, S, S, S, S, C, C, // 0x00
    C, C, C, C, C, C, C, C, C, C, C, C, C, C, C, C, // 0x10
    H, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, // 0x20
    D, D, D, D, D, D, D, D, D, D, P, P, P, P, P, P, // 0x30
    P, X, X, X, X, X, X, U, U, U, U, U, U, U, U, U, // 0x40
    U, U, U, U, U, U, U, U, U, U, U, P, P, P, P, P, // 0x50
    P, Y, Y, Y, Y, Y, Y, L, L, L, L, L, L, L, L, L, // 0x60
    L, L, L, L, L, L, L, L, L, L, L, P, P, P, P, C, // 0x70
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // 0x80
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // 0x90
    H, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, // 0xA0
    P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, // 0xB0
    U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, // 0xC0
    U, U, U, U, U, U, U, P, U, U, U, U, U, U, U, L, // 0xD0
    L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, // 0xE0
    L, L, L, L, L, L, L, P, L, L, L, L, L, L, L, L, // 0xF0
};
