// Files named after "dtb=" in the raw load options, loaded from the image's
// own volume back to back into one block of pages.
#include "stub/file_loading.h"
#include "stub/globals.h"
#include "tests/stub/fake_files.h"
#include "tests/stub/stub_test.h"

#include <cstring>

using namespace std::string_literals;

namespace {

// The file fake is reset after the base fixture is set up, and the leak check runs before the base
// is torn down, while the fakes still hold the test's state. It runs once per test, so the failure
// sweeps below count open files themselves after every run.
class FileLoading : public StubTest {
protected:
  void SetUp() override {
    StubTest::SetUp();
    fake_files_reset();
  }
  void TearDown() override {
    EXPECT_EQ(fake_open_file_count(), 0u) << "a file or the root left open";
    StubTest::TearDown();
  }
};

// Put into both outputs before a load, so that an output left unwritten shows. It is not a
// multiple of 4096 and can't be taken for the address of a block.
constexpr uint32_t untouched = 0xAAAAAAAAu;
// Passed as both limits it leaves one attempt per allocation, as there is no higher limit to fall
// back on.
constexpr uint32_t no_limit = 0xFFFFFFFFu;
// Four units without a terminator. The loader takes the size in bytes, so sizeof gives the 8 that
// some tests write out.
const CHAR16 dtb_option[] = {u'd', u't', u'b', u'='};

struct load_result {
  EFI_STATUS status;
  uint32_t address;
  uint32_t size;
};

// Installs the volume and a loaded image with these options on it, then
// loads the "dtb=" files.
load_result load_from(const std::vector<fake_file> &files, const std::u16string &options,
                      uint32_t soft_limit = no_limit, uint32_t hard_limit = no_limit) {
  // The image is placed on the volume's own device, where the loader looks for the file system.
  // Arm injected failures after the resets and before this helper runs.
  const EFI_HANDLE device = fake_install_volume(files);
  const fake_loaded_image image = fake_install_loaded_image(options, device);
  load_result result = {0, untouched, untouched};
  result.status = load_files_from_option(image.protocol, dtb_option, sizeof dtb_option, soft_limit, hard_limit,
                                         &result.address, &result.size);
  return result;
}

// Reads the address directly, which works because the fake's pages are real memory below 4 GiB.
// Call it only for a successful load.
std::vector<uint8_t> bytes_at(uint32_t address, uint32_t size) {
  const uint8_t *start = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address));
  return std::vector<uint8_t>(start, start + size);
}

// The contents expected in the block: list order with no padding, so files of 3000 and 2000 bytes
// give 5000.
std::vector<uint8_t> joined(const std::vector<fake_file> &files) {
  std::vector<uint8_t> bytes;
  for (const fake_file &file : files)
    bytes.insert(bytes.end(), file.bytes.begin(), file.bytes.end());
  return bytes;
}

// Names as they reached Open, after the loader's changes to separators, and including opens that
// failed.
std::vector<std::u16string> opened_names() {
  std::vector<std::u16string> names;
  for (const fake_file_call &call : fake_file_calls_of(fake_file_member::Open))
    names.push_back(call.name);
  return names;
}

// Gives address and page count for either service. AllocatePages has the address as its result and
// the count as its third argument, FreePages has them as its first two; with one shape, frees can
// be compared directly with allocations. A refused allocation shows address 0.
std::vector<std::pair<uint64_t, uint64_t>> page_calls(fake_service service) {
  std::vector<std::pair<uint64_t, uint64_t>> result;
  for (const fake_call &call : fake_calls_of(service))
    result.emplace_back(service == fake_service::AllocatePages ? call.result : call.arguments[0],
                        service == fake_service::AllocatePages ? call.arguments[2] : call.arguments[1]);
  return result;
}

// Checks a successful load: the bytes, and the block as the only pages held.
void expect_loaded(const load_result &result, const std::vector<uint8_t> &bytes) {
  // An ASSERT in a helper leaves only the helper; the calling test goes on.
  ASSERT_EQ(result.status, EFI_SUCCESS);
  ASSERT_EQ(result.size, bytes.size());
  // With no bytes in all, success means address 0 and no pages, not an empty block.
  if (bytes.empty()) {
    EXPECT_EQ(result.address, 0u);
    EXPECT_EQ(fake_live_page_total(), 0u);
    return;
  }
  EXPECT_EQ(bytes_at(result.address, result.size), bytes);
  ASSERT_EQ(fake_firmware().live_pages.size(), 1u);
  EXPECT_EQ(fake_firmware().live_pages[0].address, result.address);
  // Rounds up to whole pages: 5000 bytes need 2, and 4096 need exactly 1.
  EXPECT_EQ(fake_firmware().live_pages[0].pages, (bytes.size() + 4095) / 4096);
  EXPECT_EQ(fake_firmware().live_pages[0].type, EfiLoaderData);
}

