// The screen description: its pixel measures, its table's installation and
// removal, and the bytes the kernel finds for each kind of mode.
#include "stub/globals.h"
#include "tests/stub/graphics_test.h"

#include <cstring>

namespace {

// Checks the arithmetic that turns a graphics mode into the kernel's screen record, then the life
// of that record as a firmware configuration table. The first tables feed the depth and mask
// helpers directly. description_of() instead goes the whole way: it adds a fake output, runs the
// graphics step and returns the installed bytes, which are compared with bytes made from the
// expected fields. The remaining tests make firmware calls fail and look at the fake's pool blocks
// and call log to see that the record is either installed or given back.
struct depth_case {
  INT32 format;
  EFI_PIXEL_BITMASK masks;
  UINT8 depth;
};

// For a bit mask the depth is the distance from the lowest to the highest bit set in any of the
// four masks, both included. 0x00FF0000 with 0x000000FF covers bits 0 to 23, so 24 despite the
// gap; 0xFF000000 alone covers bits 24 to 31, so 8. Other formats give 32, even the unknown values
// -1 and 7.
const depth_case depth_cases[] = {
    {PixelRedGreenBlueReserved8BitPerColor, {0, 0, 0, 0}, 32},
    {PixelBlueGreenRedReserved8BitPerColor, {0xF800, 0x07E0, 0x001F, 0}, 32}, // masks only count for bit masks
    {PixelBltOnly, {0, 0, 0, 0}, 32},
    {-1, {0, 0, 0, 0}, 32},
    {7, {0, 0, 0, 0}, 32},
    {PixelBitMask, {0xF800, 0x07E0, 0x001F, 0}, 16},
    {PixelBitMask, {0x7C00, 0x03E0, 0x001F, 0x8000}, 16},
    {PixelBitMask, {0xFF000000, 0x0000FF00, 0x000000FF, 0}, 32},
    {PixelBitMask, {0x00FF0000, 0x0000FF00, 0x000000FF, 0}, 24},
    {PixelBitMask, {0x00FF0000, 0, 0x000000FF, 0}, 24}, // a hole inside the span counts
    {PixelBitMask, {0, 0, 0, 0xFF000000}, 8},
    {PixelBitMask, {0x80000000, 0, 0, 0}, 1},
    {PixelBitMask, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, 32},
    {PixelBitMask, {0, 0, 0, 0}, 0},
};

struct mask_case {
  UINT32 mask;
  UINT8 position;
  UINT8 size;
};

// The position is the lowest set bit and the size runs up to the highest one, holes included.
// 0x40000100 has bits 8 and 30 set, giving position 8 and size 30 - 8 + 1 = 23. An empty mask
// gives 0 for both.
const mask_case mask_cases[] = {
    {0, 0, 0},           {0xF800, 11, 5},      {0x07E0, 5, 6},       {0x001F, 0, 5},
    {1, 0, 1},           {0x80000000, 31, 1},  {0xFFFFFFFF, 0, 32},  {0xFF000000, 24, 8},
    {0x0101, 0, 9},      {0x80000001, 0, 32},  {0x00FF0000, 16, 8},  {0x40000100, 8, 23},
};

// One output in the given mode, kept, so that the record describes it.
std::vector<uint8_t> description_of(const fake_graphics_mode &mode, UINT64 framebuffer) {
  fake_graphics_setup setup;
  setup.modes = {mode};
  setup.framebuffer_base = framebuffer;
  fake_add_graphics_output(setup);
  const graphics_step step = run_graphics_step();
  EXPECT_EQ(step.configure_status, EFI_SUCCESS);
  // An empty list of graphics calls confirms that the current mode was kept, so the record
  // describes the very mode passed in.
  EXPECT_EQ(fake_graphics_calls().size(), 0u);
  return installed_screen_description();
}

struct record_case {
  const char *name;
  fake_graphics_mode mode;
  UINT64 framebuffer;
  screen_fields fields;
};

// Takes the mode by value and returns the changed copy. It lets a row have scan lines wider than
// the picture: 832 pixels of 4 bytes make 3328 bytes a line, where the visible 800 would make
// 3200.
fake_graphics_mode with_line(fake_graphics_mode mode, UINT32 pixels_per_line) {
  mode.pixels_per_line = pixels_per_line;
  return mode;
}

// Bit-mask rows store the sum of the four mask sizes as depth, not the span that depth_cases
// checks. Red at bit 24 with green and blue below spans 32 bits but sums to 8 + 8 + 8 = 24, so 100
// pixels make 300 bytes a line; overlapping masks sum to 24 + 8 + 8 + 8 = 48. Each inner list
// holds size then position, for red, green, blue and reserved. Where 16 bits overflow, 80000 line
// bytes are stored as 80000 - 65536 = 14464.
const record_case record_cases[] = {
    {"rgb", rgb_mode(1024, 768), 0x80000000, {1024, 768, 32, 0x80000000, 4096, {8, 0, 8, 8, 8, 16, 8, 24}}},
    {"bgr with a wider scan line", with_line(bgr_mode(800, 600), 832), 0x10000000,
     {800, 600, 32, 0x10000000, 3328, {8, 16, 8, 8, 8, 0, 8, 24}}},
    {"a negative format, described as bgr", {640, 480, -5}, 0x10000000,
     {640, 480, 32, 0x10000000, 2560, {8, 16, 8, 8, 8, 0, 8, 24}}},
    {"565 bit mask", with_line(mask_mode(320, 200, masks_565), 336), 0x20000000,
     {320, 200, 16, 0x20000000, 672, {5, 11, 6, 5, 5, 0, 0, 0}}},
    {"888 bit mask spanning 32 bits", mask_mode(100, 50, masks_888_high), 0x20000000,
     {100, 50, 24, 0x20000000, 300, {8, 24, 8, 8, 8, 0, 0, 0}}},
    {"bit mask with a reserved field and holes", mask_mode(10, 10, {0x00F0F000, 0x00000F00, 0x000000F0, 0xF0000000}),
     0x20000000, {10, 10, 24, 0x20000000, 30, {12, 12, 4, 8, 4, 4, 4, 28}}},
    {"overlapping masks summed past 32 bits", mask_mode(10, 10, {0x00FFFFFF, 0x0000FF00, 0x000000FF, 0xFF000000}),
     0x20000000, {10, 10, 48, 0x20000000, 60, {24, 0, 8, 8, 8, 0, 8, 24}}},
    {"all masks zero", mask_mode(16, 16, {0, 0, 0, 0}), 0x20000000, {16, 16, 0, 0x20000000, 0, {0, 0, 0, 0, 0, 0, 0, 0}}},
    {"framebuffer above 4 GiB", rgb_mode(1280, 1024), 0x812345000ull,
     {1280, 1024, 32, 0x812345000ull, 5120, {8, 0, 8, 8, 8, 16, 8, 24}}},
    {"framebuffer just below 4 GiB", rgb_mode(8, 8), 0xFFFFF000ull, {8, 8, 32, 0xFFFFF000ull, 32, {8, 0, 8, 8, 8, 16, 8, 24}}},
    {"framebuffer at 4 GiB", rgb_mode(8, 8), 0x100000000ull, {8, 8, 32, 0x100000000ull, 32, {8, 0, 8, 8, 8, 16, 8, 24}}},
    // 16-bit fields keep the low bits; the byte count multiplies what is stored.
    {"line bytes past 16 bits", with_line(rgb_mode(20000, 3), 20000), 0x10000000,
     {20000, 3, 32, 0x10000000, static_cast<uint16_t>(80000), {8, 0, 8, 8, 8, 16, 8, 24}}},
    {"resolution past 16 bits", rgb_mode(70000, 65537), 0x10000000,
     {static_cast<uint16_t>(70000), 1, 32, 0x10000000, static_cast<uint16_t>(280000), {8, 0, 8, 8, 8, 16, 8, 24}}},
    {"bit-mask line bytes past 16 bits", with_line(mask_mode(40000, 2, masks_565), 40000), 0x10000000,
     {40000, 2, 16, 0x10000000, static_cast<uint16_t>(80000), {5, 11, 6, 5, 5, 0, 0, 0}}},
};

class ScreenDescription : public GraphicsTest {};

} // namespace

