// Plain byte loops, except for word-sized copies and fills where both sides
// are aligned: the decoder and the device-tree code move whole buffers.
// Every access is aligned, because much of the image runs with the MMU off.
#include "lib/string_routines.h"

#include <stdint.h>

namespace {

bool both_word_aligned(const void *a, const void *b) {
  // The OR has its low two bits clear when both addresses do: 0x1000 and 0x1002 give 2, so they
  // count as unaligned.
  return ((reinterpret_cast<uintptr_t>(a) | reinterpret_cast<uintptr_t>(b)) & 3) == 0;
}

} // namespace

extern "C" size_t strlen(const char *s) {
  const char *p = s;
  while (*p != '\0')
    ++p;
  return static_cast<size_t>(p - s);
}

extern "C" size_t strnlen(const char *s, size_t max) {
  size_t n = 0;
  // The count is tested before the byte, so s[max] is not read; without a NUL the result is max.
  while (n < max && s[n] != '\0')
    ++n;
  return n;
}

extern "C" void *memset(void *dest, int value, size_t n) {
  unsigned char *d = static_cast<unsigned char *>(dest);
  const unsigned char byte = static_cast<unsigned char>(value);
  // From one past a word boundary, 10 bytes go as three single bytes, one word and three single
  // bytes.
  while (n > 0 && (reinterpret_cast<uintptr_t>(d) & 3) != 0) {
    *d++ = byte;
    --n;
  }
  // The product repeats the byte in all four places: 0xab gives 0xabababab.
  const uint32_t word = byte * 0x01010101u;
  for (; n >= 4; n -= 4, d += 4)
    *reinterpret_cast<uint32_t *>(d) = word;
  while (n-- > 0)
    *d++ = byte;
  return dest;
}

// Must copy upwards: memmove hands it overlapping ranges whose destination lies below the source.
extern "C" void *memcpy(void *dest, const void *src, size_t n) {
  unsigned char *d = static_cast<unsigned char *>(dest);
  const unsigned char *s = static_cast<const unsigned char *>(src);
  if (both_word_aligned(d, s)) {
    for (; n >= 4; n -= 4, d += 4, s += 4)
      *reinterpret_cast<uint32_t *>(d) = *reinterpret_cast<const uint32_t *>(s);
  }
  while (n-- > 0)
    *d++ = *s++;
  return dest;
}

extern "C" void *memmove(void *dest, const void *src, size_t n) {
  unsigned char *d = static_cast<unsigned char *>(dest);
  const unsigned char *s = static_cast<const unsigned char *>(src);
  if (d == s || n == 0)
    return dest;
  // Forwards when the destination lies below the source or the two do not
  // overlap; otherwise from the top down, so no byte is overwritten unread.
  if (reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s) >= n)
    return memcpy(dest, src, n);
  // Reached when the destination is 1 to n - 1 bytes above the source. The alignment test is then
  // on the ends: 8 bytes from 0x1000 to 0x1004 go as two words, 6 bytes singly.
  d += n;
  s += n;
  if (both_word_aligned(d, s)) {
    for (; n >= 4; n -= 4) {
      d -= 4;
      s -= 4;
      *reinterpret_cast<uint32_t *>(d) = *reinterpret_cast<const uint32_t *>(s);
    }
  }
  while (n-- > 0)
    *--d = *--s;
  return dest;
}

extern "C" int memcmp(const void *a, const void *b, size_t n) {
  const unsigned char *x = static_cast<const unsigned char *>(a);
  const unsigned char *y = static_cast<const unsigned char *>(b);
  for (size_t i = 0; i < n; ++i) {
    // Bytes are compared as unsigned, so 0x80 ranks above 0x7f.
    if (x[i] != y[i])
      return static_cast<int>(x[i]) - static_cast<int>(y[i]);
  }
  return 0;
}

extern "C" void *memchr(const void *s, int value, size_t n) {
  const unsigned char *p = static_cast<const unsigned char *>(s);
  const unsigned char byte = static_cast<unsigned char>(value);
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == byte)
      return const_cast<unsigned char *>(p + i);
  }
  // Also the answer for n of 0, which read_token relies on when no bytes follow a node's start
  // token.
  return nullptr;
}

extern "C" int strcmp(const char *a, const char *b) {
  const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
  const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
  // Testing x for NUL is enough: if y ends first, the two bytes differ.
  while (*x != 0 && *x == *y) {
    ++x;
    ++y;
  }
  return static_cast<int>(*x) - static_cast<int>(*y);
}

extern "C" int strncmp(const char *a, const char *b, size_t n) {
  const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
  const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i])
      return static_cast<int>(x[i]) - static_cast<int>(y[i]);
    // Equal bytes that are NUL end both strings, so nothing after them is read.
    if (x[i] == 0)
      break;
  }
  return 0;
}

extern "C" char *strrchr(const char *s, int c) {
  const char wanted = static_cast<char>(c);
  const char *found = nullptr;
  for (;; ++s) {
    // Compared before the end test, so a search for NUL finds the terminator.
    if (*s == wanted)
      found = s;
    if (*s == '\0')
      return const_cast<char *>(found);
  }
}

extern "C" char *strstr(const char *haystack, const char *needle) {
  const size_t length = strlen(needle);
  if (length == 0)
    return const_cast<char *>(haystack);
  for (; *haystack != '\0'; ++haystack) {
    // strncmp stops at the haystack's NUL, so a needle longer than what is left just fails to
    // match.
    if (*haystack == *needle && strncmp(haystack, needle, length) == 0)
      return const_cast<char *>(haystack);
  }
  return nullptr;
}
