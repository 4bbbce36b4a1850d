// Fuzz target: any bytes as the load options. The line must be valid UTF-8,
// fit its buffer and the limit, and be the beginning of the text's own
// conversion; the options are then applied to it. The load options are an
// exact-size copy, so a read past LoadOptionsSize is caught.
#include "stub/command_line.h"
#include "stub/globals.h"
#include "tests/stub/fake_firmware.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void require(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stderr, "command line fuzz: %s\n", what);
    std::abort();
  }
}

// Code points are encoded as given, so the caller has to replace surrogates first. U+20AC takes
// the third branch and gives 0xE2 0x82 0xAC.
void append_utf8(std::string *text, uint32_t code_point) {
  if (code_point < 0x80) {
    text->push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    text->push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    text->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    text->push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    text->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    text->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    text->push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    text->push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    text->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    text->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// The whole text up to its NUL or line feed, converted without any limit.
std::string reference_conversion(const uint16_t *units, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t unit = units[i];
    if (unit == 0 || unit == '\n')
      break;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate as the very last unit adds nothing, while one followed by any unit but a
      // low surrogate becomes U+FFFD, and that next unit is then looked at by itself.
      if (i + 1 == count)
        break;
      const uint32_t next = units[i + 1];
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        append_utf8(&text, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
      append_utf8(&text, 0xFFFD);
      continue;
    }
    append_utf8(&text, unit >= 0xDC00 && unit <= 0xDFFF ? 0xFFFD : unit);
  }
  return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 8192)
    return 0;
  fake_firmware_reset();
  // Empty input leaves the pointer null, which covers absent load options and keeps memcpy from
  // getting a null pointer.
  uint8_t *options = size != 0 ? static_cast<uint8_t *>(std::malloc(size)) : nullptr;
  if (size != 0)
    std::memcpy(options, data, size);
  EFI_LOADED_IMAGE_PROTOCOL image = {};
  image.LoadOptions = options;
  image.LoadOptionsSize = static_cast<UINT32>(size);

  int32_t line_size = -1;
  char *line = load_options_to_command_line(&image, &line_size);
  require(line != nullptr, "no line");
  require(line_size >= 1 && line_size <= 1024, "buffer size out of range");
  // The search is bounded by line_size, so a missing NUL fails the next check instead of being
  // read past.
  const size_t length = strnlen(line, static_cast<size_t>(line_size));
  require(length < static_cast<size_t>(line_size), "line not terminated inside its buffer");

  // The division drops an odd last byte, and the copy avoids reading 16-bit units from an address
  // that may be unaligned.
  std::vector<uint16_t> units(size / 2);
  if (size >= 2)
    std::memcpy(units.data(), data, units.size() * 2);
  const std::string whole = reference_conversion(units.data(), units.size());
  require(whole.compare(0, length, line, length) == 0, "line is not the text's beginning");
  // The console is empty after the reset, so any output is taken as the message that the line was
  // cut.
  const bool cut = !fake_firmware().console.empty();
  if (!cut) {
    // 1023 bytes and the NUL fill the 1024-byte limit exactly.
    require(whole.size() <= 1023, "long text not cut");
    // Only a lone high surrogate at the very end may be left out.
    require(length == whole.size() || (length + 3 == whole.size() && whole.compare(length, 3, "\xEF\xBF\xBD") == 0),
            "short line without a cut");
  } else {
    require(whole.size() >= 1024, "short text cut");
    // length is at most 1023 and whole has at least 1024 bytes, so the index is in range. The
    // unsigned cast keeps bytes from 0x80 up from comparing as negative and passing for white
    // space. U+FFFD is accepted because a lone high surrogate just before the white space is left
    // out of the line.
    require(length == 0 || static_cast<uint8_t>(whole[length]) <= ' ' ||
                whole.compare(length, 3, "\xEF\xBF\xBD") == 0,
            "cut not at white space");
  }

  require(apply_command_line_options(line) == EFI_SUCCESS, "options failed");
  require(log_level == 4 || log_level == 7 || log_level == 10, "log level");
  require(initrd_disabled <= 1 && virtual_map_disabled <= 1 && pci_dma_stop <= 1, "flags");
  require(graphics_request.kind <= request_list, "graphics request kind");
  // The one block still live is the line itself, so the options must have freed whatever they
  // allocated.
  require(fake_live_pool_blocks().size() == 1, "the copy outlived the options");
  fake_firmware().boot_services->FreePool(line);
  require(fake_check_guards() && fake_firmware().faults.empty(), "firmware misused");
  std::free(options);
  return 0;
}
