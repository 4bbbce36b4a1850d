// The formatter against the host's snprintf over random conversion directives of
// the conversions, flags and modifiers whose meaning the two share: d i o u
// x X c s with hh, h, ll or none, any flags where the C library gives them
// a meaning, widths and precisions given inline or by '*'. Left out: l
// (32 bits here, the host's long elsewhere), p, ls and lc, '#' with a zero
// x or X value (0x0 here), and flags that C leaves undefined for c and s.
#include "stub/format.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace {

// The two values count only when their star flag is set; with_arguments then passes them ahead of
// the converted value.
struct generated_directive {
  std::string format;
  bool star_width = false;
  bool star_precision = false;
  int width_value = 0;
  int precision_value = 0;
  char conversion = 'd';
  std::string length;
};

// Builds the directive in the order the syntax demands: flags, width, precision, length,
// conversion. Each draw advances the shared generator, so adding or moving one changes all later
// cases.
generated_directive generate(std::mt19937 &random) {
  // The o stands twice and so comes up in 2 of 9 draws. The size less one keeps the terminating
  // zero from being drawn.
  static const char conversions[] = "dioouxXcs";
  static const char *lengths[] = {"", "hh", "h", "ll"};
  generated_directive directive;
  directive.conversion = conversions[random() % (sizeof conversions - 1)];
  const bool text = directive.conversion == 'c' || directive.conversion == 's';
  std::string flags;
  const std::string allowed = text ? "-" : directive.conversion == 'o' || directive.conversion == 'x' ||
                                                   directive.conversion == 'X'
                                               ? "-+ #0"
                                               : "-+ 0";
  // Up to three flags, repeats and contradictory pairs included, such as "--" or "-0".
  for (int n = random() % 4; n > 0; --n)
    flags.push_back(allowed[random() % allowed.size()]);
  std::string width;
  // Draws 0 and 3 leave the width out.
  switch (random() % 4) {
  case 1: width = std::to_string(random() % 25); break;
  case 2:
    width = "*";
    directive.star_width = true;
    // Ranges from -20 to 20. A negative star width means the '-' flag with the absolute width, so
    // -20 pads on the right to 20 columns.
    directive.width_value = static_cast<int>(random() % 41) - 20;
    break;
  default: break;
  }
  std::string precision;
  // C defines no precision for c.
  if (directive.conversion != 'c') {
    switch (random() % 5) {
    case 1: precision = "." + std::to_string(random() % 25); break;
    // A lone point means precision zero, which prints no digits for a zero value with d.
    case 2: precision = "."; break;
    case 3:
      precision = ".*";
      directive.star_precision = true;
      // Ranges from -10 to 20; a negative star precision counts as none given, not as zero.
      directive.precision_value = static_cast<int>(random() % 31) - 10;
      break;
    default: break;
    }
  }
  if (!text)
    directive.length = lengths[random() % 4];
  // The brackets mark where padding begins and ends, as in "<%-*.5llx>".
  directive.format = "<%" + flags + width + precision + directive.length + directive.conversion + ">";
  return directive;
}

// Mixes small values, 32-bit values, full 64-bit values and small negatives. A drawn 5 in the last
// case becomes 0xFFFFFFFFFFFFFFFB, which reads as -5 both in 64 bits and when cut to 32.
uint64_t random_value(std::mt19937 &random) {
  switch (random() % 4) {
  case 0: return random() % 100;
  case 1: return static_cast<uint32_t>(random());
  case 2: return (static_cast<uint64_t>(random()) << 32) | random();
  default: return static_cast<uint64_t>(-static_cast<int64_t>(random() % 1000));
  }
}

std::string host_format(const char *format, va_list args) {
  char buffer[512];
  const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  // The length is that of the complete text, even when it was cut, so callers must keep their
  // texts below 512 bytes.
  return std::string(buffer, static_cast<size_t>(length));
}

std::string host(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = host_format(format, args);
  va_end(args);
  return text;
}

