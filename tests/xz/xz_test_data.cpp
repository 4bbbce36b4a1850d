// Test data for the decoder tests and the benchmark, made the same way on
// every run.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <string>

#include "tests/xz/xz_test_support.h"

namespace {

// A small xorshift generator: the same bytes on every host.
struct xorshift {
  // Must not be zero, since shifts and exclusive-ors of zero give zero for ever.
  uint32_t state;
};

uint32_t next(xorshift *g) {
  uint32_t x = g->state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  g->state = x;
  return x;
}

// The .text of newlib's ARM-mode libraries, extracted at build time by
// extract_arm_text.sh (about 2 MiB of A32 code).
const bytes &newlib_arm_text() {
  // The file is read on the first call and kept, so later calls cost nothing and the reference
  // stays valid.
  static const bytes text = [] {
    bytes data;
    FILE *f = fopen(KELVO_XZ_ARM_TEXT, "rb");
    if (f == nullptr) {
      fprintf(stderr, "cannot read %s\n", KELVO_XZ_ARM_TEXT);
      abort();
    }
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
      data.insert(data.end(), chunk, chunk + n);
    fclose(f);
    return data;
  }();
  return text;
}

const char *const words[] = {
    "the",    "kernel", "image",   "is",     "inflated", "to",     "its",    "base",
    "and",    "then",   "entered", "with",   "caches",   "off",    "memory", "of",
    "a",      "device", "tree",    "boot",   "loader",   "jumps",  "into",   "first",
    "byte",   "every",  "stream",  "block",  "check",    "index",  "footer", "header",
    "range",  "coder",  "match",   "length", "distance", "literal", "state", "chunk",
    "filter", "branch", "call",    "offset", "address",  "page",   "table",  "cache",
};

} // namespace

bytes arm_code(size_t size) {
  const bytes &text = newlib_arm_text();
  bytes out;
  // With no text to copy, the loop below would add nothing and never end.
  if (text.empty())
    return out;
  // A size of zero asks for the whole text, not for an empty buffer.
  if (size == 0)
    return text;
  // Repeats the text as often as needed and cuts the last copy to fit.
  while (out.size() < size)
    out.insert(out.end(), text.begin(), text.begin() + std::min(text.size(), size - out.size()));
  return out;
}

bytes plain_text(size_t size, uint32_t seed) {
  xorshift g{seed * 2654435761u + 12345};
  std::string s;
  size_t line = 0;
  while (s.size() < size) {
    const uint32_t r = next(&g);
    // Favour the first words, as text does.
    const size_t w = (r % 48) * ((r >> 8) % 48) / 48;
    // The index is the product of two draws from 0 to 47, divided by 48, which leans low: 24 and
    // 24 give 12. The largest, 47 and 47, gives 46 and stays inside the table.
    s += words[w];
    line += strlen(words[w]) + 1;
    if ((r >> 20) % 11 == 0)
      s += ",";
    if (line > 64) {
      s += ".\n";
      line = 0;
    } else {
      s += " ";
    }
  }
  // The last word usually overshoots, so the text may stop in the middle of one.
  s.resize(size);
  return bytes(s.begin(), s.end());
}

// Each byte is the top one of a 32-bit draw; the same size and seed give the same bytes.
bytes random_bytes(size_t size, uint32_t seed) {
  xorshift g{seed * 2246822519u + 1};
  bytes out(size);
  for (size_t i = 0; i < size; ++i)
    out[i] = static_cast<uint8_t>(next(&g) >> 24);
  return out;
}

bytes zero_bytes(size_t size) { return bytes(size, 0); }

// Pieces alternate, random for an odd seed and text for an even one, starting with random. A piece
// of zero would never finish.
bytes mixed_bytes(size_t size, size_t piece) {
  bytes out;
  uint32_t seed = 7;
  while (out.size() < size) {
    const size_t n = std::min(piece, size - out.size());
    const bytes p = (seed & 1) ? random_bytes(n, seed) : plain_text(n, seed);
    out.insert(out.end(), p.begin(), p.end());
    ++seed;
  }
  return out;
}
