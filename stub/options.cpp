// The options the stub acts on. They are read from a private copy of the
// line, which the tokenizer cuts up with NUL bytes; the line itself reaches
// the kernel unchanged.
#include "lib/char_class.h"
#include "lib/string_routines.h"
#include "lib/text_parse.h"
#include "stub/command_line.h"
#include "stub/firmware.h"

static bool is_whitespace(char c) { return char_is_whitespace(static_cast<uint8_t>(c)); }

// Cuts one token out of the buffer in place and returns the start of the next. The name and value
// point into that buffer, so they last only as long as it does. For efi="a b" quiet, the quoted
// space does not end the token: end stops at 9, split is 3, both quotes go, and the result is efi
// with value a b, then quiet.
char *split_next_parameter(char *position, char **name, char **value) {
  char *token = position;
  bool quoted = false;
  const bool leading_quote = *token == '"';
  if (leading_quote) {
    ++token;
    quoted = true;
  }

  // An '=' splits even inside quotes, but not as the token's first byte.
  uint32_t end = 0;
  uint32_t split = 0;
  bool has_split = false;
  for (; token[end] != 0 && (quoted || !is_whitespace(token[end])); ++end) {
    if (!has_split && token[end] == '=' && end > 0) {
      split = end;
      has_split = true;
    } else if (token[end] == '"') {
      quoted = !quoted;
    }
  }

  *name = token;
  bool last_cleared = false;
  if (has_split) {
    token[split] = 0;
    char *text = token + split + 1;
    if (*text == '"') {
      ++text;
      if (token[end - 1] == '"') {
        token[end - 1] = 0;
        last_cleared = true;
      }
    }
    *value = text;
  } else {
    *value = nullptr;
  }
  // Handles quotes around the whole token: "efi=debug" ends up as efi with value debug. The test
  // of end keeps end - 1 from wrapping when the opening quote is the last byte of the line.
  if (leading_quote && !last_cleared && end > 0 && token[end - 1] == '"')
    token[end - 1] = 0;

  // At the end of the line the result stays on the NUL, which ends the caller's loop; stepping
  // over it would leave the buffer.
  if (token[end] == 0)
    return token + end;
  token[end] = 0;
  return skip_whitespace(token + end + 1);
}

int list_has_token(const char *list, const char *token) {
  if (*list == 0)
    return 0;
  const size_t length = strlen(token);
  for (const char *item = list;; ++item) {
    // Matches start only at an item's first byte and must end at a comma or NUL, so
    // disable_early_pci_dma is not found inside no_disable_early_pci_dma.
    if (strncmp(item, token, length) == 0 && (item[length] == ',' || item[length] == 0))
      return 1;
    while (*item != 0 && *item != ',')
      ++item;
    if (*item == 0)
      return 0;
  }
}

static void apply_efi_list(const char *list) {
  virtual_map_disabled = list_has_token(list, "novamap") ? 1 : 0;
  if (list_has_token(list, "disable_early_pci_dma"))
    pci_dma_stop = 1;
  // Tested second, so the no_ form wins when one list holds both.
  if (list_has_token(list, "no_disable_early_pci_dma"))
    pci_dma_stop = 0;
  if (list_has_token(list, "debug"))
    log_level = 10;
}

EFI_STATUS apply_command_line_options(const char *line) {
  if (line == nullptr)
    return EFI_SUCCESS;
  // Only the first 1023 bytes are looked at; a longer line is cut there, possibly inside a token.
  const size_t length = strnlen(line, 1023);
  VOID *buffer;
  const EFI_STATUS status = boot_services()->AllocatePool(EfiLoaderData, length + 1, &buffer);
  if (EFI_ERROR(status))
    return status;
  char *copy = static_cast<char *>(buffer);
  memcpy(copy, line, length);
  copy[length] = 0;

  for (char *position = skip_whitespace(copy); *position != 0;) {
    char *name;
    char *value;
    position = split_next_parameter(position, &name, &value);
    if (strcmp(name, "--") == 0 && value == nullptr)
      break;
    if (strcmp(name, "quiet") == 0)
      log_level = 4;
    else if (strcmp(name, "noinitrd") == 0)
      initrd_disabled = 1;
    else if (strcmp(name, "efi") == 0 && value != nullptr)
      apply_efi_list(value);
    else if (strcmp(name, "video") == 0 && value != nullptr && text_starts_with(value, "efifb:"))
      parse_framebuffer_options(value + 6);
  }
  boot_services()->FreePool(copy);
  return EFI_SUCCESS;
}
