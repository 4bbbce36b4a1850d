// The formatter's main loop, its conversions and its bounded store.
#include "lib/string_routines.h"
#include "stub/format.h"
#include "stub/uefi.h"

enum format_flag : uint8_t {
  flag_zero_fill = 0x01,
  flag_signed = 0x02,
  flag_plus = 0x04,
  flag_space = 0x08,
  flag_left = 0x10,
  flag_lower_case = 0x20,
  flag_alternate = 0x40,
};

enum length_modifier : uint8_t {
  length_none,
  length_hh,
  length_h,
  length_l,
  length_ll,
};

struct conversion_directive {
  uint8_t flags;
  uint8_t length;
  uint32_t width;    // a magnitude: a negative '*' width has become left justification
  int32_t precision; // -1 when none
};

// The output so far: bytes are stored only below size, but every byte counts
// towards length, which becomes the result.
struct output_cursor {
  char *buffer;
  uint32_t size;
  uint32_t length;
};

static void put_byte(output_cursor *out, char c) {
  if (out->length < out->size)
    out->buffer[out->length] = c;
  ++out->length;
}

static void put_repeated(output_cursor *out, char c, int64_t count) {
  for (; count > 0; --count)
    put_byte(out, c);
}

// A multi-byte UTF-8 sequence goes in only when all of it lies before the
// buffer's last byte, so that the stored text never ends inside one; in its
// place a zero byte ends the stored text.
static void put_utf8_sequence(output_cursor *out, const uint8_t *bytes, uint32_t count) {
  if (count == 1) {
    put_byte(out, static_cast<char>(bytes[0]));
    return;
  }
  // Compared without adding to the length, which may be near 2^32 after
  // huge widths and would wrap.
  if (out->length < out->size && count < out->size - out->length) {
    for (uint32_t i = 0; i < count; ++i)
      out->buffer[out->length + i] = static_cast<char>(bytes[i]);
  } else if (out->length < out->size) {
    out->buffer[out->length] = 0;
  }
  out->length += count;
}

static bool is_high_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
static bool is_low_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The character at text: a surrogate pair, a lone surrogate (U+FFFD) or one
// unit. Returns the number of units it takes.
static uint32_t decode_utf16(const CHAR16 *text, uint32_t *code_point) {
  const uint32_t unit = text[0];
  if (is_high_surrogate(unit) && is_low_surrogate(text[1])) {
    *code_point = ((unit - 0xD800) << 10) + (text[1] - 0xDC00u) + 0x10000;
    return 2;
  }
  *code_point = (is_high_surrogate(unit) || is_low_surrogate(unit)) ? 0xFFFD : unit;
  return 1;
}

