// configure_graphics_output: which output it takes, which mode it asks for,
// what it prints, and what it leaves behind when the firmware fails it.
#include "stub/firmware.h"
#include "stub/globals.h"
#include "tests/stub/graphics_test.h"

#include <algorithm>
#include <string>

namespace {

class GraphicsOutput : public GraphicsTest {};

// Reads the width back from the installed 64-byte record, where it is a little-endian 16-bit value
// at offset 0x12: bytes 0x20, 0x03 are 800. Returns 0 when no record of that size is installed,
// which matches no expected width.
UINT16 described_width() {
  const std::vector<uint8_t> bytes = installed_screen_description();
  if (bytes.size() != 64)
    return 0;
  return static_cast<UINT16>(bytes[0x12] | bytes[0x13] << 8);
}

// ---- The output ---------------------------------------------------------

struct output_spec {
  INT32 current_format;
  bool console_out;
};

// One row sets up the outputs in the order the firmware reports them and states which index wins.
struct choice_case {
  const char *name;
  std::vector<output_spec> outputs;
  uint32_t failing_handle_protocol; // the nth HandleProtocol call fails; 0: none
  int chosen;                       // -1: none
  // Shows how far the walk went: a usable output costs two calls, one for the protocol and one for
  // console-out; an unusable or failing one costs a single call.
  size_t handle_protocol_calls;
};

// The first usable output is a fallback, and the first usable console output wins and ends the
// walk. With three outputs whose second is a console, that makes 2 + 2 = 4 calls and the third is
// never asked. In the last row, call 2 is the first output's console-out question; its failure
// makes that output an ordinary one, so the second wins.
const choice_case choice_cases[] = {
    {"one output", {{0, false}}, 0, 0, 2},
    {"the first of two", {{0, false}, {1, false}}, 0, 0, 4},
    {"a later console output over an earlier one", {{0, false}, {1, true}}, 0, 1, 4},
    {"the first of several console outputs", {{0, false}, {1, true}, {2, true}}, 0, 1, 4},
    {"a console output in blt-only mode is passed over", {{3, true}, {0, false}}, 0, 1, 3},
    {"only blt-only current modes", {{3, true}, {3, false}}, 0, -1, 2},
    {"formats above 3 are unusable, negative ones usable", {{4, true}, {-1, false}, {7, true}}, 0, 1, 4},
    {"only an unknown format", {{9, false}}, 0, -1, 1},
    {"an output the firmware does not hand over", {{0, true}, {1, false}}, 1, 1, 3},
    {"a console-out query that fails", {{0, true}, {1, true}}, 2, 1, 4},
};

TEST_F(GraphicsOutput, TheOutputChosen) {
  for (const choice_case &c : choice_cases) {
    SCOPED_TRACE(c.name);
    // Rows share one test body, so the fakes are emptied first; otherwise outputs and recorded
    // calls of earlier rows would count in this one.
    fake_firmware_reset();
    fake_graphics_reset();
    std::vector<EFI_HANDLE> handles;
    for (size_t i = 0; i < c.outputs.size(); ++i) {
      fake_graphics_setup setup;
      // Each output's current mode has a width of its own; the second mode
      // is usable, and must not make a blt-only output eligible.
      setup.modes = {{static_cast<UINT32>(100 * (i + 1)), 100, c.outputs[i].current_format}, rgb_mode(50, 50)};
      setup.console_out = c.outputs[i].console_out;
      // Handles are kept to check below that the walk asks no others.
      handles.push_back(fake_graphics(fake_add_graphics_output(setup)).handle);
    }
    if (c.failing_handle_protocol != 0)
      fake_fail_call(fake_service::HandleProtocol, c.failing_handle_protocol, EFI_UNSUPPORTED);
    const graphics_step step = run_graphics_step();
    if (c.chosen < 0) {
      // With no eligible output the step reports EFI_NOT_FOUND and withdraws the record, so
      // neither a table nor a pool block remains.
      EXPECT_EQ(step.configure_status, EFI_NOT_FOUND);
      EXPECT_EQ(step.record, nullptr);
      EXPECT_EQ(installed_screen_description(), std::vector<uint8_t>{});
      EXPECT_TRUE(fake_live_pool_blocks().empty());
    } else {
      EXPECT_EQ(step.configure_status, EFI_SUCCESS);
      // The width tells which output was described: index 1 has width 200.
      EXPECT_EQ(described_width(), 100 * (c.chosen + 1));
    }
    EXPECT_TRUE(fake_graphics_calls().empty()); // neither a query nor a switch
    const std::vector<fake_call> asked = fake_calls_of(fake_service::HandleProtocol);
    EXPECT_EQ(asked.size(), c.handle_protocol_calls);
    // Each handle is asked for the graphics output first, then for the
    // console-out GUID; the walk goes in the firmware's order.
    for (size_t i = 0; i < asked.size(); ++i) {
      EXPECT_NE(std::find(handles.begin(), handles.end(), reinterpret_cast<EFI_HANDLE>(asked[i].arguments[0])),
                handles.end());
      // The fake records a GUID argument by its Data1 field, so that is what can be compared.
      EXPECT_TRUE(asked[i].arguments[1] == fake_graphics_output_guid.Data1 ||
                  asked[i].arguments[1] == fake_console_out_device_guid.Data1);
    }
    EXPECT_EQ(fake_console_text(), "");
    EXPECT_EQ(fake_firmware().faults, std::vector<std::string>{});
  }
}

TEST_F(GraphicsOutput, HandleBufferOfTheReportedSize) {
  for (int i = 0; i < 3; ++i)
    fake_add_graphics_output({{rgb_mode(640, 480)}});
  const graphics_step step = run_graphics_step();
  ASSERT_EQ(step.configure_status, EFI_SUCCESS);
  const std::vector<fake_call> pools = fake_calls_of(fake_service::AllocatePool);
  // The first allocation is the record, the second the handle buffer.
  ASSERT_EQ(pools.size(), 2u);
  EXPECT_EQ(pools[1].arguments[0], static_cast<uint64_t>(EfiLoaderData));
  EXPECT_EQ(pools[1].arguments[1], 3 * sizeof(EFI_HANDLE));
  const std::vector<fake_call> locates = fake_calls_of(fake_service::LocateHandle);
  // The first LocateHandle only asks for the size; the second fills the buffer allocated from that
  // size.
  ASSERT_EQ(locates.size(), 2u);
  EXPECT_EQ(locates[1].arguments[0], static_cast<uint64_t>(ByProtocol));
  EXPECT_EQ(locates[1].arguments[1], fake_graphics_output_guid.Data1);
  EXPECT_EQ(locates[1].arguments[2], 3 * sizeof(EFI_HANDLE));
  const std::vector<fake_call> frees = fake_calls_of(fake_service::FreePool);
  // The handle buffer is given back and the record is not, because the installed table still
  // refers to it.
  ASSERT_EQ(frees.size(), 1u);
  EXPECT_EQ(frees[0].arguments[0], pools[1].result);
}

// Handles that went away after the caller counted them are not walked: only
// what LocateHandle wrote is read.
TEST_F(GraphicsOutput, OnlyTheHandlesLocatedAreWalked) {
  std::vector<EFI_HANDLE> handles;
  for (int i = 0; i < 3; ++i)
    handles.push_back(fake_graphics(fake_add_graphics_output({{blt_mode(640, 480)}})).handle);
  // The record is installed by hand instead of through run_graphics_step, so the set of handles
  // can change between counting and configuring.
  screen_description *record = install_screen_description_table();
  ASSERT_NE(record, nullptr);
  fake_uninstall_protocol(handles[2], fake_graphics_output_guid);
  EFI_GUID guid = fake_graphics_output_guid;
  // The size still says three handles while the firmware now has two. Taking the count from the
  // old size would read an entry LocateHandle never wrote.
  EXPECT_EQ(configure_graphics_output(record, &guid, 3 * sizeof(EFI_HANDLE)), EFI_NOT_FOUND);
  const std::vector<fake_call> asked = fake_calls_of(fake_service::HandleProtocol);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].arguments[0], reinterpret_cast<uintptr_t>(handles[0]));
  EXPECT_EQ(asked[1].arguments[0], reinterpret_cast<uintptr_t>(handles[1]));
  EXPECT_EQ(fake_live_pool_blocks().size(), 1u); // the record alone
  // configure_graphics_output leaves the record in place when it fails, so its caller has to
  // remove it, here the test.
  remove_screen_description_table(record);
}

