// The options the stub acts on, the tokenizer and the list test.
#include "stub/command_line.h"
#include "stub/globals.h"
#include "tests/stub/stub_test.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks the command line code at three levels: apply_command_line_options by the global flags it
// sets, split_next_parameter by the tokens it cuts, and list_has_token by its answers. apply()
// resets the fake, runs one line and returns the flags as one comparable value, so that a table of
// lines can stand for many cases; tokens_of() does the like for the tokenizer on a private copy,
// since the tokenizer writes into its buffer. The flags and graphics_request are globals, so a
// line has to start from a reset to be judged on its own.
class Options : public StubTest {};

struct flags {
  int32_t log;
  uint8_t initrd;
  uint8_t vamap;
  uint8_t pci;
  bool operator==(const flags &other) const {
    return log == other.log && initrd == other.initrd && vamap == other.vamap && pci == other.pci;
  }
};

std::ostream &operator<<(std::ostream &out, const flags &f) {
  // The casts to int print numbers; a uint8_t would be streamed as a character.
  return out << "{log_level " << f.log << ", initrd_disabled " << int(f.initrd) << ", virtual_map_disabled "
             << int(f.vamap) << ", pci_dma_stop " << int(f.pci) << "}";
}

flags current_flags() { return {log_level, initrd_disabled, virtual_map_disabled, pci_dma_stop}; }

flags apply(const std::string &line) {
  fake_firmware_reset();
  EXPECT_EQ(apply_command_line_options(line.c_str()), EFI_SUCCESS);
  // The line is only read, and the copy is gone.
  EXPECT_TRUE(fake_live_pool_blocks().empty());
  return current_flags();
}

struct token {
  std::string name;
  // Tells "a" from "a=", which both give an empty value string.
  bool has_value;
  std::string value;
  bool operator==(const token &other) const {
    return name == other.name && has_value == other.has_value && value == other.value;
  }
};

std::ostream &operator<<(std::ostream &out, const token &t) {
  return out << "[" << t.name << (t.has_value ? "=" + t.value : std::string(" (no value)")) << "]";
}

std::vector<token> tokens_of(const std::string &line) {
  std::vector<char> buffer(line.begin(), line.end());
  buffer.push_back(0);
  std::vector<token> result;
  char *position = buffer.data();
  while (*position == ' ')
    ++position;
  while (*position != 0) {
    char *name;
    char *value;
    char *next = split_next_parameter(position, &name, &value);
    EXPECT_GT(next, position);
    // The furthest a token may end is the buffer's NUL; a position past it would send the loop out
    // of the vector.
    EXPECT_LE(next, buffer.data() + line.size());
    result.push_back({name, value != nullptr, value != nullptr ? value : ""});
    position = next;
  }
  return result;
}

const flags load_values = {7, 0, 0, 0};

} // namespace

TEST_F(Options, ANullOrEmptyLineChangesNothing) {
  EXPECT_EQ(apply_command_line_options(nullptr), EFI_SUCCESS);
  // A null line returns before a copy is allocated.
  EXPECT_TRUE(fake_firmware().calls.empty());
  EXPECT_EQ(current_flags(), load_values);
  EXPECT_EQ(apply(""), load_values);
  EXPECT_EQ(apply("  \t "), load_values);
}

