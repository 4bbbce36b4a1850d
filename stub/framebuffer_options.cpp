// The items of "video=efifb:": each accepted item overwrites the fields its
// kind uses; the last accepted one decides the kind.
#include "lib/char_class.h"
#include "lib/string_routines.h"
#include "lib/text_parse.h"
#include "stub/command_line.h"
#include "stub/globals.h"

// Walks a comma-separated list and records the choice in graphics_request. The parser offers the
// text at its cursor to one acceptor after another until one takes it. An acceptor stores its
// result only once it has seen the item end at a comma or the terminating zero, so a rejected item
// leaves earlier choices intact and is skipped.
static bool ends_item(char c) { return c == ',' || c == 0; }
static bool is_digit(char c) { return char_is_digit(static_cast<uint8_t>(c)); }

// mode=N, N in any base parse_unsigned_number recognises.
static bool accept_mode(const char *item, const char **end) {
  if (!text_starts_with(item, "mode="))
    return false;
  const uint64_t mode = parse_unsigned_number(item + 5, end, 0);
  if (!ends_item(**end))
    return false;
  graphics_request.kind = request_mode;
  graphics_request.mode_or_width = static_cast<uint32_t>(mode);
  return true;
}

// WxH, optionally followed by -rgb, -bgr or -D (a depth in bits).
static bool accept_resolution(const char *item, const char **end) {
  if (!is_digit(*item))
    return false;
  const char *p;
  const uint64_t width = parse_unsigned_number(item, &p, 10);
  if (p[0] != 'x' || !is_digit(p[1]))
    return false;
  const uint64_t height = parse_unsigned_number(p + 1, &p, 10);
  // These defaults mean any, so a plain 1024x768 also clears a format or depth set by an earlier
  // item; 1024x768-32 gives depth 32 and leaves format at -1.
  int32_t format = -1;
  uint8_t depth = 0;
  if (*p == '-') {
    ++p;
    if (text_starts_with(p, "rgb")) {
      format = 0;
      p += 3;
    } else if (text_starts_with(p, "bgr")) {
      format = 1;
      p += 3;
    } else if (is_digit(*p)) {
      depth = static_cast<uint8_t>(parse_unsigned_number(p, &p, 10));
    } else {
      return false;
    }
  }
  if (!ends_item(*p))
    return false;
  graphics_request.kind = request_resolution;
  graphics_request.mode_or_width = static_cast<uint32_t>(width);
  graphics_request.height = static_cast<uint32_t>(height);
  graphics_request.format = format;
  graphics_request.depth = depth;
  *end = p;
  return true;
}

static bool accept_word(const char *item, const char *word, uint32_t kind, const char **end) {
  const size_t length = strlen(word);
  // The end test keeps "automatic" from being taken as "auto".
  if (!text_starts_with(item, word) || !ends_item(item[length]))
    return false;
  graphics_request.kind = kind;
  *end = item + length;
  return true;
}

void parse_framebuffer_options(const char *text) {
  const char *p = text;
  while (*p != 0) {
    const char *end;
    if (accept_mode(p, &end) || accept_resolution(p, &end) || accept_word(p, "auto", request_auto, &end) ||
        accept_word(p, "list", request_list, &end)) {
      p = end;
    } else {
      while (*p != 0 && *p != ',')
        ++p;
    }
    // Both branches stop at a comma or the zero, so this step gets past even an empty item.
    if (*p == ',')
      ++p;
  }
}