TEST_F(GraphicsOutput, MoreHandlesThanCountedIsTheLocateStatus) {
  fake_add_graphics_output({{rgb_mode(640, 480)}});
  screen_description *record = install_screen_description_table();
  ASSERT_NE(record, nullptr);
  // Added after the count, so the buffer for one handle is too small for the two that now exist.
  fake_add_graphics_output({{rgb_mode(800, 600)}});
  EFI_GUID guid = fake_graphics_output_guid;
  EXPECT_EQ(configure_graphics_output(record, &guid, sizeof(EFI_HANDLE)), EFI_BUFFER_TOO_SMALL);
  // The failure comes before any field is written: the record is still installed and still all
  // zeros.
  EXPECT_EQ(installed_screen_description(), std::vector<uint8_t>(64, 0));
  EXPECT_EQ(fake_live_pool_blocks().size(), 1u);
  EXPECT_EQ(fake_count_calls(fake_service::HandleProtocol), 0u);
  remove_screen_description_table(record);
}

// ---- The mode -----------------------------------------------------------

// Mode 1 is current.
fake_graphics_setup many_modes() {
  fake_graphics_setup setup;
  // Modes 2, 5, 6 and 7 share 1024x768 and differ in format or depth, so requests for that size
  // show how the search narrows. With nine modes, 9 is the first number out of range.
  setup.modes = {rgb_mode(640, 480),        bgr_mode(800, 600),        mask_mode(1024, 768, masks_565),
                 blt_mode(1280, 1024),      failing_mode(1600, 1200),  rgb_mode(1024, 768),
                 bgr_mode(1024, 768),       mask_mode(1024, 768, masks_888_high),
                 {1920, 1080, 9}};
  setup.current = 1;
  return setup;
}

