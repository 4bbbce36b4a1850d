// The initial RAM disk from the Load File 2 provider on the initrd vendor
// media path, into pages below a limit.
#include "stub/globals.h"
#include "stub/initrd.h"
#include "stub/memory.h"
#include "tests/stub/fake_files.h"
#include "tests/stub/stub_test.h"

#include <cstring>

namespace {

// The fake files keep their own call log and providers apart from the fake firmware, so both are
// reset; tests that loop over cases repeat the pair themselves.
class Initrd : public StubTest {
protected:
  void SetUp() override {
    StubTest::SetUp();
    fake_files_reset();
  }
};

// Preset in both outputs. Being nonzero, it tells "nothing was stored" apart from the zeros that
// stand for "no initrd".
constexpr uint32_t untouched = 0xAAAAAAAAu;
constexpr uint32_t no_limit = 0xFFFFFFFFu;
const char loaded_line[] = "EFI stub: Loaded initrd from KELVO_EFI_INITRD_MEDIA_GUID device path\r\n";

struct initrd_result {
  EFI_STATUS status;
  uint32_t address;
  uint32_t size;
};

// Runs the loader once with a fresh loaded image and preset outputs. The limit under test goes in
// as the last argument, while the one before it stays at no_limit and so does not lower the
// result.
initrd_result load_initrd(uint32_t max_address = no_limit) {
  const fake_loaded_image image = fake_install_loaded_image(u"initrd=initrd");
  initrd_result result = {0, untouched, untouched};
  result.status = load_initrd_from_media_path(image.protocol, &result.address, &result.size, no_limit, max_address);
  return result;
}

// The factor 13 is odd, so the bytes run through 256 different values before repeating. Different
// seeds make the contents of two providers distinguishable.
std::vector<uint8_t> pattern(uint32_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (uint32_t i = 0; i < size; ++i)
    bytes[i] = static_cast<uint8_t>(i * 13 + seed);
  return bytes;
}

// Reads process memory directly at the reported address, so the load must have succeeded and its
// pages must still be live; hence the ASSERT on the status before each use.
std::vector<uint8_t> bytes_at(uint32_t address, uint32_t size) {
  const uint8_t *start = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address));
  return std::vector<uint8_t>(start, start + size);
}

// No initrd counts as success: both outputs are overwritten with zero, no page stays allocated and
// no line is printed. Checking for 0 rather than the preset value proves that the loader did store
// them.
void expect_no_initrd(const initrd_result &result) {
  EXPECT_EQ(result.status, EFI_SUCCESS);
  EXPECT_EQ(result.address, 0u);
  EXPECT_EQ(result.size, 0u);
  EXPECT_EQ(fake_live_page_total(), 0u);
  EXPECT_EQ(fake_console_text(), "");
}

// The failure counterpart of expect_no_initrd: the status is an error, the outputs still hold
// their preset value, and pages taken on the way have been returned.
void expect_untouched(const initrd_result &result, EFI_STATUS status) {
  EXPECT_EQ(result.status, status);
  EXPECT_EQ(result.address, untouched);
  EXPECT_EQ(result.size, untouched);
  EXPECT_EQ(fake_live_page_total(), 0u);
  EXPECT_EQ(fake_console_text(), "");
}

} // namespace

TEST_F(Initrd, TheProvidersBytesLandInWholePagesWithTheReportedLength) {
  // 5000 bytes do not fill whole pages: they need two, 8192 bytes, while the reported size must
  // stay 5000 and not be rounded up.
  const std::vector<uint8_t> bytes = pattern(5000, 3);
  fake_install_initrd_provider(bytes);
  const initrd_result result = load_initrd();
  ASSERT_EQ(result.status, EFI_SUCCESS);
  EXPECT_EQ(result.size, 5000u);
  EXPECT_EQ(bytes_at(result.address, result.size), bytes);
  ASSERT_EQ(fake_firmware().live_pages.size(), 1u);
  EXPECT_EQ(fake_firmware().live_pages[0].address, result.address);
  EXPECT_EQ(fake_firmware().live_pages[0].pages, 2u);
  EXPECT_EQ(fake_firmware().live_pages[0].type, EfiLoaderData);
  EXPECT_EQ(fake_console_text(), loaded_line);

  // The length query, then the load, both on the path left after the vendor
  // node (its end) and without boot policy.
  const std::vector<fake_file_call> calls = fake_file_calls_of(fake_file_member::LoadFile);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].asked, 0u);
  EXPECT_EQ(calls[0].address, 0u);
  EXPECT_EQ(calls[1].asked, 5000u);
  EXPECT_EQ(calls[1].address, result.address);
  for (const fake_file_call &call : calls) {
    // 0x7FFF is the end node's type 0x7F and subtype 0xFF, which shows that the provider received
    // the remaining path and not the full one.
    EXPECT_EQ(call.path_node, 0x7FFFu);
    EXPECT_FALSE(call.boot_policy);
  }
  const std::vector<fake_call> locate = fake_calls_of(fake_service::LocateDevicePath);
  ASSERT_EQ(locate.size(), 1u);
  EXPECT_EQ(locate[0].arguments[0], fake_load_file2_guid.Data1);
}