static uint32_t encode_utf8(uint32_t code_point, uint8_t *bytes) {
  if (code_point < 0x80) {
    bytes[0] = static_cast<uint8_t>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    bytes[0] = static_cast<uint8_t>(0xC0 | (code_point >> 6));
    bytes[1] = static_cast<uint8_t>(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    bytes[0] = static_cast<uint8_t>(0xE0 | (code_point >> 12));
    bytes[1] = static_cast<uint8_t>(0x80 | ((code_point >> 6) & 0x3F));
    bytes[2] = static_cast<uint8_t>(0x80 | (code_point & 0x3F));
    return 3;
  }
  bytes[0] = static_cast<uint8_t>(0xF0 | (code_point >> 18));
  bytes[1] = static_cast<uint8_t>(0x80 | ((code_point >> 12) & 0x3F));
  bytes[2] = static_cast<uint8_t>(0x80 | ((code_point >> 6) & 0x3F));
  bytes[3] = static_cast<uint8_t>(0x80 | (code_point & 0x3F));
  return 4;
}

// The UTF-8 size of the whole characters of text that fit in limit bytes.
// A high surrogate is taken only with four bytes left, whether it pairs (4)
// or stands alone (3, for U+FFFD); the unit after a lone one is measured on
// its own. Nothing past the unit that ends the measure is read.
static uint32_t measure_utf16(const CHAR16 *text, uint32_t limit) {
  uint32_t bytes = 0;
  while (bytes < limit && *text != 0) {
    const uint32_t unit = *text;
    if (is_high_surrogate(unit)) {
      if (bytes + 3 >= limit)
        break;
      const bool paired = is_low_surrogate(text[1]);
      bytes += paired ? 4 : 3;
      text += paired ? 2 : 1;
      continue;
    }
    const uint32_t size = unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
    if (bytes + size > limit)
      break;
    bytes += size;
    ++text;
  }
  return bytes;
}

// Writes the characters that measure_utf16 counted: exactly `bytes` bytes.
static void write_utf16(output_cursor *out, const CHAR16 *text, uint32_t bytes) {
  uint32_t written = 0;
  while (written < bytes) {
    uint32_t code_point;
    text += decode_utf16(text, &code_point);
    uint8_t sequence[4];
    const uint32_t count = encode_utf8(code_point, sequence);
    put_utf8_sequence(out, sequence, count);
    written += count;
  }
}

static void pad_before(output_cursor *out, const conversion_directive *directive, int64_t spaces) {
  if ((directive->flags & flag_left) == 0)
    put_repeated(out, ' ', spaces);
}

static void pad_after(output_cursor *out, const conversion_directive *directive, int64_t spaces) {
  if ((directive->flags & flag_left) != 0)
    put_repeated(out, ' ', spaces);
}

static void put_byte_text(output_cursor *out, const conversion_directive *directive, const char *text,
                          uint32_t length) {
  const int64_t spaces = static_cast<int64_t>(directive->width) - length;
  pad_before(out, directive, spaces);
  for (uint32_t i = 0; i < length; ++i)
    put_byte(out, text[i]);
  pad_after(out, directive, spaces);
}

static uint32_t text_limit(const conversion_directive *directive) {
  return directive->precision >= 0 ? static_cast<uint32_t>(directive->precision) : 0x7FFFFFFFu;
}

// A null string stands for "(null)", unless the precision is too small to
// hold it, when it stands for nothing.
static void put_null_text(output_cursor *out, const conversion_directive *directive) {
  const bool whole = directive->precision < 0 || directive->precision >= 6;
  put_byte_text(out, directive, "(null)", whole ? 6 : 0);
}

static void put_utf16_text(output_cursor *out, const conversion_directive *directive, const CHAR16 *text,
                           uint32_t limit) {
  const uint32_t length = measure_utf16(text, limit);
  const int64_t spaces = static_cast<int64_t>(directive->width) - length;
  pad_before(out, directive, spaces);
  write_utf16(out, text, length);
  pad_after(out, directive, spaces);
}

// A pointer argument: one slot, or under ll the low word of a 64-bit pair.
static const void *fetch_pointer(format_arguments *args, uint8_t length) {
  if (length == length_ll)
    return reinterpret_cast<const void *>(static_cast<uintptr_t>(va_arg(args->list, uint64_t)));
  return va_arg(args->list, const void *);
}

static void convert_character(output_cursor *out, const conversion_directive *directive,
                              format_arguments *args) {
  if (directive->length == length_l) {
    const CHAR16 units[2] = {static_cast<CHAR16>(va_arg(args->list, uint32_t)), 0};
    put_utf16_text(out, directive, units, 0x7FFFFFFFu);
    return;
  }
  const char byte = static_cast<char>(directive->length == length_ll ? va_arg(args->list, uint64_t)
                                                                : va_arg(args->list, uint32_t));
  put_byte_text(out, directive, &byte, 1);
}

static void convert_string(output_cursor *out, const conversion_directive *directive, format_arguments *args) {
  const void *text = fetch_pointer(args, directive->length);
  if (text == nullptr) {
    put_null_text(out, directive);
  } else if (directive->length == length_l) {
    put_utf16_text(out, directive, static_cast<const CHAR16 *>(text), text_limit(directive));
  } else {
    const char *bytes = static_cast<const char *>(text);
    put_byte_text(out, directive, bytes, static_cast<uint32_t>(strnlen(bytes, text_limit(directive))));
  }
}

// The integer argument of d, i, u, o, x and X as 64 bits: sign-extended for
// d and i, zero-extended for the others, from the part its modifier names.
static uint64_t fetch_integer(format_arguments *args, const conversion_directive *directive) {
  if (directive->length == length_ll)
    return va_arg(args->list, uint64_t);
  const uint32_t slot = va_arg(args->list, uint32_t);
  const bool is_signed = (directive->flags & flag_signed) != 0;
  switch (directive->length) {
  case length_hh:
    return is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(slot)))
                     : (slot & 0xFFu);
  case length_h:
    return is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(slot)))
                     : (slot & 0xFFFFu);
  default:
    return is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(slot))) : slot;
  }
}