// One row is a request with its whole visible effect: the queries in order, the switch and the
// text printed.
struct mode_case {
  const char *name;
  graphics_request_record request;
  // The search stops at the first match, so the last number here is also where it ended.
  std::vector<UINT32> queried;
  int chosen; // -1: the current mode stays, without SetMode
  std::string printed;
};

const std::string invalid_mode = "EFI stub: ERROR: Requested mode is invalid\r\n";
const std::string no_information = "EFI stub: ERROR: Couldn't get mode information\r\n";
const std::string invalid_format = "EFI stub: ERROR: Invalid PixelFormat\r\n";
const std::string not_found = "EFI stub: ERROR: Couldn't find requested mode\r\n";
// A search that finds nothing asks about each mode except the current one, whose description the
// output already holds.
const std::vector<UINT32> all_but_current = {0, 2, 3, 4, 5, 6, 7, 8};

graphics_request_record by_number(UINT32 number) { return {request_mode, number, 0, -1, 0}; }
// Format -1 and depth 0 accept any format and any depth.
graphics_request_record by_size(UINT32 width, UINT32 height, INT32 format = -1, UINT8 depth = 0) {
  return {request_resolution, width, height, format, depth};
}

// For 1024x768 at depth 32, mode 2 spans 16 bits, 3 is blt-only, 4 cannot be read and 5 matches,
// so 6 and later are not queried. Mode 7's masks hold 24 bits but reach from bit 0 to bit 31, so
// it matches depth 32 and not 24. A number out of range or equal to the current mode needs no
// query, and a request that cannot be met keeps the current mode.
const mode_case mode_cases[] = {
    {"keep", {request_keep, 0, 0, -1, 0}, {}, -1, ""},
    {"an unknown kind keeps", {9, 0, 0, -1, 0}, {}, -1, ""},
    {"the current mode's number", by_number(1), {}, -1, ""},
    {"another mode's number", by_number(0), {0}, 0, ""},
    {"a bit-mask mode's number", by_number(7), {7}, 7, ""},
    {"the number MaxMode", by_number(9), {}, -1, invalid_mode},
    {"the largest number", by_number(0xFFFFFFFF), {}, -1, invalid_mode},
    {"a mode whose query fails", by_number(4), {4}, -1, no_information},
    {"a blt-only mode", by_number(3), {3}, -1, invalid_format},
    {"a mode of an unknown format", by_number(8), {8}, -1, invalid_format},
    {"the current resolution", by_size(800, 600), {}, -1, ""},
    {"the current resolution in another format", by_size(800, 600, 0), all_but_current, -1, not_found},
    {"the first mode of a resolution", by_size(1024, 768), {0, 2}, 2, ""},
    {"a resolution in rgb", by_size(1024, 768, 0), {0, 2, 3, 4, 5}, 5, ""},
    {"a resolution in bgr", by_size(1024, 768, 1), {0, 2, 3, 4, 5, 6}, 6, ""},
    {"depth 32 passes over depth 16", by_size(1024, 768, -1, 32), {0, 2, 3, 4, 5}, 5, ""},
    {"depth 16 of a 565 bit mask", by_size(1024, 768, -1, 16), {0, 2}, 2, ""},
    {"depth 32 of bit masks spanning 32 bits", by_size(1024, 768, 2, 32), {0, 2, 3, 4, 5, 6, 7}, 7, ""},
    {"bit masks are matched by span, not by sum", by_size(1024, 768, 2, 24), all_but_current, -1, not_found},
    {"a resolution only blt-only", by_size(1280, 1024), all_but_current, -1, not_found},
    {"a resolution whose query fails", by_size(1600, 1200), all_but_current, -1, not_found},
    {"a resolution of an unknown format", by_size(1920, 1080), all_but_current, -1, not_found},
    {"the list keeps the mode", {request_list, 5, 0, -1, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8}, -1, ""},
};