TEST_F(Options, EachOptionSetsItsFlag) {
  struct option_case {
    const char *line;
    flags expected;
  };
  // quiet and efi=debug write the same log level, so the later one wins. An efi= list sets
  // virtual_map_disabled afresh, so "efi=novamap efi=debug" ends with 0, while pci_dma_stop
  // survives a later list that does not name it. no_disable_early_pci_dma beats its opposite in
  // the same list even when it stands first. Spaces belong to an item, so " debug" is not debug. A
  // bare -- ends the options, but --=1 does not. An unclosed quote runs to the end of the line and
  // makes one unknown name.
  const std::vector<option_case> cases = {
      {"quiet", {4, 0, 0, 0}},
      {"quiet=no", {4, 0, 0, 0}},
      {"noinitrd", {7, 1, 0, 0}},
      {"noinitrd=0", {7, 1, 0, 0}},
      {"efi=novamap", {7, 0, 1, 0}},
      {"efi=debug", {10, 0, 0, 0}},
      {"efi=disable_early_pci_dma", {7, 0, 0, 1}},
      {"quiet efi=debug", {10, 0, 0, 0}},
      {"efi=debug quiet", {4, 0, 0, 0}},
      {"efi=novamap efi=debug", {10, 0, 0, 0}},
      {"efi=novamap,debug", {10, 0, 1, 0}},
      {"efi=novamap efi=", {7, 0, 0, 0}},
      {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {7, 0, 0, 0}},
      {"efi=disable_early_pci_dma efi=novamap", {7, 0, 1, 1}},
      {"efi=disable_early_pci_dma efi=no_disable_early_pci_dma", {7, 0, 0, 0}},
      {"efi=novamapx", {7, 0, 0, 0}},
      {"efi=NOVAMAP", {7, 0, 0, 0}},
      {"efi=\"novamap, debug\"", {7, 0, 1, 0}},
      {"efi=\"novamap,debug\"", {10, 0, 1, 0}},
      {"\"efi=novamap\"", {7, 0, 1, 0}},
      {"efi", {7, 0, 0, 0}},
      {"-- quiet", {7, 0, 0, 0}},
      {"noinitrd -- quiet", {7, 1, 0, 0}},
      {"--=1 quiet", {4, 0, 0, 0}},
      {"=quiet", {7, 0, 0, 0}},
      {"Quiet NoInitrd", {7, 0, 0, 0}},
      {"quietly", {7, 0, 0, 0}},
      {"root=/dev/vda1 console=ttyAMA0 quiet", {4, 0, 0, 0}},
      {"\"quiet noinitrd", {7, 0, 0, 0}},
      {"efi=\"novamap quiet", {7, 0, 0, 0}},
      {"efi=\"novamap\" quiet", {4, 0, 1, 0}},
      {"  quiet\t\n noinitrd  ", {4, 1, 0, 0}},
      {"a\xC2\xA0quiet", {4, 0, 0, 0}}, // 0xA0 ends "a\xC2", then quiet
      {"a\xD0\xA0quiet", {4, 0, 0, 0}},
      {"efi=debug,novamap,,x", {10, 0, 1, 0}},
  };
  for (const option_case &c : cases)
    EXPECT_EQ(apply(c.line), c.expected) << c.line;
}

TEST_F(Options, OnlyTheFirst1023BytesAreExamined) {
  // 1017 + 1 + 5 = 1023, so quiet just fits. In the second line the s is byte 1024 and is cut,
  // leaving quiet; in the third the t is cut, leaving quie, which is no option.
  const std::string filler(1017, 'a');
  EXPECT_EQ(apply(filler + " quiet"), (flags{4, 0, 0, 0})); // ends at byte 1023
  EXPECT_EQ(apply(filler + " quiets"), (flags{4, 0, 0, 0}));
  EXPECT_EQ(apply(filler + "  quiet"), load_values);
}

TEST_F(Options, TheLineIsOnlyRead) {
  const char line[] = "efi=\"novamap\" \"quiet\" video=efifb:auto";
  char copy[sizeof line];
  std::memcpy(copy, line, sizeof line);
  EXPECT_EQ(apply_command_line_options(copy), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(copy, line, sizeof line), 0);
  EXPECT_EQ(graphics_request.kind, request_auto);
}

TEST_F(Options, TheCopyIsAllocatedAtItsSizeAndFreed) {
  EXPECT_EQ(apply_command_line_options("quiet"), EFI_SUCCESS);
  const std::vector<fake_call> pools = fake_calls_of(fake_service::AllocatePool);
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0].arguments[0], EfiLoaderData);
  EXPECT_EQ(pools[0].arguments[1], 6u);
  const std::vector<fake_call> frees = fake_calls_of(fake_service::FreePool);
  ASSERT_EQ(frees.size(), 1u);
  EXPECT_EQ(frees[0].arguments[0], pools[0].result);
}