TEST_F(ScreenDescription, DepthOfEachFormat) {
  for (const depth_case &c : depth_cases) {
    // The format goes in ahead of std::hex, so -1 shows as a plain number and only the masks as
    // hexadecimal.
    SCOPED_TRACE(testing::Message() << "format " << c.format << " masks " << std::hex << c.masks.RedMask << ' '
                                    << c.masks.GreenMask << ' ' << c.masks.BlueMask << ' ' << c.masks.ReservedMask);
    EXPECT_EQ(pixel_depth_of_format(c.format, c.masks.RedMask, c.masks.GreenMask, c.masks.BlueMask,
                                    c.masks.ReservedMask),
              c.depth);
  }
}

TEST_F(ScreenDescription, PositionAndSizeOfEachMask) {
  for (const mask_case &c : mask_cases) {
    SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << c.mask);
    // Both start at 0xAA so that the zeros expected for an empty mask must really be written, not
    // merely left in place.
    UINT8 position = 0xAA;
    UINT8 size = 0xAA;
    mask_to_position_and_size(c.mask, &position, &size);
    EXPECT_EQ(position, c.position);
    EXPECT_EQ(size, c.size);
  }
}

TEST_F(ScreenDescription, InstalledZeroedInRuntimeMemory) {
  screen_description *record = install_screen_description_table();
  ASSERT_NE(record, nullptr);
  // The record is zeroed at installation, so the table never shows leftover pool contents before
  // the mode is filled in.
  EXPECT_EQ(installed_screen_description(), std::vector<uint8_t>(64, 0));
  const std::vector<fake_pool_block> live = fake_live_pool_blocks();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].address, reinterpret_cast<uintptr_t>(record));
  EXPECT_EQ(live[0].size, 64u);
  EXPECT_EQ(live[0].type, static_cast<EFI_MEMORY_TYPE>(EfiRuntimeServicesData));
  // The table entry points at the returned record itself, so fields written through that pointer
  // later are what a reader of the table sees.
  EXPECT_EQ(fake_firmware().system_table->ConfigurationTable[0].VendorTable, record);
  EXPECT_EQ(fake_console_text(), "");
}