TEST_F(GraphicsOutput, TheModeRequested) {
  // Indexed by mode number. Entry 1, the current mode's width, is used when no switch is expected.
  const std::vector<UINT32> widths = {640, 800, 1024, 1280, 1600, 1024, 1024, 1024, 1920};
  for (const mode_case &c : mode_cases) {
    SCOPED_TRACE(c.name);
    fake_firmware_reset();
    fake_graphics_reset();
    // The list row waits for a key; without one it would use up ten seconds of fake time.
    fake_press_key('x');
    fake_add_graphics_output(many_modes());
    graphics_request = c.request;
    const graphics_step step = run_graphics_step();
    EXPECT_EQ(step.configure_status, EFI_SUCCESS);
    EXPECT_EQ(fake_query_mode_calls(0), c.queried);
    // A switch is one SetMode call for the chosen number, and none at all when the mode stays.
    EXPECT_EQ(fake_set_mode_calls(0), c.chosen < 0 ? std::vector<UINT32>{} : std::vector<UINT32>{UINT32(c.chosen)});
    EXPECT_EQ(described_width(), widths[c.chosen < 0 ? 1 : c.chosen]);
    // The list prints its own text, so the printed field is not compared for that row.
    if (c.request.kind != request_list) {
      EXPECT_EQ(fake_console_text(), c.printed);
    }
    EXPECT_EQ(fake_live_pool_blocks().size(), 1u); // every query's information given back
    EXPECT_EQ(fake_firmware().faults, std::vector<std::string>{});
  }
}

TEST_F(GraphicsOutput, ErrorsShowWhenQuiet) {
  fake_add_graphics_output(many_modes());
  log_level = 4;
  // Number 40 lies beyond the nine modes, so the error is printed before any query is needed.
  graphics_request = by_number(40);
  EXPECT_EQ(run_graphics_step().configure_status, EFI_SUCCESS);
  EXPECT_EQ(fake_console_text(), invalid_mode);
}

// Usable modes are ranked by area first and by depth only when areas are equal; a full tie keeps
// the mode found earlier, with the current mode in front of the others.
struct auto_case {
  const char *name;
  std::vector<fake_graphics_mode> modes;
  UINT32 current;
  int chosen; // -1: the current mode stays
};

// Bits 0 to 23, so a depth of 24, between masks_565 at 16 and the rgb and bgr formats at 32.
const EFI_PIXEL_BITMASK masks_888 = {0xFF0000, 0xFF00, 0xFF, 0};

