// The load options' conversion to the UTF-8 command line.
#include "stub/command_line.h"
#include "stub/globals.h"
#include "tests/stub/stub_test.h"

#include <cstring>
#include <string>

namespace {

class CommandLine : public StubTest {
protected:
  // Converts units given as the load options (a copy that ends right before
  // an inaccessible page, so reading past LoadOptionsSize faults).
  std::string convert(const std::u16string &units, int32_t *size_out, uint32_t extra_byte = 0) {
    // The optional odd byte is 0x41, half of a unit that must not be converted.
    std::vector<uint8_t> bytes(units.size() * 2 + extra_byte, 0x41);
    std::memcpy(bytes.data(), units.data(), units.size() * 2);
    EFI_LOADED_IMAGE_PROTOCOL image = {};
    image.LoadOptions = fake_guarded_copy(bytes.data(), bytes.size());
    image.LoadOptionsSize = static_cast<UINT32>(bytes.size());
    char *line = load_options_to_command_line(&image, size_out);
    // std::string cannot be built from a null pointer, so failure gets a text of its own.
    if (line == nullptr)
      return "<null>";
    // The line must be the only pool allocation and exactly as large as the size reported. The
    // count runs from the last reset, so a test that converts twice has to call
    // fake_firmware_reset() in between.
    const std::vector<fake_call> pools = fake_calls_of(fake_service::AllocatePool);
    EXPECT_EQ(pools.size(), 1u);
    EXPECT_EQ(pools.back().arguments[0], EfiLoaderData);
    EXPECT_EQ(pools.back().arguments[1], static_cast<uint64_t>(*size_out));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(line), pools.back().result);
    return line;
  }

  std::string too_long_message(int kept) {
    return "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(kept) +
           " bytes\r\n";
  }
};

// Widens char by char, so it is right only for bytes below 0x80.
std::u16string ascii(const std::string &text) { return std::u16string(text.begin(), text.end()); }

} // namespace

TEST_F(CommandLine, AbsentOrEmptyLoadOptionsGiveAnEmptyLine) {
  // Sizes 0 and 1 hold no whole unit and give an empty line of one byte. Size 2 covers 'a' but not
  // its NUL, so the size alone has to end the text.
  for (UINT32 size : {0u, 1u, 2u}) {
    fake_firmware_reset();
    const CHAR16 units[] = {'a', 0};
    EFI_LOADED_IMAGE_PROTOCOL image = {};
    image.LoadOptions = const_cast<CHAR16 *>(units);
    image.LoadOptionsSize = size;
    int32_t size_out = -5;
    char *line = load_options_to_command_line(&image, &size_out);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::string(line), size == 2 ? "a" : "");
    EXPECT_EQ(size_out, size == 2 ? 2 : 1);
  }
  fake_firmware_reset();
  EFI_LOADED_IMAGE_PROTOCOL image = {};
  image.LoadOptionsSize = 40; // no pointer
  int32_t size_out = 0;
  char *line = load_options_to_command_line(&image, &size_out);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "");
  EXPECT_EQ(size_out, 1);
  EXPECT_TRUE(fake_firmware().console.empty());
}

