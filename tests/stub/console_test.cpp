// The logger's levels and prefix, its 256-byte limit, and the console
// writer's UTF-8 decoding, line ends and chunks.
#include "stub/console.h"
#include "stub/globals.h"
#include "stub/log.h"
#include "tests/stub/stub_test.h"

#include <string>

namespace {

class Console : public StubTest {};

std::u16string units_of(const char16_t *text) { return std::u16string(text); }

// Each recorded console write gives one size, so the list shows where a text was split.
std::vector<size_t> chunk_sizes() {
  std::vector<size_t> sizes;
  for (const std::u16string &chunk : fake_firmware().console)
    sizes.push_back(chunk.size());
  return sizes;
}

} // namespace

TEST_F(Console, AnErrorShowsWithThePrefixAndCrLf) {
  // An octal escape takes at most three digits, so "\0013" is the byte 0x01 followed by the level
  // digit '3'. The 31 bytes returned leave out that header, the prefix and the added carriage
  // return.
  EXPECT_EQ(log_message("\0013ERROR: Failed to parse options\n"), 31);
  // The prefix goes out in a write of its own, ahead of the text.
  ASSERT_EQ(fake_firmware().console.size(), 2u);
  EXPECT_EQ(fake_firmware().console[0], u"EFI stub: ");
  EXPECT_EQ(fake_firmware().console[1], u"ERROR: Failed to parse options\r\n");
}

TEST_F(Console, ADebugMessageIsNotShownAtTheLoadLevel) {
  EXPECT_EQ(log_message("\0017DEBUG: hidden %d\n", 1), 0);
  EXPECT_TRUE(fake_firmware().console.empty());
  // A hidden message must not reach the firmware at all, not even for its prefix.
  EXPECT_EQ(fake_firmware().calls.size(), 0u);
}

TEST_F(Console, ATextWithoutHeaderShowsWholeWithoutPrefix) {
  EXPECT_EQ(log_message("plain %s\n", "text"), 11);
  EXPECT_EQ(fake_console_units(), u"plain text\r\n");
}

TEST_F(Console, EachLevelShowsOnlyBelowTheLogLevel) {
  for (int32_t level : {4, 7, 10}) {
    for (char digit = '0'; digit <= '7'; ++digit) {
      fake_firmware_reset();
      log_level = level;
      const char format[] = {'\001', digit, 'm', '\n', 0};
      // The level is an exclusive bound: 4 shows digits 0 to 3, 7 hides only digit 7, and 10 shows
      // them all.
      const bool shown = digit - '0' < level;
      SCOPED_TRACE(std::string("level ") + std::to_string(level) + " digit " + digit);
      EXPECT_EQ(log_message(format), shown ? 2 : 0);
      EXPECT_EQ(fake_console_units(), shown ? u"EFI stub: m\r\n" : u"");
    }
  }
}

TEST_F(Console, AContinuationIsShownWithoutPrefixAtEveryLevel) {
  // Level 0 hides every numbered message, so it proves that a continuation skips the level check.
  for (int32_t level : {0, 4, 7, 10}) {
    fake_firmware_reset();
    log_level = level;
    EXPECT_EQ(log_message("\001c and more %u\n", 5u), 12);
    EXPECT_EQ(fake_console_units(), u" and more 5\r\n");
  }
}

TEST_F(Console, ZeroOneWithAnotherByteIsOrdinaryText) {
  for (int32_t level : {0, 4, 7, 10}) {
    // '8' and '9' are digits but no level: the text shows whole.
    for (const char *format : {"\0018 eight", "\0019 nine", "\001x ex", "\001"}) {
      fake_firmware_reset();
      log_level = level;
      const std::string text(format);
      EXPECT_EQ(log_message(format), static_cast<int32_t>(text.size()));
      EXPECT_EQ(fake_console_units(), std::u16string(text.begin(), text.end()));
      EXPECT_EQ(fake_console_units()[0], u'\u0001');
    }
  }
}

TEST_F(Console, A255ByteMessageShowsWhole) {
  // 255 bytes and the NUL fill the 256-byte limit exactly.
  const std::string text(255, 'a');
  EXPECT_EQ(log_message("%s", text.c_str()), 255);
  EXPECT_EQ(fake_console_units(), std::u16string(255, u'a'));
}

TEST_F(Console, A256ByteMessageIsCutAndMarked) {
  const std::string text(256, 'b');
  // The two header bytes take no room from the text: 255 of the 256 b's are kept. The mark brings
  // its own line end, and -1 tells the caller of the cut.
  EXPECT_EQ(log_message("\0013%s", text.c_str()), -1);
  EXPECT_EQ(fake_console_units(), u"EFI stub: " + std::u16string(255, u'b') + u"[Message truncated]\r\n");
}

TEST_F(Console, AMessageCutNeverEndsInsideAUtf16Character) {
  std::vector<CHAR16> units(200, 0x20AC); // 600 bytes of UTF-8
  units.push_back(0);
  EXPECT_EQ(log_message("%ls", units.data()), -1);
  // 85 whole characters are 255 bytes: the 86th would reach the last byte.
  EXPECT_EQ(fake_console_units(), std::u16string(85, u'\u20ac') + u"[Message truncated]\r\n");
}

