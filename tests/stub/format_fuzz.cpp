// Fuzz target for the formatter. The input is a size byte, a format up to
// the first zero byte, then bytes for the arguments and for one 8-bit and
// one UTF-16 string. A scan of the format gives each argument slot its
// kind, so that string conversions get real strings. Checked: the result
// does not depend on the size, nothing is stored at or past the size, the
// terminating zero sits at min(length, size - 1), and the stored text is the
// complete text's beginning (exactly so without UTF-16 conversions).
#include "stub/format.h"
#include "stub/uefi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum slot_kind { slot_int, slot_star, slot_wide, slot_text, slot_units, slot_pointer };

const size_t slot_count = 16;

void require(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stderr, "format fuzz: %s\n", what);
    std::abort();
  }
}

// The kinds of the slots the format takes, in order; false when the format
// takes too many or has a field of four digits or more.
bool scan_format(const char *format, std::vector<slot_kind> *slots, bool *utf16) {
  for (const char *p = format; *p != 0;) {
    if (*p++ != '%')
      continue;
    if (*p == '%') {
      ++p;
      continue;
    }
    while (*p != 0 && std::strchr("-+ #0", *p) != nullptr)
      ++p;
    for (int field = 0; field < 2; ++field) {
      if (field == 1) {
        if (*p != '.')
          break;
        ++p;
      }
      if (*p == '*') {
        slots->push_back(slot_star);
        ++p;
      } else {
        int digits = 0;
        for (; *p >= '0' && *p <= '9'; ++p)
          if (++digits > 3)
            return false;
      }
    }
    int longs = 0;
    if (*p == 'h') {
      ++p;
      if (*p == 'h')
        ++p;
    } else if (*p == 'l') {
      ++p;
      longs = 1;
      if (*p == 'l') {
        ++p;
        longs = 2;
      }
    }
    const char conversion = *p;
    if (conversion == 0 || std::strchr("csdiouxXp", conversion) == nullptr)
      break; // the text ends here
    ++p;
    if (conversion == 's')
      slots->push_back(longs == 1 ? slot_units : slot_text);
    else if (conversion == 'p')
      slots->push_back(slot_pointer);
    else
      slots->push_back(longs == 2 ? slot_wide : slot_int);
    if (longs == 1 && (conversion == 's' || conversion == 'c'))
      *utf16 = true;
  }
  return slots->size() <= slot_count;
}

uint64_t take(const uint8_t **data, size_t *size, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes && *size > 0; ++i, ++*data, --*size)
    value |= static_cast<uint64_t>(**data) << (8 * i);
  return value;
}

uint32_t run(char *buffer, uint32_t size, const char *format, const uint64_t *a) {
  return format_into(buffer, size, format, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10],
                     a[11], a[12], a[13], a[14], a[15]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  const uint32_t small_size = data[0];
  ++data;
  --size;
  const uint8_t *zero = static_cast<const uint8_t *>(std::memchr(data, 0, size));
  if (zero == nullptr || zero - data > 256)
    return 0;
  const std::string format(reinterpret_cast<const char *>(data), static_cast<size_t>(zero - data));
  size -= format.size() + 1;
  data = zero + 1;

  std::vector<slot_kind> slots;
  bool utf16 = false;
  if (!scan_format(format.c_str(), &slots, &utf16))
    return 0;

  // Exact-size strings, so that reading past their ends is caught.
  const size_t text_length = static_cast<size_t>(take(&data, &size, 1)) % 40;
  char *text = static_cast<char *>(std::malloc(text_length + 1));
  for (size_t i = 0; i < text_length; ++i)
    text[i] = static_cast<char>(take(&data, &size, 1) | 1);
  text[text_length] = 0;
  const size_t unit_count = static_cast<size_t>(take(&data, &size, 1)) % 40;
  CHAR16 *units = static_cast<CHAR16 *>(std::malloc((unit_count + 1) * sizeof(CHAR16)));
  for (size_t i = 0; i < unit_count; ++i)
    units[i] = static_cast<CHAR16>(take(&data, &size, 2) | 1);
  units[unit_count] = 0;

  uint64_t arguments[slot_count] = {};
  for (size_t i = 0; i < slots.size(); ++i) {
    switch (slots[i]) {
    case slot_text: arguments[i] = reinterpret_cast<uintptr_t>(text); break;
    case slot_units: arguments[i] = reinterpret_cast<uintptr_t>(units); break;
    case slot_star: arguments[i] = static_cast<uint64_t>(static_cast<int64_t>(take(&data, &size, 2) % 601) - 300); break;
    case slot_wide: arguments[i] = take(&data, &size, 8); break;
    default: arguments[i] = take(&data, &size, 4); break;
    }
    if ((slots[i] == slot_text || slots[i] == slot_units) && take(&data, &size, 1) == 0xFF)
      arguments[i] = 0; // a null string now and then
  }

  std::vector<char> whole(16384);
  const uint32_t length = run(whole.data(), static_cast<uint32_t>(whole.size()), format.c_str(), arguments);
  require(length < whole.size(), "text longer than expected");
  require(run(nullptr, 0, format.c_str(), arguments) == length, "length depends on the size");

  std::vector<char> small(small_size + 16, '\x5a');
  require(run(small.data(), small_size, format.c_str(), arguments) == length, "length depends on the size");
  for (size_t i = small_size; i < small.size(); ++i)
    require(small[i] == '\x5a', "stored past the size");
  if (small_size != 0) {
    const uint32_t end = length < small_size - 1 ? length : small_size - 1;
    require(small[end] == 0, "no zero at the end");
    if (!utf16) {
      require(std::memcmp(small.data(), whole.data(), end) == 0, "stored text differs");
    } else {
      const size_t stored = strnlen(small.data(), end);
      require(std::memcmp(small.data(), whole.data(), stored) == 0, "stored text differs");
    }
  }
  std::free(text);
  std::free(units);
  return 0;
}