TEST_F(CommandLine, UnitsConvertToUtf8) {
  int32_t size_out;
  EXPECT_EQ(convert(u"root=/dev/vda \u00e9t\u00e9 \u20ac \U0001F600", &size_out),
            "root=/dev/vda \xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
  // "root=/dev/vda " has 14 bytes, the accented word 2 + 1 + 2, the euro sign 3, the emoji 4, each
  // space 1 and the NUL 1.
  EXPECT_EQ(size_out, 14 + 5 + 1 + 3 + 1 + 4 + 1);
}

TEST_F(CommandLine, AnOddLastByteIsIgnoredAndNothingPastTheSizeIsRead) {
  int32_t size_out;
  EXPECT_EQ(convert(u"quiet", &size_out, 1), "quiet");
  EXPECT_EQ(size_out, 6);
}

TEST_F(CommandLine, ANulUnitEndsTheText) {
  int32_t size_out;
  // The length is given because a string built from the literal alone would stop at the NUL.
  EXPECT_EQ(convert(std::u16string(u"one\0two", 7), &size_out), "one");
  EXPECT_EQ(size_out, 4);
}

TEST_F(CommandLine, ALineFeedEndsTheTextQuietlyAndACarriageReturnStays) {
  int32_t size_out;
  EXPECT_EQ(convert(u"a\rb\nc", &size_out), "a\rb");
  EXPECT_EQ(size_out, 4);
  EXPECT_TRUE(fake_firmware().console.empty());
}

TEST_F(CommandLine, ExactlyTheLimitLessOneIsKeptWhole) {
  // 500 + 1 + 522 = 1023 bytes, and the NUL brings the buffer to 1024. The space is there so that
  // a wrong cut would show.
  const std::string text = std::string(500, 'a') + " " + std::string(522, 'b');
  ASSERT_EQ(text.size(), 1023u);
  int32_t size_out;
  EXPECT_EQ(convert(ascii(text), &size_out), text);
  EXPECT_EQ(size_out, 1024);
  EXPECT_TRUE(fake_firmware().console.empty());
}

TEST_F(CommandLine, AtTheLimitTheTextIsCutBeforeItsLastUnquotedWhiteSpace) {
  // The text has 1029 bytes. Its last white space is at offset 18, so 18 bytes are kept and the
  // space itself is dropped; the tab at offset 12 is not the last one.
  const std::string text = "first second\tthird " + std::string(1010, 'x');
  int32_t size_out;
  EXPECT_EQ(convert(ascii(text), &size_out), "first second\tthird");
  EXPECT_EQ(size_out, 19);
  EXPECT_EQ(fake_console_text(), too_long_message(18));
}

TEST_F(CommandLine, WhiteSpaceInsideQuotesGivesNoCut) {
  // The limit falls among the q's, before the closing quote, so the space ahead of "more" is out
  // of reach. The spaces after "quoted" and "part" are inside quotes, which leaves the one at
  // offset 8.
  const std::string text = "cut here \"quoted part " + std::string(1010, 'q') + "\" more";
  int32_t size_out;
  EXPECT_EQ(convert(ascii(text), &size_out), "cut here");
  EXPECT_EQ(size_out, 9);
  EXPECT_EQ(fake_console_text(), too_long_message(8));
}

TEST_F(CommandLine, NoUnquotedWhiteSpaceMakesTheLineEmpty) {
  // The first text has no white space at all, the second has its only space inside quotes. Both
  // lose everything but the NUL, and the message reports 0 bytes.
  for (const std::string &text : {std::string(1100, 'z'), "\"" + std::string(600, 'a') + " " +
                                                              std::string(600, 'b') + "\""}) {
    fake_firmware_reset();
    int32_t size_out;
    EXPECT_EQ(convert(ascii(text), &size_out), "");
    EXPECT_EQ(size_out, 1);
    EXPECT_EQ(fake_console_text(), too_long_message(0));
  }
}

TEST_F(CommandLine, ACharacterThatWouldReachTheLimitTriggersTheCut) {
  // 1022 bytes, then a 2-byte character: 1024.
  const std::u16string text = ascii("a " + std::string(1020, 'b')) + u"\u00e9";
  int32_t size_out;
  EXPECT_EQ(convert(text, &size_out), "a");
  // The cut goes back to the space at offset 1, leaving "a" and its NUL, although only the last
  // character was too much.
  EXPECT_EQ(size_out, 2);
  // 1020 bytes and a 4-byte character: 1024 as well.
  fake_firmware_reset();
  EXPECT_EQ(convert(ascii("a " + std::string(1018, 'b')) + u"\U0001F600", &size_out), "a");
  // 1021 bytes and a 2-byte character: 1023, kept.
  fake_firmware_reset();
  EXPECT_EQ(convert(ascii("a " + std::string(1019, 'b')) + u"\u00e9", &size_out),
            "a " + std::string(1019, 'b') + "\xC3\xA9");
  EXPECT_EQ(size_out, 1024);
}

// U+07FF is the last character of two UTF-8 bytes, U+0800 the first of three.
TEST_F(CommandLine, TheFirstThreeByteCharacterCountsThree) {
  int32_t size_out;
  EXPECT_EQ(convert(u"\u07ff\u0800", &size_out), "\xDF\xBF\xE0\xA0\x80");
  // 2 bytes for U+07FF, 3 for U+0800 and the NUL.
  EXPECT_EQ(size_out, 6);
  // 1020 bytes and U+0800: 1023, kept.
  fake_firmware_reset();
  EXPECT_EQ(convert(ascii("a " + std::string(1018, 'b')) + u"\u0800", &size_out),
            "a " + std::string(1018, 'b') + "\xE0\xA0\x80");
  EXPECT_EQ(size_out, 1024);
  EXPECT_TRUE(fake_firmware().console.empty());
  // 1021 bytes and U+0800: 1024, so the line is cut.
  fake_firmware_reset();
  EXPECT_EQ(convert(ascii("a " + std::string(1019, 'b')) + u"\u0800", &size_out), "a");
  EXPECT_EQ(size_out, 2);
  EXPECT_EQ(fake_console_text(), too_long_message(1));
}

TEST_F(CommandLine, NoBreakSpaceGivesNoCut) {
  // U+00A0 is a space by its Unicode meaning, but only the plain space at offset 1 may serve as
  // the place to cut.
  const std::u16string text = ascii("a ") + u"b\u00a0" + ascii(std::string(1030, 'c'));
  int32_t size_out;
  EXPECT_EQ(convert(text, &size_out), "a");
}

TEST_F(CommandLine, SurrogatesCountAndConvertAsCharacters) {
  int32_t size_out;
  EXPECT_EQ(convert(u"x\U0001F600y", &size_out), "x\xF0\x9F\x98\x80y");
  // The pair counts as one 4-byte character: 1 + 4 + 1 and the NUL.
  EXPECT_EQ(size_out, 7);
  fake_firmware_reset();
  EXPECT_EQ(convert(std::u16string(u"ab\xD800", 3), &size_out), "ab"); // a last high surrogate is dropped
  // The size leaves no room for the dropped surrogate, unlike one that is followed by a NUL or
  // line feed.
  EXPECT_EQ(size_out, 3);
  fake_firmware_reset();
  EXPECT_EQ(convert(std::u16string(u"a\xDC00z", 3), &size_out), "a\xEF\xBF\xBDz");
  // A lone low surrogate becomes the three bytes of U+FFFD: 1 + 3 + 1 and the NUL.
  EXPECT_EQ(size_out, 6);
  fake_firmware_reset();
  EXPECT_EQ(convert(std::u16string(u"a\xD800z", 3), &size_out), "a\xEF\xBF\xBDz");
  EXPECT_EQ(size_out, 6);
}

// The count takes 3 bytes for the lone high surrogate, but the conversion
// writes no high surrogate whose 3 bytes would end at the precision.
TEST_F(CommandLine, ALoneHighSurrogateAtTheEndOfTheLineIsLeftOut) {
  int32_t size_out;
  EXPECT_EQ(convert(std::u16string(u"ab\xD800\0zz", 6), &size_out), "ab");
  // 2 + 3 + 1 = 6 bytes are allocated though the line holds only 2, so the reported size can
  // exceed the line's length plus its NUL.
  EXPECT_EQ(size_out, 6);
  fake_firmware_reset();
  EXPECT_EQ(convert(std::u16string(u"ab\xD800\nzz", 6), &size_out), "ab");
  EXPECT_EQ(size_out, 6);
  fake_firmware_reset();
  // The cut falls at the space right after the surrogate, which makes the surrogate the last
  // character of the kept text.
  const std::u16string long_text = std::u16string(u"ab\xD800 ", 4) + ascii(std::string(1030, 'c'));
  EXPECT_EQ(convert(long_text, &size_out), "ab");
  EXPECT_EQ(size_out, 6);
}

TEST_F(CommandLine, AFailedAllocationGivesNullAndLeavesTheSize) {
  fake_fail_call(fake_service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  // 77 is a marker: the size may be written only once the allocation has succeeded.
  int32_t size_out = 77;
  EXPECT_EQ(convert(u"quiet", &size_out), "<null>");
  EXPECT_EQ(size_out, 77);
  EXPECT_TRUE(fake_live_pool_blocks().empty());
}