// The 32-bit product row: 65536 * 65537 is 2^32 + 65536, which wraps to 65536 and loses to 800 *
// 600 = 480000. The row of another shape is an exact tie, 1600 * 900 = 1200 * 1200 = 1440000, so
// the current mode stays. In the row where depths rise, 16 gives way to 24 and then to 32, and
// only the final winner is set.
const auto_case auto_cases[] = {
    {"a larger area at a smaller depth", {rgb_mode(1280, 1024), mask_mode(1920, 1080, masks_565)}, 0, 1},
    {"an equal area at a greater depth", {mask_mode(1024, 768, masks_565), rgb_mode(1024, 768)}, 0, 1},
    {"equal area and depth keep the current mode", {bgr_mode(800, 600), rgb_mode(800, 600), rgb_mode(800, 600)}, 1, -1},
    {"of two others the lower-numbered", {rgb_mode(640, 480), rgb_mode(1024, 768), bgr_mode(1024, 768)}, 0, 1},
    {"a deeper mode of the best area found later",
     {rgb_mode(640, 480), mask_mode(800, 600, masks_565), rgb_mode(800, 600)}, 0, 2},
    {"depths rise step by step",
     {mask_mode(1024, 768, masks_565), mask_mode(1024, 768, masks_888), rgb_mode(1024, 768)}, 0, 2},
    {"a smaller area at a greater depth", {rgb_mode(800, 600), rgb_mode(640, 480), mask_mode(1024, 768, masks_565)}, 2, -1},
    {"unusable and unreadable modes are passed over",
     {rgb_mode(640, 480), blt_mode(4000, 4000), failing_mode(3000, 3000), {5000, 5000, 4}, bgr_mode(800, 600)}, 0, 4},
    {"the area is a 32-bit product", {rgb_mode(800, 600), rgb_mode(65536, 65537)}, 0, -1},
    {"an equal area of another shape", {rgb_mode(1600, 900), rgb_mode(1200, 1200)}, 0, -1},
    {"bit masks compare by span", {mask_mode(1024, 768, masks_888), mask_mode(1024, 768, masks_888_high)}, 0, 1},
};

TEST_F(GraphicsOutput, TheBestMode) {
  for (const auto_case &c : auto_cases) {
    SCOPED_TRACE(c.name);
    fake_firmware_reset();
    fake_graphics_reset();
    fake_graphics_setup setup;
    setup.modes = c.modes;
    setup.current = c.current;
    fake_add_graphics_output(setup);
    graphics_request = {request_auto, 7, 7, 1, 8}; // the other fields are not read
    const graphics_step step = run_graphics_step();
    EXPECT_EQ(step.configure_status, EFI_SUCCESS);
    // The search has to look at each other mode, since a better one may come last. The current
    // mode is the starting best and is not queried.
    std::vector<UINT32> others;
    for (UINT32 i = 0; i < c.modes.size(); ++i)
      if (i != c.current)
        others.push_back(i);
    EXPECT_EQ(fake_query_mode_calls(0), others);
    EXPECT_EQ(fake_set_mode_calls(0), c.chosen < 0 ? std::vector<UINT32>{} : std::vector<UINT32>{UINT32(c.chosen)});
    const UINT32 described = c.chosen < 0 ? c.current : static_cast<UINT32>(c.chosen);
    // The record's width has 16 bits, so the expected value is narrowed in the same way.
    EXPECT_EQ(described_width(), static_cast<UINT16>(c.modes[described].width));
    EXPECT_EQ(fake_console_text(), "");
    EXPECT_EQ(fake_live_pool_blocks().size(), 1u);
  }
}

// ---- The switch ---------------------------------------------------------

TEST_F(GraphicsOutput, AFailedSwitchDescribesTheCurrentMode) {
  fake_graphics_setup setup = many_modes();
  // SetMode fails and the output stays in mode 1.
  setup.set_mode_status = EFI_DEVICE_ERROR;
  fake_add_graphics_output(setup);
  graphics_request = by_number(0);
  const graphics_step step = run_graphics_step();
  // A failed switch is reported on the console but is no failure of the step: the output still has
  // a framebuffer to describe.
  EXPECT_EQ(step.configure_status, EFI_SUCCESS);
  EXPECT_EQ(fake_set_mode_calls(0), std::vector<UINT32>{0});
  EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Failed to set requested mode\r\n");
  EXPECT_EQ(installed_screen_description(),
            screen_description_bytes({800, 600, 32, 0x80000000, 3200, {8, 16, 8, 8, 8, 0, 8, 24}}));
}

// The record follows what the output reports after the call, not the mode
// asked for.
TEST_F(GraphicsOutput, AFailedSwitchThatMovedDescribesWhereItMoved) {
  fake_graphics_setup setup = many_modes();
  setup.set_mode_status = EFI_UNSUPPORTED;
  // The fake moves to mode 2 although its SetMode call returns an error.
  setup.mode_after_failed_set = 2;
  fake_add_graphics_output(setup);
  graphics_request = by_number(5);
  EXPECT_EQ(run_graphics_step().configure_status, EFI_SUCCESS);
  EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Failed to set requested mode\r\n");
  // Mode 2's values, not those of mode 5 that was asked for: 5 + 6 + 5 = 16 bits a pixel, and 1024
  // * 2 = 2048 bytes a line.
  EXPECT_EQ(installed_screen_description(),
            screen_description_bytes({1024, 768, 16, 0x80000000, 2048, {5, 11, 6, 5, 5, 0, 0, 0}}));
}

