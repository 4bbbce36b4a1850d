// The Secure Boot state from "SecureBoot", "SetupMode" and "MokSBStateRT":
// every row of the decision, which variables are read, and how.
#include "stub/globals.h"
#include "stub/secure_boot.h"
#include "tests/stub/stub_test.h"

#include <cstring>

namespace {

// Checks how three firmware variables are turned into one Secure Boot state. A recorder put in
// place of GetVariable notes each request and passes it on to the fake, so a test sees both the
// answer and the reads that led to it. The decision table gives each row's stored variables,
// injected failures, expected state, console line and number of reads. For every row the fake is
// reset first, then the recorder is put back, the variables and failures are set, and only then is
// the state queried.
const EFI_GUID mok_guid = fake_guid(0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23});
const UINT32 volatile_attributes = 0x6;     // boot-service and runtime access
const UINT32 non_volatile_attributes = 0x7; // the same, stored

const std::string enabled_line = "EFI stub: UEFI Secure Boot is enabled.\r\n";
const std::string unknown_line = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";

// One GetVariable call as the stub made it.
struct variable_read {
  std::u16string name;
  EFI_GUID guid;
  UINTN size_offered;
  bool attributes_asked;
  bool data_given;
  uint8_t byte_at_entry;
};

// The recorder has to match the firmware's plain function type and so cannot carry an object; its
// list and the function it forwards to live at file level instead.
std::vector<variable_read> reads;
EFI_GET_VARIABLE firmware_get_variable;

EFI_STATUS recording_get_variable(CHAR16 *name, EFI_GUID *guid, UINT32 *attributes, UINTN *size, VOID *data) {
  variable_read read = {};
  // Copies the name up to its ending zero; a null name is recorded as empty, not followed.
  for (const CHAR16 *unit = name; unit != nullptr && *unit != 0; ++unit)
    read.name.push_back(static_cast<char16_t>(*unit));
  if (guid != nullptr)
    read.guid = *guid;
  // Size and data are noted before forwarding, because the real call may overwrite both.
  read.size_offered = size != nullptr ? *size : 0;
  read.attributes_asked = attributes != nullptr;
  read.data_given = data != nullptr;
  read.byte_at_entry = data != nullptr ? *static_cast<uint8_t *>(data) : 0;
  reads.push_back(read);
  return firmware_get_variable(name, guid, attributes, size, data);
}

// Every read goes through the recorder to the fake's own GetVariable.
void watch_reads() {
  reads.clear();
  // Must find the fake's own function in the table. Called twice with no reset in between, it
  // would save the recorder as its own target, and the next read would call itself without end.
  firmware_get_variable = fake_firmware().runtime_services->GetVariable;
  fake_firmware().runtime_services->GetVariable = recording_get_variable;
}

class SecureBoot : public StubTest {
protected:
  // The recorder goes in after the base set-up, so that nothing done there to the services table
  // can undo it.
  void SetUp() override {
    StubTest::SetUp();
    watch_reads();
  }
};

struct stored_variable {
  std::u16string name;
  bool mok_vendor; // else EFI_GLOBAL_VARIABLE
  UINT32 attributes;
  std::vector<uint8_t> data;
};

stored_variable secure_boot(std::vector<uint8_t> data) { return {u"SecureBoot", false, volatile_attributes, data}; }
stored_variable setup_mode(std::vector<uint8_t> data) { return {u"SetupMode", false, volatile_attributes, data}; }
// Volatile unless a row says otherwise, since a stored copy of this variable is ignored in the
// decision.
stored_variable mok_state(std::vector<uint8_t> data, UINT32 attributes = volatile_attributes) {
  return {u"MokSBStateRT", true, attributes, data};
}

struct injected_failure {
  // Counts from 1 in the order of reading: 1 is SecureBoot, 2 is SetupMode, 3 is MokSBStateRT.
  uint32_t nth_read;
  EFI_STATUS status;
};

// The reads happen in a fixed order and stop once the answer is settled, so their number alone
// tells which variables were asked for.
enum read_set { secure_boot_only, first_two, all_three };

struct decision_row {
  const char *what;
  std::vector<stored_variable> variables;
  std::vector<injected_failure> failures;
  secure_boot_state result;
  // Points at one of the two message strings above, which outlive the rows.
  const std::string *line; // null: silent
  read_set reads;
};