TEST_F(ScreenDescription, RemovedAndFreed) {
  screen_description *record = install_screen_description_table();
  ASSERT_NE(record, nullptr);
  remove_screen_description_table(record);
  // An empty vector means that no table was found, unlike the 64 zero bytes of a record that is
  // installed but not yet filled.
  EXPECT_EQ(installed_screen_description(), std::vector<uint8_t>{});
  EXPECT_EQ(fake_firmware().system_table->NumberOfTableEntries, 0u);
  EXPECT_TRUE(fake_live_pool_blocks().empty());
}

// A null record is accepted and ends the removal before any firmware call, so a caller whose
// installation failed needs no check of its own.
TEST_F(ScreenDescription, RemovingNothingCallsNothing) {
  remove_screen_description_table(nullptr);
  EXPECT_TRUE(fake_firmware().calls.empty());
}

TEST_F(ScreenDescription, FreedEvenWhenTheUninstallFails) {
  screen_description *record = install_screen_description_table();
  ASSERT_NE(record, nullptr);
  // Armed after the installation on purpose: set any earlier, it would hit the install call and
  // there would be no record to remove.
  fake_fail_call(fake_service::InstallConfigurationTable, 1, EFI_NOT_FOUND);
  remove_screen_description_table(record);
  EXPECT_TRUE(fake_live_pool_blocks().empty());
  const std::vector<fake_call> installs = fake_calls_of(fake_service::InstallConfigurationTable);
  ASSERT_EQ(installs.size(), 2u);
  EXPECT_EQ(installs[1].arguments[0], 0u); // the removal: a null table
}

TEST_F(ScreenDescription, FailedAllocationLeavesNothing) {
  fake_fail_call(fake_service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(install_screen_description_table(), nullptr);
  // Without memory for the record the installation stops at once, so no table entry can point at
  // nothing.
  EXPECT_EQ(fake_count_calls(fake_service::InstallConfigurationTable), 0u);
  EXPECT_TRUE(fake_live_pool_blocks().empty());
  EXPECT_EQ(fake_console_text(), "");
}

TEST_F(ScreenDescription, FailedInstallationFreesTheRecord) {
  fake_fail_call(fake_service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(install_screen_description_table(), nullptr);
  EXPECT_TRUE(fake_live_pool_blocks().empty());
  // The failed installation must give the block back itself, exactly once, because the caller gets
  // only a null pointer and could not free it.
  EXPECT_EQ(fake_count_calls(fake_service::FreePool), 1u);
  EXPECT_EQ(installed_screen_description(), std::vector<uint8_t>{});
  EXPECT_EQ(fake_console_text(), "");
}

TEST_F(ScreenDescription, BytesForEachKindOfMode) {
  for (const record_case &c : record_cases) {
    SCOPED_TRACE(c.name);
    // Both fakes start afresh for each row, so that only the row's own output and table exist when
    // the bytes are read back.
    fake_firmware_reset();
    fake_graphics_reset();
    // Comparing whole vectors checks the length and the bytes between the fields as well as the
    // fields.
    EXPECT_EQ(description_of(c.mode, c.framebuffer), screen_description_bytes(c.fields));
  }
}

// The record is filled only once the graphics output is known; the handle
// buffer and every mode query are given back, the record alone stays.
TEST_F(ScreenDescription, OnlyTheRecordStaysAllocated) {
  fake_graphics_setup setup;
  // Two modes give the step more than one to ask about, so there is query memory that could be
  // left behind.
  setup.modes = {rgb_mode(640, 480), rgb_mode(800, 600)};
  fake_add_graphics_output(setup);
  graphics_request = {request_auto, 0, 0, -1, 0};
  const graphics_step step = run_graphics_step();
  ASSERT_EQ(step.configure_status, EFI_SUCCESS);
  const std::vector<fake_pool_block> live = fake_live_pool_blocks();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].address, reinterpret_cast<uintptr_t>(step.record));
  const std::vector<fake_call> pools = fake_calls_of(fake_service::AllocatePool);
  // Guards the index below. It is a lower bound because the mode queries may allocate from the
  // pool too.
  ASSERT_GE(pools.size(), 2u);
  EXPECT_EQ(pools[1].arguments[0], static_cast<uint64_t>(EfiLoaderData)); // the handle buffer
  // One output was added, so the buffer has room for exactly one handle.
  EXPECT_EQ(pools[1].arguments[1], sizeof(EFI_HANDLE));
}