// Checks a failed load: the status, nothing written, nothing held.
void expect_failed(const load_result &result, EFI_STATUS status) {
  EXPECT_EQ(result.status, status);
  // Both outputs must still hold the pattern: a failed load may not leave an address or size that
  // a caller could use.
  EXPECT_EQ(result.address, untouched);
  EXPECT_EQ(result.size, untouched);
  EXPECT_EQ(fake_live_page_total(), 0u);
}

} // namespace

TEST_F(FileLoading, OptionsThatNameNoFileLoadNothingAndCallNoFirmware) {
  // The match is case-sensitive and needs the equals sign. An option that ends right after it
  // names no file, unlike one followed by a space or a null unit, which gives an empty name
  // further down.
  const std::u16string cases[] = {u""s, u"quiet"s, u"DTB=a.dtb"s, u"dtb"s, u"dtb="s, u"root=/dev/vda dtb="s,
                                  u"Dtb=a dtB=b"s};
  for (const std::u16string &options : cases) {
    fake_firmware_reset();
    fake_files_reset();
    const load_result result = load_from({text_file(u"a.dtb", "tree")}, options);
    EXPECT_EQ(result.status, EFI_SUCCESS);
    EXPECT_EQ(result.address, 0u);
    EXPECT_EQ(result.size, 0u);
    // The volume holds a.dtb, so a wrong match would load it. No calls at all means that the file
    // system isn't even looked up before a name is found.
    EXPECT_TRUE(fake_firmware().calls.empty());
    EXPECT_TRUE(fake_files().calls.empty());
  }
}