// A missing SecureBoot means off, but one that is unreadable or too long means unknown. 0 means
// off and any other byte goes on, so 0xFF can still end as on. SetupMode then turns the answer off
// only when it is exactly 1; 2 does not. Last, MokSBStateRT turns it off only as a single byte of
// 1 without the non-volatile bit: attributes 0x0 count, 0x1 do not. Whatever passes all three is
// on.
const std::vector<decision_row> &decision_rows() {
  static const std::vector<decision_row> rows = {
      {"no SecureBoot", {setup_mode({0}), mok_state({1})}, {}, secure_boot_state_off, nullptr, secure_boot_only},
      {"SecureBoot under another vendor", {{u"SecureBoot", true, volatile_attributes, {1}}}, {},
       secure_boot_state_off, nullptr, secure_boot_only},
      {"SecureBoot of two bytes", {secure_boot({1, 0}), setup_mode({0})}, {}, secure_boot_state_unknown,
       &unknown_line, secure_boot_only},
      {"SecureBoot of two bytes, both 0", {secure_boot({0, 0})}, {}, secure_boot_state_unknown, &unknown_line,
       secure_boot_only},
      {"SecureBoot unreadable", {secure_boot({1})}, {{1, EFI_DEVICE_ERROR}}, secure_boot_state_unknown,
       &unknown_line, secure_boot_only},
      {"SecureBoot access denied", {secure_boot({0})}, {{1, EFI_ACCESS_DENIED}}, secure_boot_state_unknown,
       &unknown_line, secure_boot_only},
      {"SecureBoot 0", {secure_boot({0}), setup_mode({0})}, {}, secure_boot_state_off, nullptr, first_two},
      {"SecureBoot 0 in setup mode, volatile Mok 0", {secure_boot({0}), setup_mode({1}), mok_state({0})}, {},
       secure_boot_state_off, nullptr, first_two},
      {"SecureBoot 1, SetupMode 1", {secure_boot({1}), setup_mode({1})}, {}, secure_boot_state_off, nullptr,
       first_two},
      {"SecureBoot 1, SetupMode 1, non-volatile Mok 0",
       {secure_boot({1}), setup_mode({1}), mok_state({0}, non_volatile_attributes)}, {}, secure_boot_state_off,
       nullptr, first_two},
      {"SecureBoot 1, no SetupMode, no Mok", {secure_boot({1})}, {}, secure_boot_state_on, &enabled_line,
       all_three},
      {"SecureBoot 1, SetupMode 0, volatile Mok 1", {secure_boot({1}), setup_mode({0}), mok_state({1})}, {},
       secure_boot_state_off, nullptr, all_three},
      {"SecureBoot 1, SetupMode 0, non-volatile Mok 1",
       {secure_boot({1}), setup_mode({0}), mok_state({1}, non_volatile_attributes)}, {}, secure_boot_state_on,
       &enabled_line, all_three},
      {"non-volatile alone", {secure_boot({1}), setup_mode({0}), mok_state({1}, 0x1)}, {}, secure_boot_state_on,
       &enabled_line, all_three},
      {"volatile without access bits", {secure_boot({1}), setup_mode({0}), mok_state({1}, 0x0)}, {},
       secure_boot_state_off, nullptr, all_three},
      {"volatile Mok 0", {secure_boot({1}), setup_mode({0}), mok_state({0})}, {}, secure_boot_state_on,
       &enabled_line, all_three},
      {"volatile Mok 2", {secure_boot({1}), setup_mode({0}), mok_state({2})}, {}, secure_boot_state_on,
       &enabled_line, all_three},
      {"volatile Mok of two bytes", {secure_boot({1}), setup_mode({0}), mok_state({1, 0})}, {},
       secure_boot_state_on, &enabled_line, all_three},
      {"Mok 1 under the global vendor",
       {secure_boot({1}), setup_mode({0}), {u"MokSBStateRT", false, volatile_attributes, {1}}}, {},
       secure_boot_state_on, &enabled_line, all_three},
      {"Mok 1 unreadable", {secure_boot({1}), setup_mode({0}), mok_state({1})}, {{3, EFI_DEVICE_ERROR}},
       secure_boot_state_on, &enabled_line, all_three},
      {"SecureBoot 2, SetupMode 0, no Mok", {secure_boot({2}), setup_mode({0})}, {}, secure_boot_state_on,
       &enabled_line, all_three},
      {"SecureBoot 0xFF, SetupMode 2, no Mok", {secure_boot({0xff}), setup_mode({2})}, {}, secure_boot_state_on,
       &enabled_line, all_three},
      {"SetupMode 2, volatile Mok 1", {secure_boot({1}), setup_mode({2}), mok_state({1})}, {},
       secure_boot_state_off, nullptr, all_three},
      // An unreadable SetupMode counts as 0, whatever it holds.
      {"SetupMode of two bytes", {secure_boot({1}), setup_mode({1, 0})}, {}, secure_boot_state_on, &enabled_line,
       all_three},
      {"SetupMode 1 unreadable", {secure_boot({1}), setup_mode({1})}, {{2, EFI_DEVICE_ERROR}},
       secure_boot_state_on, &enabled_line, all_three},
      {"SetupMode 1 unreadable, volatile Mok 1", {secure_boot({1}), setup_mode({1}), mok_state({1})},
       {{2, EFI_DEVICE_ERROR}}, secure_boot_state_off, nullptr, all_three},
  };
  return rows;
}