TEST_F(Console, ConsoleErrorsAreIgnored) {
  fake_firmware().output_status = EFI_DEVICE_ERROR;
  // The result is still the text's 9 bytes, and the failed prefix write does not stop the second
  // write.
  EXPECT_EQ(log_message("\0013ERROR: x\n"), 9);
  EXPECT_EQ(fake_count_calls(fake_service::OutputString), 2u);
}

TEST_F(Console, ChunksHoldAtMost127Units) {
  struct chunk_case {
    std::string text;
    std::vector<size_t> sizes;
  };
  // A chunk is closed once it holds 126 units, which leaves room for a character that takes two.
  // So 125 units and a line feed make 127, as do 125 and a surrogate pair, while 127 plain
  // characters split into 126 and 1.
  const std::vector<chunk_case> cases = {
      {std::string(125, 'x'), {125}},
      {std::string(126, 'x'), {126}},
      {std::string(127, 'x'), {126, 1}},
      {std::string(125, 'x') + "\n", {127}},
      {std::string(300, 'x'), {126, 126, 48}},
      {std::string(124, 'x') + "\xF0\x9F\x98\x80" + "y", {126, 1}},
      {std::string(125, 'x') + "\xF0\x9F\x98\x80", {127}},
      {"", {}},
  };
  for (const chunk_case &c : cases) {
    fake_firmware_reset();
    console_write_utf8(c.text.c_str());
    EXPECT_EQ(chunk_sizes(), c.sizes) << c.text.size();
  }
}

TEST_F(Console, Utf8IsDecodedAndInvalidBytesShowAsTheirOwnValue) {
  struct decode_case {
    const char *text;
    std::u16string units;
  };
  // A rejected sequence gives up only its first byte and decoding resumes at the next one. So C3
  // 41 still shows the 'A', and C0 80 shows as two characters. E0 9F BF would decode to U+07FF,
  // which fits in two bytes, so it is refused as too long.
  const std::vector<decode_case> cases = {
      {"\xC3\xA9", u"\u00e9"},
      {"\xF0\x9F\x98\x80", units_of(u"\U0001F600")},
      {"\xE2\x82\xAC", u"\u20ac"},
      {"\xC0\x80", u"\u00c0\u0080"},                 // too long
      {"\xE0\x9F\xBF", u"\u00e0\u009f\u00bf"},       // too long for three bytes
      {"\xDF\xBF", u"\u07ff"},                     // the last two-byte character
      {"\xE0\xA0\x80", u"\u0800"},                 // the first three-byte character
      {"\xF0\x8F\xBF\xBF", u"\u00f0\u008f\u00bf\u00bf"}, // U+FFFF in four bytes: too long
      {"\xF0\x90\x80\x80", units_of(u"\U00010000")}, // the first four-byte character
      {"\xED\xA0\x80", u"\u00ed\u00a0\u0080"},       // a surrogate
      {"\xF4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"}, // 0x110000
      {"\xC3\x41", u"\u00c3A"},                      // missing continuation byte
      {"\x80", u"\u0080"},                           // lone continuation byte
      {"\xF8\x88\x80\x80\x80", u"\u00f8\u0088\u0080\u0080\u0080"},
      {"\xFF", u"\u00ff"},
      {"\xE2\x82", u"\u00e2\u0082"},                 // cut off by the end of the text
      {"\xF4\x8F\xBF\xBF", units_of(u"\U0010FFFF")},
      {"\xEF\xBF\xBF", u"\uffff"},
      {"\x01", u"\u0001"},
  };
  for (const decode_case &c : cases) {
    fake_firmware_reset();
    console_write_utf8(c.text);
    EXPECT_EQ(fake_console_units(), c.units) << c.text;
  }
}

TEST_F(Console, EveryLineFeedGetsACarriageReturn) {
  console_write_utf8("\n\n");
  EXPECT_EQ(fake_console_units(), u"\r\n\r\n");
  fake_firmware_reset();
  console_write_utf8("a\r\nb");
  // The line feed gets its carriage return even when the text already has one before it.
  EXPECT_EQ(fake_console_units(), u"a\r\r\nb");
}

TEST_F(Console, Utf16IsWrittenUnchanged) {
  // The line feed gets no carriage return here, and the lone surrogate passes through as it is.
  const CHAR16 text[] = {'a', '\n', 0xD800, 0};
  EXPECT_EQ(console_write_utf16(text), EFI_SUCCESS);
  EXPECT_EQ(fake_firmware().console, std::vector<std::u16string>{std::u16string(u"a\n\xD800")});
  // This writer hands the console's status back, whereas the logger ignores it.
  fake_firmware().output_status = EFI_DEVICE_ERROR;
  EXPECT_EQ(console_write_utf16(text), EFI_DEVICE_ERROR);
}

TEST_F(Console, AFirmwareWithoutConOutGetsNothingWrittenAndNoCrash) {
  fake_remove_con_out();
  // The logger still returns a positive length, so its callers cannot tell that nothing was shown.
  EXPECT_GT(log_message("\0013ERROR: seen by nobody\n"), 0);
  const CHAR16 text[] = {'x', 0};
  EXPECT_EQ(console_write_utf16(text), EFI_UNSUPPORTED);
  EXPECT_EQ(fake_count_calls(fake_service::OutputString), 0u);
}