// Both formatters with the same argument list, built for the directive.
template <typename F>
std::string with_arguments(const generated_directive &directive, uint64_t value, const char *text, F format) {
  // Variadic arguments carry no types, so each branch must pass exactly what the directive reads:
  // star width, star precision, then the value. The format parameter is a callable, which lets
  // both formatters go through the same branches.
  const char *f = directive.format.c_str();
  const int w = directive.width_value;
  const int p = directive.precision_value;
  if (directive.conversion == 's') {
    if (directive.star_width && directive.star_precision)
      return format(f, w, p, text);
    if (directive.star_width)
      return format(f, w, text);
    if (directive.star_precision)
      return format(f, p, text);
    return format(f, text);
  }
  // Only ll reads 64 bits; passing a narrower value here would be undefined.
  if (directive.length == "ll") {
    if (directive.star_width && directive.star_precision)
      return format(f, w, p, value);
    if (directive.star_width)
      return format(f, w, value);
    if (directive.star_precision)
      return format(f, p, value);
    return format(f, value);
  }
  // Values for h and hh travel as a full 32-bit argument, and the formatter itself has to narrow
  // them.
  const unsigned slot = static_cast<unsigned>(value);
  if (directive.star_width && directive.star_precision)
    return format(f, w, p, slot);
  if (directive.star_width)
    return format(f, w, slot);
  if (directive.star_precision)
    return format(f, p, slot);
  return format(f, slot);
}

// Returns the length and the stored text as one string, so a single comparison checks both. The
// extra byte behind the size is a guard: if it changes, the returned message cannot equal the
// host's result and the test fails.
struct ours_into {
  uint32_t size;
  std::string operator()(const char *format, ...) const {
    std::vector<char> buffer(size + 1, '\x7e');
    va_list args;
    va_start(args, format);
    const uint32_t length = format_bounded(size == 0 ? nullptr : buffer.data(), size, format, args);
    va_end(args);
    if (buffer[size] != '\x7e')
      return "stored past the end";
    // A text of 12 characters at size 5 gives "12:" and the first four. Size 0 is handled apart
    // because size - 1 would wrap around.
    std::string stored = size == 0 ? "" : std::string(buffer.data(), std::min(length, size - 1));
    return std::to_string(length) + ":" + stored;
  }
};

// Gives its result in the same form as ours_into, a null buffer at size 0 included, which snprintf
// allows for measuring.
struct host_into {
  uint32_t size;
  std::string operator()(const char *format, ...) const {
    std::vector<char> buffer(size + 1, '\x7e');
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(size == 0 ? nullptr : buffer.data(), size, format, args);
    va_end(args);
    std::string stored =
        size == 0 ? "" : std::string(buffer.data(), std::min<uint32_t>(static_cast<uint32_t>(length), size - 1));
    return std::to_string(length) + ":" + stored;
  }
};

} // namespace

TEST(FormatDifferential, RandomDirectivesMatchTheHostsSnprintf) {
  // The fixed seed repeats the same cases on every run.
  std::mt19937 random(8);
  // Precision counts bytes, so %.1s of the last text stops inside its first two-byte character.
  const char *texts[] = {"", "a", "hello", "a longer text of some length", "\xC3\xA9t\xC3\xA9"};
  for (int i = 0; i < 30000; ++i) {
    const generated_directive directive = generate(random);
    uint64_t value = random_value(random);
    if (directive.conversion == 'c' && static_cast<uint8_t>(value) == 0)
      value = 'Z'; // a zero byte would end the host's text early in our comparison
    const char *text = texts[random() % 5];
    if (directive.format.find('#') != std::string::npos && (directive.conversion == 'x' || directive.conversion == 'X')) {
      // Zero is judged after narrowing: 0x10000 with h leaves 0 and is replaced by 1, though the
      // full value is not zero.
      const uint64_t masked = directive.length == "ll" ? value
                              : directive.length == "h" ? (value & 0xFFFF)
                              : directive.length == "hh" ? (value & 0xFF)
                                                    : (value & 0xFFFFFFFF);
      if (masked == 0)
        value = 1;
    }
    // About a quarter of the cases get 0 to 11 bytes to exercise cutting; 400 holds any text
    // generated here whole.
    const uint32_t size = random() % 4 == 0 ? static_cast<uint32_t>(random() % 12) : 400;
    SCOPED_TRACE(directive.format + " value " + std::to_string(value) + " size " + std::to_string(size));
    ASSERT_EQ(with_arguments(directive, value, text, ours_into{size}),
              with_arguments(directive, value, text, host_into{size}));
  }
}

TEST(FormatDifferential, ManyConversionsInOneFormat) {
  char ours[256];
  const char *format = "%d|%5s|%-6x|%03o|%+lld|%hhx|%c|%.3s|%%|%#X";
  // Ten directives take nine arguments, since %% takes none. The 64-bit argument in the middle
  // would shift all later ones if read at the wrong width, and 0x1FF must come out as ff.
  const uint32_t length = format_into(ours, sizeof ours, format, -12, "ab", 255u, 8u, -5ll, 0x1FFu, 'q',
                                      "abcdef", 0xBEEFu);
  const std::string expected = host(format, -12, "ab", 255u, 8u, -5ll, 0x1FFu, 'q', "abcdef", 0xBEEFu);
  EXPECT_EQ(std::string(ours, length), expected);
}