TEST_F(GraphicsOutput, ASwitchDescribesTheNewMode) {
  fake_graphics_setup setup = many_modes();
  // An address above 4 GiB, so the record must carry its upper half as well as its lower.
  setup.framebuffer_base = 0x4000000000ull;
  fake_add_graphics_output(setup);
  // Depth 32 selects mode 7 by the span of its masks, while the record below gives 24, the sum of
  // 8 + 8 + 8 colour bits, and 1024 * 3 = 3072 bytes a line.
  graphics_request = by_size(1024, 768, 2, 32);
  EXPECT_EQ(run_graphics_step().configure_status, EFI_SUCCESS);
  EXPECT_EQ(installed_screen_description(),
            screen_description_bytes({1024, 768, 24, 0x4000000000ull, 3072, {8, 24, 8, 8, 8, 0, 0, 0}}));
}

// Only the chosen output is switched.
TEST_F(GraphicsOutput, OnlyTheChosenOutputIsSwitched) {
  fake_add_graphics_output(many_modes());
  fake_graphics_setup console = many_modes();
  // This second output wins over the first for being on the console, and its own framebuffer base
  // shows in the record that it was the one described.
  console.console_out = true;
  console.framebuffer_base = 0x90000000;
  fake_add_graphics_output(console);
  graphics_request = by_number(6);
  EXPECT_EQ(run_graphics_step().configure_status, EFI_SUCCESS);
  EXPECT_TRUE(fake_set_mode_calls(0).empty());
  EXPECT_EQ(fake_set_mode_calls(1), std::vector<UINT32>{6});
  // Mode 6 has 4 bytes a pixel, hence 1024 * 4 = 4096 bytes a line.
  EXPECT_EQ(installed_screen_description(),
            screen_description_bytes({1024, 768, 32, 0x90000000, 4096, {8, 16, 8, 8, 8, 0, 8, 24}}));
}

// ---- Failures -----------------------------------------------------------