TEST_F(Options, AFailedAllocationChangesNoFlag) {
  fake_fail_call(fake_service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(apply_command_line_options("quiet noinitrd efi=novamap"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(current_flags(), load_values);
  EXPECT_TRUE(fake_firmware().console.empty());
}

TEST_F(Options, TheVideoOptionHandsOnWhatFollowsEfifb) {
  EXPECT_EQ(apply("video=efifb:list").log, 7);
  EXPECT_EQ(graphics_request.kind, request_list);
  apply("video=efifb:");
  EXPECT_EQ(graphics_request.kind, request_keep);
  apply("video=vesafb:list video=efifb video");
  EXPECT_EQ(graphics_request.kind, request_keep);
  apply("video=efifb:mode=3 video=efifb:800x600");
  EXPECT_EQ(graphics_request.kind, request_resolution);
  EXPECT_EQ(graphics_request.mode_or_width, 800u);
  // An item that cannot be parsed leaves the earlier request standing, where a valid one would
  // replace it.
  apply("video=efifb:mode=3 video=efifb:bogus");
  EXPECT_EQ(graphics_request.kind, request_mode);
  EXPECT_EQ(graphics_request.mode_or_width, 3u);
}

TEST_F(Options, TheTokenizerSplitsAtTheFirstEqualsSignAndStripsQuotes) {
  struct split_case {
    const char *line;
    std::vector<token> tokens;
  };
  // An equals sign in first place belongs to the name, so =a has no value and ==a splits at the
  // second. Quotes toggle, and a space inside an open quote does not end the token, which is why
  // a="b"c" d runs to the end. A quote that opens the token or its value is stripped, along with
  // the one that ends it; inner quotes stay. The literal with \xA0 is in two pieces because b is a
  // hex digit and would be read as part of the escape.
  const std::vector<split_case> cases = {
      {"a", {{"a", false, ""}}},
      {"a=b c", {{"a", true, "b"}, {"c", false, ""}}},
      {"a=b=c", {{"a", true, "b=c"}}},
      {"=a", {{"=a", false, ""}}},
      {"==a", {{"=", true, "a"}}},
      {"a=", {{"a", true, ""}}},
      {"a=\"b c\" d", {{"a", true, "b c"}, {"d", false, ""}}},
      {"\"a=b c\" d", {{"a", true, "b c"}, {"d", false, ""}}},
      {"\"a b\"", {{"a b", false, ""}}},
      {"\"a b", {{"a b", false, ""}}},
      {"a=\"b", {{"a", true, "b"}}},
      {"a\"b c\"d e", {{"a\"b c\"d", false, ""}, {"e", false, ""}}},
      {"\"a\"=b", {{"a\"", true, "b"}}},
      {"\"", {{"", false, ""}}},
      {"a=\"", {{"a", true, ""}}},
      {"a=\"b\"c\" d", {{"a", true, "b\"c\" d"}}},
      {"a=\"b\"c\"\" d", {{"a", true, "b\"c\""}, {"d", false, ""}}},
      {"x\"=\"y z", {{"x\"", true, "y"}, {"z", false, ""}}},
      {"a  \t b", {{"a", false, ""}, {"b", false, ""}}},
      {"a\xA0" "b", {{"a", false, ""}, {"b", false, ""}}},
  };
  for (const split_case &c : cases)
    EXPECT_EQ(tokens_of(c.line), c.tokens) << c.line;
}

TEST_F(Options, TheLastTokenEndsAtTheBuffersNul) {
  // A writable array, because the tokenizer writes into it; the three trailing spaces are skipped
  // up to index 6, the NUL itself.
  char buffer[] = "abc   ";
  char *name;
  char *value;
  char *next = split_next_parameter(buffer, &name, &value);
  EXPECT_EQ(next, buffer + 6);
  EXPECT_STREQ(name, "abc");
  char single[] = "abc";
  EXPECT_EQ(split_next_parameter(single, &name, &value), single + 3);
}

TEST_F(Options, ListItemsMatchOnlyExactly) {
  EXPECT_EQ(list_has_token("novamap", "novamap"), 1);
  EXPECT_EQ(list_has_token("a,novamap", "novamap"), 1);
  EXPECT_EQ(list_has_token("novamap,a", "novamap"), 1);
  EXPECT_EQ(list_has_token(",novamap,", "novamap"), 1);
  EXPECT_EQ(list_has_token("novamapx", "novamap"), 0);
  EXPECT_EQ(list_has_token("xnovamap", "novamap"), 0);
  EXPECT_EQ(list_has_token("novama", "novamap"), 0);
  EXPECT_EQ(list_has_token("a, novamap", "novamap"), 0);
  EXPECT_EQ(list_has_token("NOVAMAP", "novamap"), 0);
  // An empty list has no items, so even the empty token is not found in it; between two commas
  // there is an empty item, which does match.
  EXPECT_EQ(list_has_token("", "novamap"), 0);
  EXPECT_EQ(list_has_token("", ""), 0);
  EXPECT_EQ(list_has_token("a,,b", ""), 1);
  // A match at the end of a longer item does not count, which keeps the option and its no_ form
  // apart.
  EXPECT_EQ(list_has_token("no_disable_early_pci_dma", "disable_early_pci_dma"), 0);
}

// Every firmware call failing in turn: the status is passed on or the
// options applied, and the copy never outlives the call.
TEST_F(Options, EachFailingCallLeavesNothingAllocated) {
  const uint32_t runs = fake_failure_sweep(
      EFI_OUT_OF_RESOURCES, [] { fake_firmware_reset(); },
      [](uint32_t nth) {
        const EFI_STATUS status = apply_command_line_options("quiet");
        // Run 1 fails the allocation and leaves the level at 7; run 2 fails the FreePool, which
        // does not affect the result.
        EXPECT_EQ(status, nth == 1 ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS);
        EXPECT_EQ(log_level, nth == 1 ? 7 : 4);
      });
  EXPECT_EQ(runs, 2u); // AllocatePool, FreePool
}