TEST_F(FileLoading, NullOutputsAreRefusedBeforeAnyCall) {
  const fake_loaded_image image = fake_install_loaded_image(u"dtb=a.dtb", fake_install_volume({}));
  uint32_t address = untouched, size = untouched;
  // Each output is null in turn, and the other must stay unwritten. Status alone reports the
  // refusal; nothing is printed.
  EXPECT_EQ(load_files_from_option(image.protocol, dtb_option, 8, no_limit, no_limit, nullptr, &size),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_files_from_option(image.protocol, dtb_option, 8, no_limit, no_limit, &address, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(size, untouched);
  EXPECT_EQ(address, untouched);
  EXPECT_TRUE(fake_firmware().calls.empty());
  EXPECT_TRUE(fake_files().calls.empty());
  EXPECT_EQ(fake_console_text(), "");
}

TEST_F(FileLoading, NamesAreTakenFromTheWholeRawTextAsTheyAreWritten) {
  struct name_case {
    std::u16string options;
    std::vector<std::u16string> names;
  };
  // A match may start inside a word, and a null unit does not end the text. Space, newline and
  // null end a name, while tab and carriage return belong to it. Leading slashes and backslashes
  // are dropped and later slashes become backslashes, but doubled ones stay: "\/\boot//a.dtb"
  // opens "boot\\a.dtb". In "dtb=dtb=c" the second option is part of the first one's name.
  const name_case cases[] = {
      {u"dtb=a.dtb"s, {u"a.dtb"}},
      {u"xdtb=a.dtb"s, {u"a.dtb"}},
      {u"root=/dev/vda\0dtb=a.dtb"s, {u"a.dtb"}},
      {u"quiet\ndtb=a.dtb"s, {u"a.dtb"}},
      {u"dtb=/boot/a.dtb"s, {u"boot\\a.dtb"}},
      {u"dtb=\\/\\boot//a.dtb"s, {u"boot\\\\a.dtb"}},
      {u"dtb=boot\\\\a.dtb"s, {u"boot\\\\a.dtb"}},
      {u"dtb=a.dtb dtb=b.dtb"s, {u"a.dtb", u"b.dtb"}},
      {u"dtb=a.dtb\0dtb=b.dtb\ndtb=c"s, {u"a.dtb", u"b.dtb", u"c"}},
      {u"dtb=a\tb dtb=a\rb"s, {u"a\tb", u"a\rb"}},
      {u"dtb= dtb=c"s, {u"", u"c"}},
      {u"dtb=\0"s, {u""}},
      {u"dtb=/"s, {u""}},
      {u"dtb=dtb=c"s, {u"dtb=c"}},
      {u"dtb=c dtb="s, {u"c"}},
  };
  for (const name_case &c : cases) {
    SCOPED_TRACE(std::string(c.options.begin(), c.options.end()));
    fake_firmware_reset();
    fake_files_reset();
    std::vector<fake_file> files;
    // Sizes of 100, 101 and so on, so that files loaded in the wrong order or twice change the
    // joined bytes or the total.
    for (const std::u16string &name : c.names)
      files.push_back(pattern_file(name, 100 + static_cast<uint32_t>(files.size()), static_cast<uint8_t>(name.size())));
    const load_result result = load_from(files, c.options);
    EXPECT_EQ(opened_names(), c.names);
    for (const fake_file_call &open : fake_file_calls_of(fake_file_member::Open)) {
      EXPECT_EQ(open.asked, EFI_FILE_MODE_READ);
      EXPECT_EQ(open.reported, 0u);
    }
    expect_loaded(result, joined(files));
    // However many names there are, the file system is looked up and the volume opened once.
    EXPECT_EQ(fake_count_calls(fake_service::HandleProtocol), 1u);
    EXPECT_EQ(fake_file_calls_of(fake_file_member::OpenVolume).size(), 1u);
  }
}

TEST_F(FileLoading, ANameStopsAfter255UnitsAndTheRestIsScannedAgain) {
  const std::u16string n255(255, u'n');
  struct long_case {
    std::u16string options;
    std::vector<std::u16string> names;
  };
  // A name takes at most 255 units and scanning resumes at the very next one. After 255 n's,
  // "dtb=c" is found at once, while in "nnnn/x dtb=c" the surplus matches nothing and is passed
  // over until the option.
  const long_case cases[] = {
      {u"dtb=" + n255, {n255}},
      {u"dtb=" + std::u16string(254, u'n') + u" dtb=c", {std::u16string(254, u'n'), u"c"}},
      {u"dtb=" + n255 + u" dtb=c", {n255, u"c"}},
      // The 256th unit is not consumed: the option name right after is found.
      {u"dtb=" + n255 + u"dtb=c", {n255, u"c"}},
      {u"dtb=" + n255 + u"nnnn/x dtb=c", {n255, u"c"}},
      // Leading separators do not count against the 255.
      {u"dtb=//" + n255 + u"dtb=c", {n255, u"c"}},
  };
  for (const long_case &c : cases) {
    SCOPED_TRACE(c.options.size());
    fake_firmware_reset();
    fake_files_reset();
    std::vector<fake_file> files;
    for (const std::u16string &name : c.names)
      files.push_back(pattern_file(name, 700, static_cast<uint8_t>(files.size())));
    const load_result result = load_from(files, c.options);
    EXPECT_EQ(opened_names(), c.names);
    expect_loaded(result, joined(files));
  }
}

TEST_F(FileLoading, TheBlockGrowsOnlyWhenThePageRoundedTotalGrows) {
  struct growth_case {
    std::vector<uint32_t> sizes;
    std::vector<uint64_t> allocated_pages; // in order
  };
  // Files of 3000 and 2000 bytes need 1 page, then 2 for 5000. After 4095 bytes one more still
  // fits the first page, and the next makes 4097 and a second page. Empty files change nothing: 0,
  // 5000, 0 and 3192 add up to 8192, exactly the 2 pages taken for the second file.
  const growth_case cases[] = {
      {{3000, 2000}, {1, 2}},
      {{1000, 2000}, {1}},
      {{4096, 4096, 1}, {1, 2, 3}},
      {{4095, 1, 1}, {1, 2}},
      {{0, 5000, 0, 3192}, {2}},
      {{9000}, {3}},
  };
  for (const growth_case &c : cases) {
    SCOPED_TRACE(c.sizes.size() * 1000 + c.sizes[0]);
    fake_firmware_reset();
    fake_files_reset();
    std::vector<fake_file> files;
    std::u16string options;
    for (uint32_t size : c.sizes) {
      // The name is a single digit counted up from 0, so a case can have at most ten files.
      const std::u16string name = u"f" + std::u16string(1, static_cast<char16_t>(u'0' + files.size()));
      files.push_back(pattern_file(name, size, static_cast<uint8_t>(files.size() * 31)));
      options += u"dtb=" + name + u" ";
    }
    const load_result result = load_from(files, options);
    expect_loaded(result, joined(files));

    const auto allocations = page_calls(fake_service::AllocatePages);
    ASSERT_EQ(allocations.size(), c.allocated_pages.size());
    std::vector<std::pair<uint64_t, uint64_t>> expected_frees;
    for (size_t i = 0; i < allocations.size(); ++i) {
      EXPECT_EQ(allocations[i].second, c.allocated_pages[i]);
      // All but the last block are expected back, in the order they were taken. For 4096, 4096 and
      // 1 those are the blocks of one and two pages, while the one of three stays.
      if (i + 1 < allocations.size())
        expected_frees.push_back(allocations[i]);
    }
    // Each old block is given back whole once its bytes are copied.
    EXPECT_EQ(page_calls(fake_service::FreePages), expected_frees);
    for (const fake_call &call : fake_calls_of(fake_service::AllocatePages)) {
      EXPECT_EQ(call.arguments[0], AllocateMaxAddress);
      EXPECT_EQ(call.arguments[1], EfiLoaderData);
      // With no limit, the highest address asked for is still the last one below 4 GiB, because
      // the result must fit 32 bits.
      EXPECT_EQ(call.arguments[3], 0xFFFFFFFFu);
    }
  }
}

TEST_F(FileLoading, EmptyFilesAloneLoadNothing) {
  const load_result result = load_from({text_file(u"a", ""), text_file(u"b", "")}, u"dtb=a dtb=b");
  EXPECT_EQ(result.status, EFI_SUCCESS);
  EXPECT_EQ(result.address, 0u);
  EXPECT_EQ(result.size, 0u);
  EXPECT_EQ(opened_names(), (std::vector<std::u16string>{u"a", u"b"}));
  // The files are opened to learn their size, but a size of 0 leads to neither an allocation nor a
  // Read.
  EXPECT_EQ(fake_count_calls(fake_service::AllocatePages), 0u);
  EXPECT_TRUE(fake_file_calls_of(fake_file_member::Read).empty());
  EXPECT_EQ(fake_file_calls_of(fake_file_member::Close).size(), 3u); // both files and the root
  EXPECT_EQ(fake_console_text(), "");
}

TEST_F(FileLoading, EachReadAsksForWhatRemainsAtTheNextFreeByte) {
  fake_file first = pattern_file(u"a", 5000, 1);
  first.read_chunk = 1500;
  fake_file second = pattern_file(u"b", 300, 2);
  second.read_chunk = 128;
  const load_result result = load_from({first, second}, u"dtb=a dtb=b");
  expect_loaded(result, joined({first, second}));
  std::vector<std::pair<uint64_t, uint64_t>> reads, expected;
  // Offsets from the final address hold for the first file's reads too, because the block never
  // moves: 5000 and 5300 bytes both take two pages.
  for (const fake_file_call &call : fake_file_calls_of(fake_file_member::Read))
    reads.emplace_back(call.address - result.address, call.asked);
  // The first file gives 1500 bytes at a time, so 5000, 3500, 2000 and 500 remain in turn. The
  // second starts at 5000, right after the first and not at a page boundary.
  expected = {{0, 5000}, {1500, 3500}, {3000, 2000}, {4500, 500},
              {5000, 300}, {5128, 172}, {5256, 44}};
  EXPECT_EQ(reads, expected);
}

TEST_F(FileLoading, TheSoftLimitIsTriedFirstAndTheHardOneOnlyAfterOutOfResources) {
  struct limit_case {
    uint32_t soft;
    uint32_t hard;
    EFI_STATUS first_refusal; // injected into the first attempt; 0: none
    EFI_STATUS second_refusal;
    std::vector<uint64_t> limits_asked;
    EFI_STATUS status;
  };
  // Each address asked for is the last byte of a page: 0x58000000 becomes 0x57FFFFFF, while
  // 0x4FFFFFFF stays. Only EFI_OUT_OF_RESOURCES leads to the hard limit; any other status is
  // returned at once. A soft limit at or above the hard one is cut down to it, and then there is
  // no second attempt, as the last three rows show.
  const limit_case cases[] = {
      // The fake's pages lie at 0x50000000 and up: below 0x4FFFFFFF there are none.
      {0x4FFFFFFF, no_limit, 0, 0, {0x4FFFFFFF, 0xFFFFFFFF}, EFI_SUCCESS},
      {0x58000000, no_limit, 0, 0, {0x57FFFFFF}, EFI_SUCCESS},
      {0x58000000, no_limit, EFI_OUT_OF_RESOURCES, 0, {0x57FFFFFF, 0xFFFFFFFF}, EFI_SUCCESS},
      {0x58000000, no_limit, EFI_NOT_FOUND, 0, {0x57FFFFFF}, EFI_NOT_FOUND},
      {0x58000000, no_limit, EFI_INVALID_PARAMETER, 0, {0x57FFFFFF}, EFI_INVALID_PARAMETER},
      {0x40000000, 0x4FFFFFFF, 0, 0, {0x3FFFFFFF, 0x4FFFFFFF}, EFI_OUT_OF_RESOURCES},
      {0x58000000, no_limit, EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR, {0x57FFFFFF, 0xFFFFFFFF}, EFI_DEVICE_ERROR},
      {no_limit, no_limit, EFI_OUT_OF_RESOURCES, 0, {0xFFFFFFFF}, EFI_OUT_OF_RESOURCES},
      {no_limit, 0x58000000, 0, 0, {0x57FFFFFF}, EFI_SUCCESS},
      {0x59000000, 0x58000000, EFI_OUT_OF_RESOURCES, 0, {0x57FFFFFF}, EFI_OUT_OF_RESOURCES},
  };
  for (const limit_case &c : cases) {
    SCOPED_TRACE(std::to_string(c.soft) + " " + std::to_string(c.hard) + " " + std::to_string(c.first_refusal));
    fake_firmware_reset();
    fake_files_reset();
    // Counts AllocatePages calls: the first is the attempt below the soft limit, the second the
    // one below the hard limit. Zero can stand for no injection because EFI_SUCCESS is 0.
    if (c.first_refusal != 0)
      fake_fail_call(fake_service::AllocatePages, 1, c.first_refusal);
    if (c.second_refusal != 0)
      fake_fail_call(fake_service::AllocatePages, 2, c.second_refusal);
    const fake_file file = pattern_file(u"a.dtb", 6000, 9);
    const load_result result = load_from({file}, u"dtb=a.dtb", c.soft, c.hard);
    std::vector<uint64_t> limits;
    for (const fake_call &call : fake_calls_of(fake_service::AllocatePages))
      limits.push_back(call.arguments[3]);
    EXPECT_EQ(limits, c.limits_asked);
    if (c.status == EFI_SUCCESS) {
      expect_loaded(result, file.bytes);
      // The 6000 bytes take two pages, and the last byte of both, not just the start, must lie
      // within the limit that was granted.
      EXPECT_LE(result.address + 2 * 4096 - 1, c.limits_asked.back());
    } else {
      expect_failed(result, c.status);
      EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Failed to allocate memory for files\r\n");
      EXPECT_TRUE(fake_file_calls_of(fake_file_member::Read).empty());
    }
  }
}

TEST_F(FileLoading, EveryGrowthOfTheBlockAsksBelowTheSoftLimitFirst) {
  const std::vector<fake_file> files = {pattern_file(u"a", 3000, 1), pattern_file(u"b", 3000, 2)};
  const load_result result = load_from(files, u"dtb=a dtb=b", 0x4FFFFFFF, 0x5BFFFFFF);
  expect_loaded(result, joined(files));
  std::vector<std::pair<uint64_t, uint64_t>> asked;
  for (const fake_call &call : fake_calls_of(fake_service::AllocatePages))
    asked.emplace_back(call.arguments[2], call.arguments[3]);
  // The soft limit lies below all of the fake's pages, so it is refused each time. The growth from
  // 3000 to 6000 bytes still asks there first: an earlier refusal isn't remembered.
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {
      {1, 0x4FFFFFFF}, {1, 0x5BFFFFFF}, {2, 0x4FFFFFFF}, {2, 0x5BFFFFFF}};
  EXPECT_EQ(asked, expected);
}

// Each failing step with its line; the second of two files fails, so the
// first file's block is held when it does.
TEST_F(FileLoading, AFailureDiscardsEveryFileAndClosesEverything) {
  struct failure_case {
    const char *what;
    fake_file_member member; // any: a firmware service fails instead
    uint32_t nth;
    fake_service service;
    EFI_STATUS injected;
    const char *line;
    bool second_file_missing;
  };
  // The first row injects nothing: b.dtb is missing from the volume, so the fake's own Open fails.
  // The other rows fail the second call of their kind, which belongs to the second file.
  const failure_case cases[] = {
      {"Open", fake_file_member::any, 0, fake_service::any, EFI_NOT_FOUND,
       "EFI stub: ERROR: Failed to open file: dir\\b.dtb\r\n", true},
      {"Open", fake_file_member::Open, 2, fake_service::any, EFI_ACCESS_DENIED,
       "EFI stub: ERROR: Failed to open file: dir\\b.dtb\r\n", false},
      {"GetInfo", fake_file_member::GetInfo, 2, fake_service::any, EFI_DEVICE_ERROR,
       "EFI stub: ERROR: Failed to get file info\r\n", false},
      {"allocation", fake_file_member::any, 0, fake_service::AllocatePages, EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: Failed to allocate memory for files\r\n", false},
      {"Read", fake_file_member::Read, 2, fake_service::any, EFI_DEVICE_ERROR,
       "EFI stub: ERROR: Failed to read file\r\n", false},
  };
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.what);
    fake_firmware_reset();
    fake_files_reset();
    if (c.member != fake_file_member::any)
      fake_fail_file_call(c.member, c.nth, c.injected);
    // The second allocation is the growth to two pages for 5000 bytes. Both limits are the same
    // here, so a refusal isn't tried again.
    if (c.service != fake_service::any)
      fake_fail_call(c.service, 2, c.injected);
    std::vector<fake_file> files = {pattern_file(u"a.dtb", 3000, 1)};
    if (!c.second_file_missing)
      files.push_back(pattern_file(u"dir\\b.dtb", 2000, 2));
    // The third file isn't on the volume either; an attempt at it would show as a third name in
    // the list of opened files.
    const load_result result = load_from(files, u"dtb=a.dtb dtb=dir/b.dtb dtb=c.dtb");
    expect_failed(result, c.injected);
    EXPECT_EQ(fake_console_text(), c.line);
    // No third file is looked for; the first one's page is given back.
    EXPECT_EQ(opened_names(), (std::vector<std::u16string>{u"a.dtb", u"dir\\b.dtb"}));
    // The block held when the step failed is the one given back last.
    const auto allocations = page_calls(fake_service::AllocatePages);
    ASSERT_FALSE(allocations.empty());
    // A refused growth is listed with address 0, so the first block is still the one held. When
    // Read fails, the growth has already succeeded and the newer block is held. The other rows
    // have a single allocation.
    const auto held = allocations.back().first != 0 ? allocations.back() : allocations.front();
    EXPECT_EQ(page_calls(fake_service::FreePages).back(), held);
    // The failing file is closed before the root.
    const std::vector<fake_file_call> closes = fake_file_calls_of(fake_file_member::Close);
    ASSERT_FALSE(closes.empty());
    // The fake gives the root handle 0.
    EXPECT_EQ(closes.back().handle, 0) << "the root is closed last";
    // A file that never opened has nothing to close, which leaves a.dtb and the root. When
    // GetInfo, the allocation or Read fails, the second file is open and adds a third Close.
    EXPECT_EQ(closes.size(), c.second_file_missing || c.member == fake_file_member::Open ? 2u : 3u);
  }
}

TEST_F(FileLoading, WithoutAFileSystemOrVolumeNothingIsHeld) {
  // No Simple File System on the image's device.
  fake_install_volume({text_file(u"a", "x")});
  // The image sits on a new handle without a file system, though another handle has a volume. The
  // loader must ask the image's own device and fail, not search for one.
  const fake_loaded_image image = fake_install_loaded_image(u"dtb=a", fake_new_handle());
  uint32_t address = untouched, size = untouched;
  EXPECT_EQ(load_files_from_option(image.protocol, dtb_option, 8, no_limit, no_limit, &address, &size),
            EFI_UNSUPPORTED);
  EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Failed to handle fs_proto\r\n");
  EXPECT_TRUE(fake_files().calls.empty());
  EXPECT_EQ(address, untouched);
  EXPECT_EQ(size, untouched);

  fake_firmware_reset();
  fake_files_reset();
  fake_fail_file_call(fake_file_member::OpenVolume, 1, EFI_NOT_READY);
  const load_result result = load_from({text_file(u"a", "x")}, u"dtb=a");
  expect_failed(result, EFI_NOT_READY);
  EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Failed to open volume\r\n");
  // OpenVolume is the only call: it gave no root, so there is none to close.
  EXPECT_EQ(fake_files().calls.size(), 1u);
}

TEST_F(FileLoading, AReadThatMovesNothingOrTooMuchFailsInsteadOfLooping) {
  struct misread_case {
    uint32_t from;  // the Read that first misbehaves
    uint32_t count; // what it reports with success
  };
  // Counts Reads of the second file, which gives 1000 bytes at a time. In the third row 4000 bytes
  // remain after the first Read, so a report of 4001 is one too many. A report of 0 with bytes
  // still missing would make a loop wait forever.
  const misread_case cases[] = {{1, 0}, {3, 0}, {2, 4001}, {1, 0xFFFFFFFF}};
  for (const misread_case &c : cases) {
    SCOPED_TRACE(c.from * 100000 + c.count);
    fake_firmware_reset();
    fake_files_reset();
    fake_file file = pattern_file(u"b", 5000, 3);
    file.read_chunk = 1000;
    file.misread_from = c.from;
    file.misread_count = c.count;
    const load_result result = load_from({pattern_file(u"a", 100, 1), file}, u"dtb=a dtb=b");
    // The fake's Read reported success, so the loader has to supply the error itself.
    expect_failed(result, EFI_DEVICE_ERROR);
    EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Failed to read file\r\n");
    // One Read for the first file plus those up to the misbehaving one: the loader stops there and
    // doesn't try again.
    EXPECT_EQ(fake_file_calls_of(fake_file_member::Read).size(), 1u + c.from);
  }
}

TEST_F(FileLoading, SizesOf4GiBOrMoreInAllAreRefused) {
  struct size_case {
    std::vector<uint64_t> sizes; // GetInfo's FileSize of each file; the last is refused
    size_t allocations;          // before the refusal
  };
  // Sums must be taken in 64 bits and checked before anything is allocated for the file. 0x2000
  // and 0xFFFFE000 make exactly 0x100000000, the smallest total refused; the last row makes
  // 0x100000001 out of three files. The largest 64-bit size is refused even as the only file.
  const size_case cases[] = {
      {{0x100000000ull}, 0},             // its low 32 bits say empty
      {{0x100001000ull}, 0},             // its low 32 bits say one page
      {{0xFFFFFFFFFFFFFFFFull}, 0},
      {{0x2000, 0xFFFFE000ull}, 1},      // together exactly 4 GiB
      {{0x2000, 0xFFFFF000ull}, 1},      // the 32-bit sum would wrap to 0x1000
      {{0x1000, 0x1000, 0xFFFFE001ull}, 2},
  };
  for (const size_case &c : cases) {
    SCOPED_TRACE(c.sizes.back());
    fake_firmware_reset();
    fake_files_reset();
    std::vector<fake_file> files;
    std::u16string options;
    for (uint64_t size : c.sizes) {
      const std::u16string name(1, static_cast<char16_t>(u'a' + files.size()));
      // Small sizes get real contents, since those files are loaded. A large one only claims its
      // size and has no bytes, as it must be refused before any Read.
      fake_file file = pattern_file(name, size < 0x10000 ? static_cast<uint32_t>(size) : 0, 5);
      file.size_given = true;
      file.size = size;
      files.push_back(file);
      options += u"dtb=" + name + u" ";
    }
    const load_result result = load_from(files, options);
    expect_failed(result, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Files too large to load: 4 GiB or more in all\r\n");
    EXPECT_EQ(fake_count_calls(fake_service::AllocatePages), c.allocations);
    // Every file but the refused last one was read, so the check is made file by file and not over
    // all sizes in advance.
    EXPECT_EQ(fake_file_calls_of(fake_file_member::Read).size(), c.sizes.size() - 1);
  }
}

TEST_F(FileLoading, ASumJustBelow4GiBIsNoSizeRefusalButAnAllocationOne) {
  fake_file big = text_file(u"b", "");
  big.size_given = true;
  // 0x2000 and 0xFFFFDFFF add up to 0xFFFFFFFF, the largest total that is not refused for its
  // size.
  big.size = 0xFFFFE000ull - 1;
  const load_result result = load_from({pattern_file(u"a", 0x2000, 1), big}, u"dtb=a dtb=b");
  expect_failed(result, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Failed to allocate memory for files\r\n");
  // Rounding 0xFFFFFFFF up gives 0x100000 pages, a full 4 GiB. In 32 bits, adding 4095 would wrap
  // to 0xFFE and ask for no pages.
  EXPECT_EQ(fake_calls_of(fake_service::AllocatePages).back().arguments[2], 0x100000u);
}

TEST_F(FileLoading, AnyFailingFirmwareCallLeavesNothingHeldAndEveryFileClosed) {
  const std::vector<fake_file> files = {pattern_file(u"a", 3000, 1), pattern_file(u"b", 2000, 2)};
  // Repeats the load with the first, second and each later firmware call failing, until a run in
  // which none was left to fail; that last run isn't counted.
  const uint32_t runs = fake_failure_sweep(
      EFI_DEVICE_ERROR,
      [] {
        fake_firmware_reset();
        fake_files_reset();
      },
      [&](uint32_t nth) {
        SCOPED_TRACE(nth);
        // The soft limit is below the hard one, yet a failed allocation adds no second attempt:
        // EFI_DEVICE_ERROR is not the status that leads to the hard limit.
        const load_result result = load_from(files, u"dtb=a dtb=b", 0x58000000, no_limit);
        const fake_call *failed = fake_injected_call();
        if (failed == nullptr) {
          // The sweep's last run, past every call.
          expect_loaded(result, joined(files));
        } else if (failed->service == fake_service::FreePages) {
          // The old block could not be given back: the load goes on.
          EXPECT_EQ(result.status, EFI_SUCCESS);
          EXPECT_EQ(bytes_at(result.address, result.size), joined(files));
          // The old block of one page stays held beside the new one of two. expect_loaded would
          // not do here, since it allows a single block.
          EXPECT_EQ(fake_live_page_total(), 3u);
        } else {
          expect_failed(result, EFI_DEVICE_ERROR);
          // The rest of the line depends on which step failed, so only the common beginning is
          // checked.
          EXPECT_NE(fake_console_text().find("EFI stub: ERROR: Failed to"), std::string::npos);
        }
        EXPECT_EQ(fake_open_file_count(), 0u);
      });
  // HandleProtocol, two allocations and the release of the first block.
  EXPECT_EQ(runs, 4u);
}

TEST_F(FileLoading, AnyFailingProtocolCallLeavesNothingHeldAndEveryFileClosed) {
  const std::vector<fake_file> files = {pattern_file(u"a", 3000, 1), pattern_file(u"b", 2000, 2)};
  uint32_t runs = 0;
  // No bound is needed: once nth is past the last file call nothing is injected, and the loop
  // ends. That run is the eleventh.
  for (uint32_t nth = 1;; ++nth) {
    SCOPED_TRACE(nth);
    fake_firmware_reset();
    fake_files_reset();
    fake_fail_file_call(fake_file_member::any, nth, EFI_ABORTED);
    const load_result result = load_from(files, u"dtb=a dtb=b");
    if (fake_files().injected_failures == 0)
      break;
    ++runs;
    // nth counts from 1 and the log from 0.
    const fake_file_call &failed = fake_files().calls[nth - 1];
    EXPECT_TRUE(failed.injected);
    if (failed.member == fake_file_member::Close) {
      // A failing Close still closes, and nothing depends on it.
      expect_loaded(result, joined(files));
    } else {
      expect_failed(result, EFI_ABORTED);
      // Only clean-up may follow a failure. OpenVolume leaves nothing to close, a failed Open
      // leaves the root, and GetInfo or Read leaves the file and the root. If the second file's
      // GetInfo fails as call 7, the log ends at 9; its predecessor was closed before it was
      // opened.
      EXPECT_EQ(fake_files().calls.size(), nth + (failed.member == fake_file_member::OpenVolume ? 0u : 1u +
                                                  (failed.member == fake_file_member::Open ? 0u : 1u)));
    }
    EXPECT_EQ(fake_open_file_count(), 0u);
  }
  // OpenVolume; Open, GetInfo, Read and Close of each file; the root's Close.
  EXPECT_EQ(runs, 10u);
}
