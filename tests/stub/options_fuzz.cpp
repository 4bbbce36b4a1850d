// Fuzz target: any bytes as a command line for the options, the tokenizer,
// the list test and the framebuffer items; each gets an exact-size copy.
#include "stub/command_line.h"
#include "stub/globals.h"
#include "tests/stub/fake_firmware.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void require(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stderr, "options fuzz: %s\n", what);
    std::abort();
  }
}

char *terminated_copy(const uint8_t *data, size_t size) {
  char *copy = static_cast<char *>(std::malloc(size + 1));
  std::memcpy(copy, data, size);
  copy[size] = 0;
  return copy;
}

bool is_whitespace(char c) { return (c >= 9 && c <= 13) || c == ' ' || static_cast<uint8_t>(c) == 0xA0; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096)
    return 0;
  fake_firmware_reset();

  char *line = terminated_copy(data, size);
  require(apply_command_line_options(line) == EFI_SUCCESS, "options failed");
  require(std::memcmp(line, data, size) == 0, "line changed");
  require(fake_live_pool_blocks().empty(), "copy not released");
  require(log_level == 4 || log_level == 7 || log_level == 10, "log level");

  // The tokenizer alone, over the whole input.
  char *end = line + strlen(line);
  char *position = line;
  while (is_whitespace(*position))
    ++position;
  while (*position != 0) {
    char *name;
    char *value;
    char *next = split_next_parameter(position, &name, &value);
    require(next > position && next <= end, "tokenizer went astray");
    require(name >= line && name <= end && (value == nullptr || (value > name && value <= end)),
            "token outside the buffer");
    position = next;
  }
  std::free(line);

  // A list and a token, split at the first newline.
  char *pair = terminated_copy(data, size);
  char *newline = std::strchr(pair, '\n');
  if (newline != nullptr) {
    *newline = 0;
    const int found = list_has_token(pair, newline + 1);
    require(found == 0 || found == 1, "list result");
  }
  std::free(pair);

  char *items = terminated_copy(data, size);
  parse_framebuffer_options(items);
  require(graphics_request.kind <= request_list, "graphics request kind");
  require(graphics_request.format >= -1 && graphics_request.format <= 1, "graphics format");
  std::free(items);
  require(fake_firmware().faults.empty(), "firmware misused");
  return 0;
}
