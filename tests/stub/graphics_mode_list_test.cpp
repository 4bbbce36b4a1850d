// "video=efifb:list": every mode the output reports, then a key or 10 s.
#include "stub/globals.h"
#include "tests/stub/graphics_test.h"

#include <string>

namespace {

class GraphicsModeList : public GraphicsTest {
protected:
  void SetUp() override {
    // The base setup comes first so that the list request is the last thing written before a test.
    // The 3 is a leftover number that must not cause a switch to mode 3.
    GraphicsTest::SetUp();
    graphics_request = {request_list, 3, 0, -1, 0};
  }
};

// In microseconds, the unit of Stall and of the fake clock.
const uint64_t ten_seconds = 10000000;

// Mode 1 is current; mode 4's query fails.
fake_graphics_setup listed_modes() {
  fake_graphics_setup setup;
  // A mode's number is its position here, 0 to 8. The set mixes usable formats, blt-only, a
  // failing query, formats outside the known range and empty masks, so each form of list line
  // occurs.
  setup.modes = {rgb_mode(640, 480),        bgr_mode(800, 600),       mask_mode(1024, 768, masks_565),
                 blt_mode(1280, 1024),      failing_mode(1600, 1200), mask_mode(1024, 768, masks_888_high),
                 {1920, 1080, 9},           {320, 240, -1},           mask_mode(10, 10, {0, 0, 0, 0})};
  setup.current = 1;
  return setup;
}

// Mode 4 has no line because its query fails, yet the range still counts it. Formats 3 and 9 get
// the '-' mark, but the negative format of mode 7 does not, though its name is also "xxx". Mode 8
// has no mask bits, so nothing follows its dash. The 16 and 32 are the spans of the bit masks.
const std::string list_text = "Available graphics modes are 0-8\r\n"
                              "  * = current mode\r\n"
                              "  - = unusable mode\r\n"
                              "Mode   0   : Resolution 640x480-rgb\r\n"
                              "Mode   1 * : Resolution 800x600-bgr\r\n"
                              "Mode   2   : Resolution 1024x768-16\r\n"
                              "Mode   3  -: Resolution 1280x1024-blt\r\n"
                              "Mode   5   : Resolution 1024x768-32\r\n"
                              "Mode   6  -: Resolution 1920x1080-xxx\r\n"
                              "Mode   7   : Resolution 320x240-xxx\r\n"
                              "Mode   8   : Resolution 10x10-\r\n"
                              "\r\nPress any key to continue (or wait 10 seconds)\r\n";
const std::string key_error = "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n";

// What holds however the wait ends: listing changes no mode, and the record describes mode 1, with
// 800 * 4 = 3200 bytes to a line. The one live pool block is that record, so the query results
// were freed, and the key wait's event is closed.
void expect_listed_and_kept() {
  // Unlike a search for a mode, the list queries the current mode too, in ascending order.
  EXPECT_EQ(fake_query_mode_calls(0), (std::vector<UINT32>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(fake_set_mode_calls(0).empty());
  EXPECT_EQ(installed_screen_description(),
            screen_description_bytes({800, 600, 32, 0x80000000, 3200, {8, 16, 8, 8, 8, 0, 8, 24}}));
  EXPECT_EQ(fake_live_pool_blocks().size(), 1u);
  EXPECT_EQ(fake_live_event_count(), 0u);
}

} // namespace

TEST_F(GraphicsModeList, AKeyEndsTheWaitAtOnce) {
  fake_add_graphics_output(listed_modes());
  // The key arrives after two seconds on the fake clock, which is where the clock must stop.
  fake_press_key('q', 0, 2000000);
  EXPECT_EQ(run_graphics_step().configure_status, EFI_SUCCESS);
  EXPECT_EQ(fake_console_text(), list_text);
  EXPECT_EQ(fake_firmware().now_us, 2000000u);
  // The key is read as well as waited for, so it does not stay in the queue for a later reader.
  EXPECT_TRUE(fake_firmware().keys.empty());
  EXPECT_EQ(fake_count_calls(fake_service::Stall), 0u);
  const std::vector<fake_call> timers = fake_calls_of(fake_service::SetTimer);
  ASSERT_EQ(timers.size(), 1u);
  // The timer counts in units of 100 ns, ten to a microsecond: 10000000 * 10 = 100000000.
  EXPECT_EQ(timers[0].arguments[1], ten_seconds * 10);
  expect_listed_and_kept();
}

TEST_F(GraphicsModeList, WithoutAKeyTenSeconds) {
  fake_add_graphics_output(listed_modes());
  EXPECT_EQ(run_graphics_step().configure_status, EFI_SUCCESS);
  // Running out of time is a normal end: no error line follows the list and no Stall is added to
  // the ten seconds.
  EXPECT_EQ(fake_console_text(), list_text);
  EXPECT_EQ(fake_firmware().now_us, ten_seconds);
  EXPECT_EQ(fake_count_calls(fake_service::Stall), 0u);
  expect_listed_and_kept();
}

TEST_F(GraphicsModeList, WithoutConsoleInputAPauseOfTenSeconds) {
  fake_add_graphics_output(listed_modes());
  fake_remove_con_in();
  EXPECT_EQ(run_graphics_step().configure_status, EFI_SUCCESS);
  EXPECT_EQ(fake_console_text(), list_text + key_error);
  const std::vector<fake_call> stalls = fake_calls_of(fake_service::Stall);
  ASSERT_EQ(stalls.size(), 1u);
  // Without console input there is nothing to wait on, so the error line is printed and Stall
  // supplies the same ten seconds.
  EXPECT_EQ(stalls[0].arguments[0], ten_seconds);
  EXPECT_EQ(fake_firmware().now_us, ten_seconds);
  expect_listed_and_kept();
}

// A key wait that fails in any other way than by running out of time
// pauses the same.
TEST_F(GraphicsModeList, AFailedKeyWaitPausesTenSeconds) {
  for (const fake_service service : {fake_service::CreateEvent, fake_service::SetTimer,
                                     fake_service::WaitForEvent, fake_service::ReadKeyStroke}) {
    SCOPED_TRACE(fake_service_name(service));
    // Both fakes are reset for each service, so the first call is the one that fails and the Stall
    // count covers this round only.
    fake_firmware_reset();
    fake_graphics_reset();
    graphics_request = {request_list, 0, 0, -1, 0};
    fake_add_graphics_output(listed_modes());
    // A pending key lets the wait get as far as ReadKeyStroke, whose failure is one of the four
    // cases.
    fake_press_key('q', 0, 1000000);
    fake_fail_call(service, 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(run_graphics_step().configure_status, EFI_SUCCESS);
    EXPECT_EQ(fake_console_text(), list_text + key_error);
    EXPECT_EQ(fake_calls_of(fake_service::Stall).size(), 1u);
    expect_listed_and_kept();
  }
}

// The range and mode lines carry no level: they show when quiet, without
// the prefix; the key-wait error is an error line.
TEST_F(GraphicsModeList, ShownWhenQuiet) {
  fake_add_graphics_output(listed_modes());
  fake_remove_con_in();
  log_level = 4;
  EXPECT_EQ(run_graphics_step().configure_status, EFI_SUCCESS);
  EXPECT_EQ(fake_console_text(), list_text + key_error);
}

// A list of one mode, the current one.
TEST_F(GraphicsModeList, OneMode) {
  fake_graphics_setup setup;
  // The four masks together cover bits 0 to 15, the reserved bit 15 included, which gives the 16
  // in the listed line.
  setup.modes = {mask_mode(1280, 800, {0x7C00, 0x03E0, 0x001F, 0x8000})};
  fake_add_graphics_output(setup);
  // A key is ready, so the test need not run through the ten seconds.
  fake_press_key('q');
  EXPECT_EQ(run_graphics_step().configure_status, EFI_SUCCESS);
  EXPECT_EQ(fake_console_text(), "Available graphics modes are 0-0\r\n"
                                 "  * = current mode\r\n"
                                 "  - = unusable mode\r\n"
                                 "Mode   0 * : Resolution 1280x800-16\r\n"
                                 "\r\nPress any key to continue (or wait 10 seconds)\r\n");
}