TEST_F(Initrd, TheLoadedLineIsInformationAndQuietHidesIt) {
  fake_install_initrd_provider(pattern(10, 1));
  log_level = 4;
  const initrd_result result = load_initrd();
  EXPECT_EQ(result.status, EFI_SUCCESS);
  EXPECT_EQ(result.size, 10u);
  EXPECT_EQ(fake_console_text(), "");
}

TEST_F(Initrd, TheBlockLiesWhollyAtOrBelowTheLimit) {
  struct limit_case {
    uint32_t max_address;
    uint64_t limit_asked;
  };
  // The expected limit is the last byte of the last whole page at or below max_address: add one,
  // round down to 4096, subtract one. 0x57FFFFFE gives 0x57FFFFFF, then 0x57FFF000, then
  // 0x57FFEFFF. For no_limit the sum is 0x100000000, which no longer fits 32 bits.
  const limit_case cases[] = {{0xA0000000, 0x9FFFFFFF}, {0x58000000, 0x57FFFFFF}, {0x57FFFFFF, 0x57FFFFFF},
                              {0x57FFFFFE, 0x57FFEFFF}, {no_limit, 0xFFFFFFFF}};
  for (const limit_case &c : cases) {
    SCOPED_TRACE(c.max_address);
    fake_firmware_reset();
    fake_files_reset();
    fake_install_initrd_provider(pattern(5000, 7));
    const initrd_result result = load_initrd(c.max_address);
    ASSERT_EQ(result.status, EFI_SUCCESS);
    const std::vector<fake_call> allocations = fake_calls_of(fake_service::AllocatePages);
    ASSERT_EQ(allocations.size(), 1u);
    EXPECT_EQ(allocations[0].arguments[0], AllocateMaxAddress);
    EXPECT_EQ(allocations[0].arguments[2], 2u);
    EXPECT_EQ(allocations[0].arguments[3], c.limit_asked);
    // Compares the last byte of the two pages, not the first, and in 64 bits so that a block near
    // 4 GiB cannot wrap round and pass.
    EXPECT_LE(static_cast<uint64_t>(result.address) + 2 * 4096 - 1, c.limit_asked);
  }
}

TEST_F(Initrd, WithoutAProviderOnTheVendorPathThereIsNoInitrdAndNoLine) {
  // None at all; one on another vendor node; Load File 2 without a path.
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    fake_firmware_reset();
    fake_files_reset();
    if (variant == 1)
      fake_install_initrd_provider(pattern(100, 1), fake_device_path({{4, 3, std::vector<uint8_t>(16, 0x55)}}));
    if (variant == 2) {
      // Static because the firmware is handed a pointer to it, and the load that might follow that
      // pointer runs after this block has ended.
      static fake_load_file2 stray = {};
      fake_install_protocol(nullptr, fake_load_file2_guid, &stray.protocol);
    }
    expect_no_initrd(load_initrd());
    // The stray provider must not even be asked for its length, and no pages may be taken before a
    // provider is found.
    EXPECT_TRUE(fake_files().calls.empty());
    EXPECT_EQ(fake_count_calls(fake_service::AllocatePages), 0u);
  }
}

TEST_F(Initrd, TheProviderOnTheVendorPathIsTheOneAsked) {
  // Installed first, so a loader that took the first Load File 2 handle would return these 100
  // bytes instead of the 300 below, which also use another seed.
  fake_load_file2 *other =
      fake_install_initrd_provider(pattern(100, 1), fake_device_path({{4, 3, std::vector<uint8_t>(16, 0x55)}}));
  (void)other;
  const std::vector<uint8_t> bytes = pattern(300, 9);
  fake_install_initrd_provider(bytes);
  const initrd_result result = load_initrd();
  ASSERT_EQ(result.status, EFI_SUCCESS);
  EXPECT_EQ(bytes_at(result.address, result.size), bytes);
}

