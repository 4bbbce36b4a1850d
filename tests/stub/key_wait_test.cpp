// The key wait: a timer beside ConIn's key event, closed on every path.
#include "stub/console.h"
#include "tests/stub/stub_test.h"

namespace {

// Drives read_key_with_timeout against the fake firmware, checking the returned status, the key,
// the fake clock and the recorded calls. Each test first scripts a key press, a missing ConIn or a
// failing call, then makes the wait and reads the outcome from the shared fake_firmware() state. A
// live event count of zero afterwards shows that the timer was closed.
class KeyWait : public StubTest {};

// In microseconds, the unit of the fake clock.
const uint32_t ten_seconds = 10000000;

} // namespace

TEST_F(KeyWait, WithoutConInNoEventIsMade) {
  fake_remove_con_in();
  EFI_INPUT_KEY key;
  EXPECT_EQ(read_key_with_timeout(ten_seconds, &key), EFI_UNSUPPORTED);
  // ConIn has to be checked before CreateEvent, or a timer would show up here.
  EXPECT_TRUE(fake_firmware().calls.empty());
}

TEST_F(KeyWait, AKeyBeforeTheTimeOutIsRead) {
  fake_press_key('k', 0, 2000000);
  EFI_INPUT_KEY key = {};
  EXPECT_EQ(read_key_with_timeout(ten_seconds, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, 'k');
  EXPECT_EQ(fake_firmware().now_us, 2000000u);
  EXPECT_EQ(fake_live_event_count(), 0u);

  const std::vector<fake_call> creates = fake_calls_of(fake_service::CreateEvent);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].arguments[0], EVT_TIMER);
  EXPECT_EQ(creates[0].arguments[1], 0u);
  const std::vector<fake_call> timers = fake_calls_of(fake_service::SetTimer);
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0].arguments[0], TimerRelative);
  EXPECT_EQ(timers[0].arguments[1], 100000000u); // 10 s in 100 ns units
  const std::vector<fake_call> waits = fake_calls_of(fake_service::WaitForEvent);
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].arguments[0], 2u);
  EXPECT_EQ(waits[0].arguments[1], 0u);
  EXPECT_EQ(fake_count_calls(fake_service::CloseEvent), 1u);
}

TEST_F(KeyWait, NoKeyInTimeGivesTimeOut) {
  // One microsecond after the limit, so the timer fires first and the clock stops at exactly
  // ten_seconds.
  fake_press_key('k', 0, ten_seconds + 1);
  // The filler shows that a time-out leaves the caller's key unwritten.
  EFI_INPUT_KEY key = {0x55, 0x55};
  EXPECT_EQ(read_key_with_timeout(ten_seconds, &key), EFI_TIMEOUT);
  EXPECT_EQ(key.UnicodeChar, 0x55);
  EXPECT_EQ(fake_firmware().now_us, ten_seconds);
  EXPECT_EQ(fake_count_calls(fake_service::ReadKeyStroke), 0u);
  EXPECT_EQ(fake_live_event_count(), 0u);
}

TEST_F(KeyWait, TheTimeIsCountedIn100NanosecondUnitsWithoutOverflow) {
  EFI_INPUT_KEY key;
  EXPECT_EQ(read_key_with_timeout(0xFFFFFFFFu, &key), EFI_TIMEOUT);
  // The product, 42949672950, needs 64 bits; in 32 bits it would wrap to 4294967286.
  EXPECT_EQ(fake_calls_of(fake_service::SetTimer)[0].arguments[1], 0xFFFFFFFFull * 10);
}

TEST_F(KeyWait, AFailedReadKeyStrokeIsTheResult) {
  fake_press_key('k');
  fake_fail_call(fake_service::ReadKeyStroke, 1, EFI_DEVICE_ERROR);
  EFI_INPUT_KEY key;
  EXPECT_EQ(read_key_with_timeout(ten_seconds, &key), EFI_DEVICE_ERROR);
  EXPECT_EQ(fake_live_event_count(), 0u);
}

// Every firmware call failing in turn: its status comes back, and the timer
// is closed whenever it was made.
TEST_F(KeyWait, EachFailingCallIsReturnedAndTheTimerClosed) {
  const uint32_t runs = fake_failure_sweep(
      EFI_DEVICE_ERROR,
      [] {
        fake_firmware_reset();
        fake_press_key('k');
      },
      [](uint32_t nth) {
        EFI_INPUT_KEY key;
        const EFI_STATUS status = read_key_with_timeout(ten_seconds, &key);
        SCOPED_TRACE(nth);
        const fake_call *failed = fake_injected_call();
        const bool close_failed = failed != nullptr && failed->service == fake_service::CloseEvent;
        // A failed CloseEvent does not spoil a key already read, and the run with no injected
        // failure succeeds too.
        EXPECT_EQ(status, failed == nullptr || close_failed ? EFI_SUCCESS : EFI_DEVICE_ERROR);
        // In run 1 CreateEvent itself fails, so there is no timer to close.
        if (nth > 1 && !close_failed) {
          EXPECT_EQ(fake_live_event_count(), 0u);
        }
      });
  EXPECT_EQ(runs, 5u); // CreateEvent, SetTimer, WaitForEvent, ReadKeyStroke, CloseEvent
}