void expect_read(const variable_read &read, const std::u16string &name, const EFI_GUID &guid, bool attributes) {
  EXPECT_EQ(read.name, name);
  EXPECT_EQ(std::memcmp(&read.guid, &guid, sizeof guid), 0) << "vendor of this read";
  // Only one byte is ever offered. That is why a two-byte SecureBoot is unknown even when both
  // bytes are 0: the value does not fit, so its contents never matter.
  EXPECT_EQ(read.size_offered, 1u);
  // Attributes are requested for MokSBStateRT alone, the one variable whose storage kind affects
  // the result.
  EXPECT_EQ(read.attributes_asked, attributes);
  EXPECT_TRUE(read.data_given);
}

} // namespace

TEST_F(SecureBoot, EveryRowOfTheDecision) {
  for (const decision_row &row : decision_rows()) {
    SCOPED_TRACE(row.what);
    // Drops the variables, failures and console text of the row before, and must come before
    // watch_reads(), which saves whatever function the table holds at that moment.
    fake_firmware_reset();
    watch_reads();
    for (const stored_variable &variable : row.variables)
      fake_set_variable(variable.name, variable.mok_vendor ? mok_guid : fake_global_variable_guid,
                        variable.attributes, variable.data);
    for (const injected_failure &failure : row.failures)
      fake_fail_call(fake_service::GetVariable, failure.nth_read, failure.status);

    EXPECT_EQ(query_secure_boot_state(), row.result);
    EXPECT_EQ(fake_console_text(), row.line != nullptr ? *row.line : "");

    const size_t expected_reads = row.reads == secure_boot_only ? 1 : row.reads == first_two ? 2 : 3;
    // Stops the test on a wrong count, because the checks that follow index into the list.
    ASSERT_EQ(reads.size(), expected_reads);
    expect_read(reads[0], u"SecureBoot", fake_global_variable_guid, false);
    if (expected_reads > 1) {
      expect_read(reads[1], u"SetupMode", fake_global_variable_guid, false);
      // A failed read may leave the byte untouched, and the decision then uses it as it is.
      // Starting from 0 is what makes an unreadable SetupMode count as 0; a leftover 1 would turn
      // the answer to off.
      EXPECT_EQ(reads[1].byte_at_entry, 0u) << "SetupMode's byte is cleared before the read";
    }
    if (expected_reads > 2)
      expect_read(reads[2], u"MokSBStateRT", mok_guid, true);

    // Nothing but the reads (and the console): no allocation, no table.
    for (const fake_call &call : fake_firmware().calls)
      EXPECT_TRUE(call.service == fake_service::GetVariable || call.service == fake_service::OutputString)
          << fake_service_name(call.service);
    EXPECT_EQ(fake_firmware().system_table->NumberOfTableEntries, 0u);
  }
}

// The answers hidden by "quiet": the error survives it, the information not.
TEST_F(SecureBoot, MessagesFollowTheLogLevel) {
  struct level_row {
    int32_t level;
    bool enabled_shown, unknown_shown;
  };
  // Level 4 separates the two messages: the error still appears while the line saying that Secure
  // Boot is enabled is dropped. Levels 7 and 10 show both.
  const level_row rows[] = {{7, true, true}, {4, false, true}, {10, true, true}};
  for (const level_row &row : rows) {
    SCOPED_TRACE("log level " + std::to_string(row.level));
    fake_firmware_reset();
    log_level = row.level;
    fake_set_variable(u"SecureBoot", fake_global_variable_guid, volatile_attributes, {1});
    // The state does not depend on the level; only the printing does. With SetupMode and
    // MokSBStateRT absent, a SecureBoot of 1 is enough for on.
    EXPECT_EQ(query_secure_boot_state(), secure_boot_state_on);
    EXPECT_EQ(fake_console_text(), row.enabled_shown ? enabled_line : "");

    // The second half needs a clean console and a new SecureBoot value. The recorder is not put
    // back, as this test does not look at the reads.
    fake_firmware_reset();
    log_level = row.level;
    fake_set_variable(u"SecureBoot", fake_global_variable_guid, volatile_attributes, {1, 1});
    EXPECT_EQ(query_secure_boot_state(), secure_boot_state_unknown);
    EXPECT_EQ(fake_console_text(), row.unknown_shown ? unknown_line : "");
  }
}