TEST_F(Initrd, NullOutputsAreRefusedBeforeAnyCall) {
  fake_install_initrd_provider(pattern(100, 1));
  const fake_loaded_image image = fake_install_loaded_image(u"");
  // Shared by both calls as the output that is not null, so one check afterwards shows that
  // neither call wrote to it before refusing.
  uint32_t value = untouched;
  EXPECT_EQ(load_initrd_from_media_path(image.protocol, nullptr, &value, no_limit, no_limit), EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_initrd_from_media_path(image.protocol, &value, nullptr, no_limit, no_limit), EFI_INVALID_PARAMETER);
  EXPECT_EQ(value, untouched);
  EXPECT_TRUE(fake_firmware().calls.empty());
  EXPECT_TRUE(fake_files().calls.empty());
}

TEST_F(Initrd, TheLengthQueryMustAnswerBufferTooSmall) {
  // EFI_SUCCESS is among the bad answers: a query with no buffer that claims success has given no
  // usable length. Each of these becomes EFI_LOAD_ERROR, and the provider's own status is not
  // passed on.
  const EFI_STATUS answers[] = {EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_NOT_FOUND, EFI_DEVICE_ERROR};
  for (EFI_STATUS answer : answers) {
    SCOPED_TRACE(answer);
    fake_firmware_reset();
    fake_files_reset();
    fake_load_file2 *provider = fake_install_initrd_provider(pattern(100, 1));
    provider->query_status = answer;
    expect_untouched(load_initrd(), EFI_LOAD_ERROR);
    EXPECT_EQ(fake_count_calls(fake_service::AllocatePages), 0u);
    EXPECT_EQ(fake_file_calls_of(fake_file_member::LoadFile).size(), 1u);
  }
}

TEST_F(Initrd, FirmwareFailuresEitherMeanNoInitrdOrAreReturned) {
  struct firmware_case {
    fake_service service;
    EFI_STATUS injected;
    bool no_initrd; // else the status comes back with the outputs untouched
    size_t load_file_calls;
  };
  // EFI_NOT_FOUND from any of the three services means no initrd, and another error comes back
  // unchanged. The last column follows from the order of calls: the provider is found first, then
  // asked for the length, then pages are allocated, so a failed allocation has one LoadFile call
  // before it.
  const firmware_case cases[] = {
      {fake_service::LocateDevicePath, EFI_NOT_FOUND, true, 0},
      {fake_service::LocateDevicePath, EFI_INVALID_PARAMETER, false, 0},
      {fake_service::HandleProtocol, EFI_NOT_FOUND, true, 0},
      {fake_service::HandleProtocol, EFI_UNSUPPORTED, false, 0},
      {fake_service::AllocatePages, EFI_NOT_FOUND, true, 1},
      {fake_service::AllocatePages, EFI_OUT_OF_RESOURCES, false, 1},
  };
  for (const firmware_case &c : cases) {
    SCOPED_TRACE(std::string(fake_service_name(c.service)) + " " + std::to_string(c.injected));
    fake_firmware_reset();
    fake_files_reset();
    fake_install_initrd_provider(pattern(5000, 1));
    fake_fail_call(c.service, 1, c.injected);
    const initrd_result result = load_initrd();
    if (c.no_initrd)
      expect_no_initrd(result);
    else
      expect_untouched(result, c.injected);
    EXPECT_EQ(fake_file_calls_of(fake_file_member::LoadFile).size(), c.load_file_calls);
    // Nothing is retried.
    EXPECT_EQ(fake_count_calls(c.service), 1u);
  }
}

TEST_F(Initrd, AFailingLoadGivesThePagesBack) {
  // EFI_BUFFER_TOO_SMALL is the expected answer to the length query but a failure here, since by
  // now the provider has been given a buffer.
  const EFI_STATUS failures[] = {EFI_DEVICE_ERROR, EFI_BUFFER_TOO_SMALL, EFI_ABORTED};
  for (EFI_STATUS failure : failures) {
    SCOPED_TRACE(failure);
    fake_firmware_reset();
    fake_files_reset();
    fake_install_initrd_provider(pattern(5000, 1));
    // The first LoadFile call is the length query, so the second is the one that fills the pages.
    fake_fail_file_call(fake_file_member::LoadFile, 2, failure);
    expect_untouched(load_initrd(), EFI_LOAD_ERROR);
    const std::vector<fake_call> allocations = fake_calls_of(fake_service::AllocatePages);
    const std::vector<fake_call> frees = fake_calls_of(fake_service::FreePages);
    ASSERT_EQ(allocations.size(), 1u);
    ASSERT_EQ(frees.size(), 1u);
    // The release must name the address the allocation returned and both of its pages; a release
    // of one page would leave the other held.
    EXPECT_EQ(frees[0].arguments[0], allocations[0].result);
    EXPECT_EQ(frees[0].arguments[1], 2u);
  }
}