// The handle buffer's allocation, then LocateHandle into it: a failure of
// either is configure's status, and the walk never starts.
TEST_F(GraphicsOutput, AFailedHandleBufferOrLocateIsItsStatus) {
  // locates counts the LocateHandle calls made: a failed allocation stops after the sizing call,
  // while a failed second locate has been made itself.
  const struct {
    fake_service service;
    EFI_STATUS status;
    size_t locates;
  } cases[] = {{fake_service::AllocatePool, EFI_OUT_OF_RESOURCES, 1}, {fake_service::LocateHandle, EFI_DEVICE_ERROR, 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(fake_service_name(c.service));
    fake_firmware_reset();
    fake_graphics_reset();
    fake_add_graphics_output(many_modes());
    // The second call of each service is the one configure makes; the first AllocatePool is the
    // record's and the first LocateHandle the size query.
    fake_fail_call(c.service, 2, c.status);
    const graphics_step step = run_graphics_step();
    EXPECT_EQ(step.configure_status, c.status);
    EXPECT_EQ(fake_count_calls(fake_service::LocateHandle), c.locates);
    EXPECT_EQ(fake_count_calls(fake_service::HandleProtocol), 0u);
    // The step removes the record again after a failed configuration.
    EXPECT_EQ(installed_screen_description(), std::vector<uint8_t>{});
    EXPECT_TRUE(fake_live_pool_blocks().empty());
  }
}

TEST_F(GraphicsOutput, NoGraphicsOutputNoTable) {
  const graphics_step step = run_graphics_step();
  EXPECT_EQ(step.locate_status, EFI_NOT_FOUND);
  // The size query alone: without an output nothing is allocated or installed.
  EXPECT_EQ(fake_firmware().calls.size(), 1u);
}

// Every firmware call of the step failing in turn, for each kind of request:
// the record stays installed exactly when configuration succeeded, and
// nothing else stays allocated.
TEST_F(GraphicsOutput, EveryFailureReleasesWhatItMust) {
  // Covers each path through the mode choice, including number 4, whose query fails by itself
  // before any injected failure.
  const graphics_request_record requests[] = {
      {request_keep, 0, 0, -1, 0}, by_number(0), by_number(4), by_size(1024, 768, 0),
      {request_auto, 0, 0, -1, 0}, {request_list, 0, 0, -1, 0},
  };
  // Two codes, so a status that is passed on can be told from one fixed in the code.
  for (const EFI_STATUS failure : {EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR}) {
    for (const graphics_request_record &request : requests) {
      SCOPED_TRACE(testing::Message() << "request kind " << request.kind << ", mode " << request.mode_or_width
                                      << ", failure 0x" << std::hex << failure);
      // Each run starts from the fresh setup in the first function and then has its nth firmware
      // call fail, one call later each time.
      const uint32_t runs = fake_failure_sweep(
          failure,
          [&] {
            fake_firmware_reset();
            fake_graphics_reset();
            fake_press_key('x', 0, 3000000);
            fake_graphics_setup setup = many_modes();
            // As a console output it also takes the walk through the console-out branch.
            setup.console_out = true;
            fake_add_graphics_output(setup);
            graphics_request = request;
          },
          [&](uint32_t nth) {
            SCOPED_TRACE(nth);
            const graphics_step step = run_graphics_step();
            const fake_call *failed = fake_injected_call();
            if (failed == nullptr) { // the run past the last call, which ends the sweep
              EXPECT_EQ(step.configure_status, EFI_SUCCESS);
              return;
            }
            // Counts the calls of the failed service up to and including the failed one. The
            // second AllocatePool gives 2, the handle buffer, where 1 means the record; the
            // branches below depend on that difference.
            const uint32_t ordinal = static_cast<uint32_t>(std::count_if(
                fake_firmware().calls.begin(), fake_firmware().calls.begin() + failed->number,
                [&](const fake_call &call) { return call.service == failed->service; }));
            const fake_service service = failed->service;
            // The size query fails before there is anything to undo, so it is the only call.
            if (service == fake_service::LocateHandle && ordinal == 1) {
              EXPECT_EQ(step.locate_status, failure);
              EXPECT_EQ(fake_firmware().calls.size(), 1u);
            } else if ((service == fake_service::AllocatePool || service == fake_service::InstallConfigurationTable) &&
                       ordinal == 1) {
              // Without the record's memory or its table there is nothing to configure, and
              // configure_status reads EFI_ABORTED.
              EXPECT_EQ(step.record, nullptr);
              EXPECT_EQ(step.configure_status, EFI_ABORTED);
            } else if ((service == fake_service::AllocatePool || service == fake_service::LocateHandle) &&
                       ordinal == 2) {
              // The handle buffer and the second locate pass their own status on.
              EXPECT_EQ(step.configure_status, failure);
            } else if (service == fake_service::HandleProtocol && ordinal == 1) {
              // The only output could not be opened, so none is left. A failure of the second
              // HandleProtocol, the console-out question, falls to the last branch and is
              // tolerated.
              EXPECT_EQ(step.configure_status, EFI_NOT_FOUND);
            } else {
              // Failures of mode queries, the switch, console output, the key wait or a free leave
              // the current framebuffer usable, so the record is kept.
              EXPECT_EQ(step.configure_status, EFI_SUCCESS);
            }
            std::vector<uintptr_t> expected_live;
            // The record is the one block meant to outlive the step.
            if (step.record != nullptr)
              expected_live.push_back(reinterpret_cast<uintptr_t>(step.record));
            if (service == fake_service::FreePool)
              expected_live.push_back(static_cast<uintptr_t>(failed->arguments[0])); // a failed free frees nothing
            std::vector<uintptr_t> live;
            for (const fake_pool_block &block : fake_live_pool_blocks())
              live.push_back(block.address);
            // Sorted on both sides because only the set of live blocks matters, not the order in
            // which they were allocated.
            std::sort(expected_live.begin(), expected_live.end());
            std::sort(live.begin(), live.end());
            EXPECT_EQ(live, expected_live);
            // The table is installed exactly when the step returns a record, so a removed record
            // never stays reachable through the table.
            EXPECT_EQ(installed_screen_description().empty(), step.record == nullptr);
            // A failed CloseEvent leaves the key wait's timer open.
            EXPECT_EQ(fake_live_event_count(), service == fake_service::CloseEvent ? 1u : 0u);
            fake_check_guards();
            EXPECT_EQ(fake_firmware().faults, std::vector<std::string>{});
          });
      // Two locates, two allocations and the table's installation come before the walk, so a sweep
      // of fewer runs would have ended without reaching it.
      EXPECT_GE(runs, 6u);
    }
  }
}

} // namespace