static void convert_integer(output_cursor *out, conversion_directive *directive, char conversion,
                            format_arguments *args) {
  uint32_t shift = 0; // 0 for decimal, else bits per digit
  switch (conversion) {
  case 'd':
  case 'i':
    directive->flags = static_cast<uint8_t>((directive->flags | flag_signed) & ~flag_alternate);
    break;
  case 'u':
    directive->flags &= static_cast<uint8_t>(~flag_alternate);
    break;
  case 'o':
    shift = 3;
    break;
  case 'x':
    directive->flags |= flag_lower_case;
    shift = 4;
    break;
  case 'X':
    shift = 4;
    break;
  default: // 'p'
    directive->flags |= flag_lower_case;
    shift = 4;
    if (directive->precision < 0)
      directive->precision = 8;
    break;
  }

  uint64_t value = conversion == 'p'
                       ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va_arg(args->list, void *)))
                       : fetch_integer(args, directive);
  char sign = 0;
  if ((directive->flags & flag_signed) != 0) {
    if (static_cast<int64_t>(value) < 0) {
      value = 0 - value;
      sign = '-';
    } else if ((directive->flags & flag_plus) != 0) {
      sign = '+';
    } else if ((directive->flags & flag_space) != 0) {
      sign = ' ';
    }
  }

  // Room for the 22 octal digits of the largest value.
  char digits[24];
  char *const end = digits + sizeof digits;
  char *first = end;
  if (shift == 0) {
    first = write_decimal_digits(end, value);
  } else {
    const char lower = (directive->flags & flag_lower_case) != 0 ? 0x20 : 0;
    const uint32_t mask = (1u << shift) - 1;
    for (; value != 0; value >>= shift)
      *--first = static_cast<char>("0123456789ABCDEF"[static_cast<uint32_t>(value) & mask] | lower);
  }
  const int64_t digit_count = end - first;

  int64_t total = directive->precision >= 0 ? directive->precision : 1;
  if (total < digit_count)
    total = digit_count;
  int64_t prefix = 0;
  if ((directive->flags & flag_alternate) != 0) {
    if (conversion == 'o') {
      if (total == digit_count)
        ++total;
    } else if (total > 0) {
      prefix = 2;
    }
  }
  const int64_t sign_count = sign != 0 ? 1 : 0;
  const int64_t width = directive->width;
  if ((directive->flags & flag_zero_fill) != 0 && total < width - sign_count - prefix)
    total = width - sign_count - prefix;
  const int64_t spaces = width - sign_count - prefix - total;

  pad_before(out, directive, spaces);
  if (sign != 0)
    put_byte(out, sign);
  if (prefix != 0) {
    put_byte(out, '0');
    put_byte(out, conversion == 'X' ? 'X' : 'x');
  }
  put_repeated(out, '0', total - digit_count);
  for (const char *digit = first; digit < end; ++digit)
    put_byte(out, *digit);
  pad_after(out, directive, spaces);
}

int32_t read_field_number(const char **format, format_arguments *args) {
  const char *p = *format;
  if (*p == '*') {
    *format = p + 1;
    return va_arg(args->list, int32_t);
  }
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p)
    value = value * 10 + static_cast<uint32_t>(*p - '0');
  *format = p;
  return static_cast<int32_t>(value);
}

// One conversion directive, from the byte after its '%'. Returns false
// at an unsupported conversion character, which ends the text.
static bool convert_one(output_cursor *out, const char **format, format_arguments *args) {
  const char *p = *format;
  conversion_directive directive = {0, length_none, 0, -1};
  for (;; ++p) {
    uint8_t flag = 0;
    switch (*p) {
    case '-': flag = flag_left; break;
    case '+': flag = flag_plus; break;
    case ' ': flag = flag_space; break;
    case '#': flag = flag_alternate; break;
    case '0': flag = flag_zero_fill; break;
    default: break;
    }
    if (flag == 0)
      break;
    directive.flags |= flag;
  }

  const int32_t width = read_field_number(&p, args);
  if (width < 0) {
    directive.flags |= flag_left;
    directive.width = 0u - static_cast<uint32_t>(width);
  } else {
    directive.width = static_cast<uint32_t>(width);
  }
  if ((directive.flags & flag_left) != 0)
    directive.flags &= static_cast<uint8_t>(~flag_zero_fill);

  if (*p == '.') {
    ++p;
    directive.precision = read_field_number(&p, args);
    if (directive.precision >= 0)
      directive.flags &= static_cast<uint8_t>(~flag_zero_fill);
    else
      directive.precision = -1;
  }

  if (*p == 'h') {
    ++p;
    directive.length = length_h;
    if (*p == 'h') {
      ++p;
      directive.length = length_hh;
    }
  } else if (*p == 'l') {
    ++p;
    directive.length = length_l;
    if (*p == 'l') {
      ++p;
      directive.length = length_ll;
    }
  }

  const char conversion = *p;
  switch (conversion) {
  case 'c':
    convert_character(out, &directive, args);
    break;
  case 's':
    convert_string(out, &directive, args);
    break;
  case 'd':
  case 'i':
  case 'o':
  case 'u':
  case 'x':
  case 'X':
  case 'p':
    convert_integer(out, &directive, conversion, args);
    break;
  default:
    return false;
  }
  *format = p + 1;
  return true;
}

uint32_t format_bounded(char *buffer, uint32_t size, const char *format, va_list args) {
  output_cursor out = {buffer, size, 0};
  format_arguments cursor;
  va_copy(cursor.list, args);
  const char *p = format;
  while (*p != 0) {
    if (*p != '%') {
      put_byte(&out, *p++);
    } else if (p[1] == '%') {
      put_byte(&out, '%');
      p += 2;
    } else {
      ++p;
      if (!convert_one(&out, &p, &cursor))
        break;
    }
  }
  va_end(cursor.list);
  if (size != 0)
    buffer[out.length < size - 1 ? out.length : size - 1] = 0;
  return out.length;
}

uint32_t format_into(char *buffer, uint32_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const uint32_t length = format_bounded(buffer, size, format, args);
  va_end(args);
  return length;
}