// The kernel is told the length the second call reports: past the pages it
// is a failed load; short of them, the pages it does not cover go back, so
// that a release by that length gives back everything; nothing loaded is
// no initrd.
TEST_F(Initrd, TheSecondCallsLengthDecidesWhatIsKept) {
  struct length_case {
    UINTN reported; // by the second call, after a query of 5000
    bool accepted;
    uint32_t pages_kept;
  };
  // The bound is the two allocated pages, not the 5000 bytes first queried: 8192 is accepted and
  // 8193 is not. Pages kept are the length rounded up to pages, so 4097 keeps two, 4096 keeps one
  // and 0 keeps none.
  const length_case cases[] = {{5000, true, 2}, {4097, true, 2}, {4096, true, 1}, {4000, true, 1},
                               {1, true, 1},    {0, true, 0},    {8192, true, 2}, {8193, false, 0},
                               {0x10000, false, 0}, {0xFFFFFFFF, false, 0}};
  for (const length_case &c : cases) {
    SCOPED_TRACE(c.reported);
    fake_firmware_reset();
    fake_files_reset();
    fake_load_file2 *provider = fake_install_initrd_provider(pattern(5000, 1));
    provider->loaded_size_given = true;
    provider->loaded_size = c.reported;
    const initrd_result result = load_initrd();
    if (!c.accepted) {
      expect_untouched(result, EFI_LOAD_ERROR);
      // One release for the whole block, as a rejected length leaves no part of it worth keeping.
      EXPECT_EQ(fake_count_calls(fake_service::FreePages), 1u);
      continue;
    }
    ASSERT_EQ(result.status, EFI_SUCCESS);
    EXPECT_EQ(fake_live_page_total(), c.pages_kept);
    if (c.reported == 0) {
      // The pages were allocated and the provider reported success, yet the outcome must match
      // that of having no provider, down to the missing console line.
      expect_no_initrd(result);
      continue;
    }
    EXPECT_EQ(result.size, c.reported);
    EXPECT_EQ(fake_console_text(), loaded_line);
    release_page_span(result.size, result.address);
    EXPECT_EQ(fake_live_page_total(), 0u) << "a release by the reported length gives back every page";
  }
}

TEST_F(Initrd, AnyFailingCallLeavesNothingHeld) {
  fake_install_initrd_provider(pattern(5000, 1));
  ASSERT_EQ(load_initrd().status, EFI_SUCCESS);
  // Counted in a clean run because the number of OutputString calls behind the one line is the
  // console code's affair; the sweep's total below is built on it.
  const size_t output_calls = fake_count_calls(fake_service::OutputString);
  ASSERT_GT(output_calls, 0u);

  const uint32_t firmware_runs = fake_failure_sweep(
      EFI_DEVICE_ERROR,
      [] {
        fake_firmware_reset();
        fake_files_reset();
        fake_install_initrd_provider(pattern(5000, 1));
      },
      [](uint32_t nth) {
        SCOPED_TRACE(nth);
        const initrd_result result = load_initrd();
        const fake_call *failed = fake_injected_call();
        if (failed == nullptr || failed->service == fake_service::OutputString) {
          // The sweep's last run, past every call, or one that lost only
          // (part of) the closing line.
          EXPECT_EQ(result.status, EFI_SUCCESS);
          EXPECT_EQ(result.size, 5000u);
          EXPECT_EQ(fake_live_page_total(), 2u);
        } else {
          // EFI_DEVICE_ERROR is not the EFI_NOT_FOUND that means no initrd, so a failure at any
          // step before the line has to come back as it is.
          expect_untouched(result, EFI_DEVICE_ERROR);
        }
      });
  // LocateDevicePath, HandleProtocol, AllocatePages and the line's output.
  EXPECT_EQ(firmware_runs, 3u + output_calls);

  // File calls are numbered apart from firmware calls, so they get their own loop: 1 is the length
  // query, 2 the load. Nothing makes a third, so that run injects no failure and succeeds, which
  // proves there are just two.
  for (uint32_t nth = 1; nth <= 3; ++nth) {
    SCOPED_TRACE(nth);
    fake_firmware_reset();
    fake_files_reset();
    fake_install_initrd_provider(pattern(5000, 1));
    fake_fail_file_call(fake_file_member::any, nth, EFI_DEVICE_ERROR);
    const initrd_result result = load_initrd();
    EXPECT_EQ(fake_files().injected_failures, nth <= 2 ? 1u : 0u);
    if (nth <= 2)
      expect_untouched(result, EFI_LOAD_ERROR);
    else
      EXPECT_EQ(result.status, EFI_SUCCESS);
  }
}
