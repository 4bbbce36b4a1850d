// The items of "video=efifb:" and the graphics request they leave.
#include "stub/command_line.h"
#include "stub/globals.h"
#include "tests/stub/stub_test.h"

#include <cstring>

// At global scope, where lookup by the record's type finds them.
static bool operator==(const graphics_request_record &a, const graphics_request_record &b) {
  // Compares the fields an item should leave alone as well as those it sets, so a stray write
  // fails a test.
  return a.kind == b.kind && a.mode_or_width == b.mode_or_width && a.height == b.height &&
         a.format == b.format && a.depth == b.depth;
}

// Lets a failed comparison print both records. The depth is converted to int because a uint8_t
// would be streamed as a character.
static std::ostream &operator<<(std::ostream &out, const graphics_request_record &r) {
  return out << "{kind " << r.kind << ", mode_or_width " << r.mode_or_width << ", height " << r.height
             << ", format " << r.format << ", depth " << int(r.depth) << "}";
}

namespace {

class FramebufferOptions : public StubTest {};

// The request after parsing text, starting from a recognisable record.
graphics_request_record parse(const char *text) {
  // The starting values differ from the -1 and 0 that a resolution without format or depth leaves,
  // so "left alone" and "reset" can be told apart.
  graphics_request = {request_keep, 111, 222, 5, 9};
  parse_framebuffer_options(text);
  return graphics_request;
}

// Must equal the record parse starts from; a rejected item leaves exactly this.
const graphics_request_record unchanged = {request_keep, 111, 222, 5, 9};

// A mode item sets the kind and the number; 222, 5 and 9 remain from the starting record.
graphics_request_record mode(uint32_t number) { return {request_mode, number, 222, 5, 9}; }
// A resolution item overwrites all five fields, with format -1 and depth 0 where the text names
// none.
graphics_request_record resolution(uint32_t w, uint32_t h, int32_t format, uint8_t depth) {
  return {request_resolution, w, h, format, depth};
}

} // namespace

TEST_F(FramebufferOptions, ModeNumbersInEveryBase) {
  // A number without digits is accepted as 0 here, while "0x" without digits below rejects the
  // item.
  EXPECT_EQ(parse("mode="), mode(0));
  EXPECT_EQ(parse("mode=10"), mode(10));
  EXPECT_EQ(parse("mode=0x10"), mode(16));
  EXPECT_EQ(parse("mode=0X1f"), mode(31));
  // A leading 0 selects base 8, so "010" is 8 and "08" fails because 8 is not an octal digit.
  EXPECT_EQ(parse("mode=010"), mode(8));
  EXPECT_EQ(parse("mode=08"), unchanged);
  EXPECT_EQ(parse("mode=3x"), unchanged);
  EXPECT_EQ(parse("mode=0x"), unchanged);
  EXPECT_EQ(parse("mode=4294967298"), mode(2)); // the low 32 bits
  EXPECT_EQ(parse("mode=7,"), mode(7));
  EXPECT_EQ(parse("Mode=7"), unchanged);
}

TEST_F(FramebufferOptions, ResolutionsWithFormatOrDepth) {
  EXPECT_EQ(parse("1024x768"), resolution(1024, 768, -1, 0));
  EXPECT_EQ(parse("1024x768-rgb"), resolution(1024, 768, 0, 0));
  EXPECT_EQ(parse("1024x768-bgr"), resolution(1024, 768, 1, 0));
  EXPECT_EQ(parse("1024x768-24"), resolution(1024, 768, -1, 24));
  EXPECT_EQ(parse("1024x768-256"), resolution(1024, 768, -1, 0));
  // The depth keeps its low 8 bits: 280 - 256 = 24, and 256 in the case before becomes 0, the same
  // as no depth.
  EXPECT_EQ(parse("1024x768-280"), resolution(1024, 768, -1, 24));
  EXPECT_EQ(parse("1024X768"), unchanged);
  EXPECT_EQ(parse("1024x768-rgbx"), unchanged);
  EXPECT_EQ(parse("1024x768-24bpp"), unchanged);
  EXPECT_EQ(parse("1024x768-"), unchanged);
  EXPECT_EQ(parse("1024x768-RGB"), unchanged);
  EXPECT_EQ(parse("1024x"), unchanged);
  EXPECT_EQ(parse("1024xa"), unchanged);
  EXPECT_EQ(parse("1024"), unchanged);
  EXPECT_EQ(parse("x768"), unchanged);
  EXPECT_EQ(parse("0x10x5"), unchanged); // "0" then x, then "10x5" is no end
  // Both sizes wrap at 32 bits: 2^32 + 1 is 1 and 2^32 + 2 is 2.
  EXPECT_EQ(parse("4294967297x4294967298"), resolution(1, 2, -1, 0));
}

TEST_F(FramebufferOptions, AutoAndList) {
  EXPECT_EQ(parse("auto").kind, request_auto);
  EXPECT_EQ(parse("list").kind, request_list);
  // The word must fill the whole item, up to a comma or the end of the text.
  EXPECT_EQ(parse("autox"), unchanged);
  EXPECT_EQ(parse("listing"), unchanged);
  EXPECT_EQ(parse("AUTO"), unchanged);
  // Only the kind changes.
  graphics_request_record expected = unchanged;
  expected.kind = request_auto;
  EXPECT_EQ(parse("auto"), expected);
}

TEST_F(FramebufferOptions, TheLastAcceptedItemDecides) {
  EXPECT_EQ(parse("auto,list").kind, request_list);
  EXPECT_EQ(parse("list,1024x768"), resolution(1024, 768, -1, 0));
  graphics_request_record expected = resolution(1024, 768, -1, 0);
  expected.kind = request_auto;
  // A later "auto" replaces the kind while the width, height, format and depth of the earlier
  // resolution stay in the record.
  EXPECT_EQ(parse("1024x768,auto"), expected);
  // Rejected and empty items between accepted ones neither stop the parsing nor undo what came
  // before.
  EXPECT_EQ(parse("mode=2,bogus,,1x2-bgr,what"), resolution(1, 2, 1, 0));
  // The number 5 overwrites the width 1, the field both kinds share; height 2, format -1 and depth
  // 0 are left over from "1x2".
  EXPECT_EQ(parse("1x2,mode=5"), (graphics_request_record{request_mode, 5, 2, -1, 0}));
}

TEST_F(FramebufferOptions, EmptyAndUnknownItemsAreSkipped) {
  EXPECT_EQ(parse(""), unchanged);
  EXPECT_EQ(parse(","), unchanged);
  EXPECT_EQ(parse(",,,"), unchanged);
  EXPECT_EQ(parse("what,ever"), unchanged);
  EXPECT_EQ(parse(",auto,").kind, request_auto);
  EXPECT_EQ(parse("bogus,mode=4"), mode(4));
}

TEST_F(FramebufferOptions, NothingIsPrintedOrAskedOfTheFirmware) {
  // Parsing only records the request, even for "list" and for items it rejects, so it makes no
  // firmware call.
  parse("list,mode=3,800x600-rgb,garbage");
  EXPECT_TRUE(fake_firmware().calls.empty());
}
