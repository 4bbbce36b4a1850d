// The TPM event-log table: the firmware's log copied byte for byte behind
// its size, the final-events bytes and the version, on the fake TCG2
// protocol. Every log lies at the end of readable memory.
#include "stub/config_table.h"
#include "stub/globals.h"
#include "stub/tpm_event_log.h"
#include "tests/stub/fake_rng_tcg2.h"
#include "tests/stub/stub_test.h"
#include "tests/stub/tpm_log_build.h"

#include <cstring>

namespace {

const EFI_GUID log_table_guid =
    fake_guid(0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa});
const EFI_GUID final_events_guid = EFI_TCG2_FINAL_EVENTS_TABLE_GUID;
const std::string allocation_error = "EFI stub: ERROR: Unable to allocate memory for event log\r\n";

class TpmEventLog : public StubTest {
protected:
  // The protocol is installed after the base reset, because a reset leaves a firmware without it.
  void SetUp() override {
    StubTest::SetUp();
    fake_install_tcg2();
  }
};

// The default header is 69 bytes: 32 of fixed fields, then 37 of data with the signature at 32,
// the algorithm count at 56 and two four-byte rows at 60. Tests patch copies of it at these
// offsets.
const bytes two_banks = spec_id_header({sha1, sha256});

// A log and the place of its last entry, counted from the first byte of data. The firmware's
// answer holds that entry's address and no length, so the stub has to size the entry to find the
// end of the log.
struct crafted_log {
  bytes data;
  uint32_t last_offset;
};

// The header, then the events; the last one is the last entry.
crafted_log agile_log(const std::vector<bytes> &events, const bytes &header = two_banks) {
  // Without events last_offset stays 0, which makes the header itself the last entry. Otherwise
  // each round overwrites it, and the start of the final event remains: with two events of 76
  // bytes that is 69 + 76 = 145.
  crafted_log log = {header, 0};
  for (const bytes &event : events) {
    log.last_offset = static_cast<uint32_t>(log.data.size());
    log.data.insert(log.data.end(), event.begin(), event.end());
  }
  return log;
}

uintptr_t address_of(const void *pointer) { return reinterpret_cast<uintptr_t>(pointer); }

// The log in firmware memory, answered for one format.
uintptr_t offer(fake_event_log_answer &answer, const crafted_log &log) {
  // Both addresses come from the one guarded copy, so a read past the end of the last entry
  // faults. The answer is filled in place, and a test may still alter its fields before it runs
  // the stub.
  const uintptr_t at = address_of(fake_low_guarded_copy(log.data));
  answer = {EFI_SUCCESS, at, at + log.last_offset, 0};
  return at;
}

void offer_final_events(const bytes &table) { fake_add_config_table(final_events_guid, fake_low_guarded_copy(table)); }

// The installed record holds the log size in 4 bytes, the final-events size in 4 and the version
// in 1, with the log from offset 9. The log is copied out, so a view does not depend on the pool
// block after it was read.
struct record_view {
  uint32_t log_size;
  uint32_t final_bytes;
  uint8_t version;
  bytes log;
};

// Copying the bytes avoids a misaligned access. The value comes out in host byte order, so these
// tests expect a little-endian host.
uint32_t le32(const uint8_t *p) {
  uint32_t value;
  std::memcpy(&value, p, 4);
  return value;
}

// The installed record, after checking its block and its zero tail.
record_view installed_record() {
  const uint8_t *record = static_cast<const uint8_t *>(lookup_config_table(log_table_guid));
  if (record == nullptr) {
    ADD_FAILURE() << "no TPM event-log table";
    // The empty view lets the caller go on with its own comparisons instead of reading through
    // null.
    return {};
  }
  record_view view = {le32(record), le32(record + 4), record[8], {}};
  view.log.assign(record + 9, record + 9 + view.log_size);
  const std::vector<fake_pool_block> blocks = fake_live_pool_blocks();
  // One live block means that the stub kept no other allocation. The table must point at the start
  // of that block, whose size is the log's plus 12: 9 bytes before the log and 3 after it.
  EXPECT_EQ(blocks.size(), 1u);
  if (!blocks.empty()) {
    EXPECT_EQ(blocks[0].address, address_of(record));
    EXPECT_EQ(blocks[0].size, view.log_size + 12);
    EXPECT_EQ(blocks[0].type, EfiLoaderData);
  }
  // The three bytes behind the log belong to the allocation too and must be zero, not leftover
  // pool contents.
  EXPECT_EQ(bytes(record + 9 + view.log_size, record + 12 + view.log_size), bytes(3, 0));
  return view;
}

// size must not exceed data.size(), as the end iterator is computed without a check.
bytes prefix(const bytes &data, size_t size) { return bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size)); }

// Demands that AllocatePool was not even called, so it suits cases that stop before the
// allocation. Tests of a failed allocation check what is left by themselves.
void expect_nothing_installed() {
  EXPECT_EQ(lookup_config_table(log_table_guid), nullptr);
  EXPECT_EQ(fake_count_calls(fake_service::AllocatePool), 0u);
  EXPECT_TRUE(fake_live_pool_blocks().empty());
  EXPECT_EQ(fake_console_text(), "");
}

} // namespace

TEST_F(TpmEventLog, ACryptoAgileLogIsCopiedByteForByte) {
  const bytes last = agile_event(9, 0x80000002, {sha1, sha256}, 21);
  const crafted_log log = agile_log({agile_event(0, 1, {sha256, sha1}, 3), last});
  offer(fake_tcg2().tcg_2, log);
  install_tpm_event_log_table();
  const record_view record = installed_record();
  // The sum is 93 bytes. The firmware tells just where they begin, so a complete copy shows that
  // the stub added up the digests and the data itself.
  EXPECT_EQ(last.size(), 12u + (2 + 20) + (2 + 32) + 4 + 21);
  EXPECT_EQ(record.log_size, log.data.size());
  EXPECT_EQ(record.log, log.data);
  EXPECT_EQ(record.version, 2);
  EXPECT_EQ(record.final_bytes, 0u);
  // The crypto-agile format is asked for first, and its success ends the search: format 1 must not
  // be asked for.
  EXPECT_EQ(fake_tcg2().formats_asked, std::vector<EFI_TCG2_EVENT_LOG_FORMAT>{2});
  EXPECT_EQ(fake_console_text(), "");
  const std::vector<fake_call> allocations = fake_calls_of(fake_service::AllocatePool);
  ASSERT_EQ(allocations.size(), 1u);
  EXPECT_EQ(allocations[0].arguments[0], EfiLoaderData);
}

// Whatever makes the last entry's size unknown, the copy ends where that
// entry begins.
TEST_F(TpmEventLog, ALastEntryOfUnknownSizeIsLeftOut) {
  bytes digest_header = two_banks;
  // Byte 20 lies in the header's digest, bytes 8 to 27, which has to be zero.
  digest_header[20] = 0xFF;
  bytes signature_header = two_banks;
  // Byte 47 is the NUL behind the 15 signature characters, so the comparison has to cover all 16
  // bytes.
  signature_header[47] = '!';
  bytes no_algorithms = spec_id_header({});
  bytes grown_header = two_banks; // its data reaches into the last entry
  // The data size becomes 45 instead of 37. The header then claims 77 bytes, while the last entry
  // starts at 69.
  set_le32(grown_header, 28, static_cast<uint32_t>(two_banks.size() - 32 + 8));
  bytes wrapping = agile_event(1, 2, {sha1, sha256}, 0);
  // EventSize sits at 12 + 22 + 34 = 68. In 32 bits 72 + 0xFFFFFFFF is 71, which would seem to fit
  // the 72 bytes present if the carry were lost.
  set_le32(wrapping, 12 + 22 + 34, 0xFFFFFFFF);
  const bytes first = agile_event(0, 1, {sha1, sha256}, 4);
  struct row {
    const char *what;
    crafted_log log;
  };
  const std::vector<row> rows = {
      {"an algorithm the header lacks", agile_log({first, agile_event(0, 1, {sha1, sha384}, 4)})},
      {"type 0 and size 0", agile_log({first, agile_event(5, 0, {sha1, sha256}, 0)})},
      {"one digest fewer", agile_log({first, agile_event(5, 1, {sha256}, 4)})},
      {"a non-zero header digest byte", agile_log({first, first}, digest_header)},
      {"a header signature byte", agile_log({first, first}, signature_header)},
      {"no algorithms in the header", agile_log({agile_event(0, 1, {}, 4), agile_event(0, 1, {}, 4)}, no_algorithms)},
      {"a header reaching into the last entry", agile_log({first}, grown_header)},
      {"a size that wraps around", agile_log({first, wrapping})},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // A new firmware for each row keeps the record and the pool block of the row before out of
    // installed_record. It also drops the protocol, which has to be installed again.
    fake_firmware_reset();
    fake_install_tcg2();
    offer(fake_tcg2().tcg_2, r.log);
    install_tpm_event_log_table();
    const record_view record = installed_record();
    EXPECT_EQ(record.log_size, r.log.last_offset);
    EXPECT_EQ(record.log, prefix(r.log.data, r.log.last_offset));
    EXPECT_EQ(record.version, 2);
  }
}

// At offset 0 the header is itself the last entry and is sized as a crypto-agile event. Its digest
// count is then read at offset 8, where the zero digest gives 0 and not 2, so no byte is copied.
// The header's own room is the full log in this case, so it can still size the final event of 80
// bytes.
TEST_F(TpmEventLog, TheHeaderAloneIsCopiedAsAnEmptyLogButStillSizesFinalEvents) {
  const crafted_log log = {two_banks, 0};
  offer(fake_tcg2().tcg_2, log);
  const bytes a = agile_event(1, 2, {sha1, sha256}, 8);
  offer_final_events(final_events_table(1, {a}));
  install_tpm_event_log_table();
  const record_view record = installed_record();
  EXPECT_EQ(record.log_size, 0u);
  EXPECT_EQ(record.final_bytes, a.size());
}

// a has 80 bytes and b 72, so the three entries give 232. The count ends at the first entry
// without a known size: with bad in the middle it is 80, because the start of the third entry
// depends on the size of the second.
TEST_F(TpmEventLog, FinalEventsCountTheirLeadingKnownEntries) {
  const bytes a = agile_event(1, 2, {sha1, sha256}, 8);
  const bytes b = agile_event(1, 2, {sha256, sha1}, 0);
  const bytes bad = agile_event(1, 2, {sha384, sha1}, 8);
  struct row {
    const char *what;
    bytes table;
    uint32_t expected;
  };
  const std::vector<row> rows = {
      {"three entries", final_events_table(3, {a, b, a}), static_cast<uint32_t>(2 * a.size() + b.size())},
      {"the second unknown", final_events_table(3, {a, bad, a}), static_cast<uint32_t>(a.size())},
      {"NumberOfEvents 0", final_events_table(0, {a}), 0},
      {"NumberOfEvents 1 of 3", final_events_table(1, {a, b, a}), static_cast<uint32_t>(a.size())},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    fake_firmware_reset();
    fake_install_tcg2();
    const crafted_log log = agile_log({a, b});
    offer(fake_tcg2().tcg_2, log);
    offer_final_events(r.table);
    install_tpm_event_log_table();
    const record_view record = installed_record();
    EXPECT_EQ(record.final_bytes, r.expected);
    EXPECT_EQ(record.log, log.data);
  }
}

// The header is needed for both results. One digest byte that is not zero leaves the last entry
// out of the copy and the final event out of the count.
TEST_F(TpmEventLog, ABadHeaderCountsNoFinalEvents) {
  bytes header = two_banks;
  header[8] = 1;
  const bytes a = agile_event(1, 2, {sha1, sha256}, 8);
  const crafted_log log = agile_log({a, a}, header);
  offer(fake_tcg2().tcg_2, log);
  offer_final_events(final_events_table(1, {a}));
  install_tpm_event_log_table();
  const record_view record = installed_record();
  EXPECT_EQ(record.final_bytes, 0u);
  EXPECT_EQ(record.log_size, log.last_offset);
}

TEST_F(TpmEventLog, TheOldFormatAnswersWhenTheNewOneCannot) {
  // Its first event could pass for a Spec ID header: final events are still
  // not counted for this format.
  const bytes last = tcg_1_2_event(4, 13, 45);
  // The parts have 69, 32 and 77 bytes, so the last entry begins at 101 of 178. The header can
  // stand in an old-format log because its digest and EventSize lie where an old event has them.
  crafted_log log = {joined({two_banks, tcg_1_2_event(1, 9, 0), last}), 0};
  log.last_offset = static_cast<uint32_t>(log.data.size() - last.size());
  struct row {
    const char *what;
    fake_event_log_answer tcg_2;
  };
  // An error rules out the answer even when it comes with a location, and location 0 rules it out
  // even on success. Either way format 1 is asked for next.
  const std::vector<row> rows = {
      {"an error", {EFI_UNSUPPORTED, 0, 0, 0}},
      {"an error with a location", {EFI_DEVICE_ERROR, 0x5C000000, 0x5C000000, 0}},
      {"success at location 0", {EFI_SUCCESS, 0, 0x5C000000, 0}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    fake_firmware_reset();
    fake_install_tcg2();
    fake_tcg2().tcg_2 = r.tcg_2;
    offer(fake_tcg2().tcg_1_2, log);
    offer_final_events(final_events_table(1, {agile_event(1, 2, {sha1, sha256}, 8)}));
    install_tpm_event_log_table();
    const record_view record = installed_record();
    EXPECT_EQ(record.version, 1);
    // An old-format entry has no digest list: it is 32 fixed bytes followed by EventSize bytes of
    // data.
    EXPECT_EQ(record.log_size, log.last_offset + 32 + 45);
    EXPECT_EQ(record.log, log.data);
    EXPECT_EQ(record.final_bytes, 0u);
    EXPECT_EQ(fake_tcg2().formats_asked, (std::vector<EFI_TCG2_EVENT_LOG_FORMAT>{2, 1}));
  }
}

// An old-format last entry whose EventSize reaches past 4 GiB is left out.
TEST_F(TpmEventLog, AnOldFormatLastEntryThatWrapsIsLeftOut) {
  bytes last = tcg_1_2_event(4, 13, 0);
  // In 32 bits 32 + 0xFFFFFFF0 is 16, which is less than the 32 bytes left in the log. The carry
  // has to be noticed for the entry to be refused.
  set_le32(last, 28, 0xFFFFFFF0);
  const crafted_log log = {joined({tcg_1_2_event(0, 8, 3), last}), 35};
  offer(fake_tcg2().tcg_1_2, log);
  install_tpm_event_log_table();
  const record_view record = installed_record();
  EXPECT_EQ(record.version, 1);
  EXPECT_EQ(record.log, prefix(log.data, 35));
}

TEST_F(TpmEventLog, WithoutALogInEitherFormatNothingIsInstalled) {
  struct row {
    fake_event_log_answer tcg_2, tcg_1_2;
  };
  const std::vector<row> rows = {
      {{EFI_UNSUPPORTED, 0, 0, 0}, {EFI_UNSUPPORTED, 0, 0, 0}},
      {{EFI_SUCCESS, 0, 0, 0}, {EFI_SUCCESS, 0, 0, 0}},
      {{EFI_DEVICE_ERROR, 0x5C000000, 0, 0}, {EFI_DEVICE_ERROR, 0x5C000000, 0x5C000000, 0}},
  };
  for (const row &r : rows) {
    fake_firmware_reset();
    fake_install_tcg2();
    fake_tcg2().tcg_2 = r.tcg_2;
    fake_tcg2().tcg_1_2 = r.tcg_1_2;
    install_tpm_event_log_table();
    expect_nothing_installed();
    // Both formats must have been tried, in this order, before the stub gives up without a
    // message.
    EXPECT_EQ(fake_tcg2().formats_asked, (std::vector<EFI_TCG2_EVENT_LOG_FORMAT>{2, 1}));
  }
}

TEST_F(TpmEventLog, WithoutTheProtocolNothingIsAskedOrPrinted) {
  // This second reset removes the protocol that SetUp installed, so the lookup fails and has to be
  // the stub's one firmware call.
  fake_firmware_reset();
  install_tpm_event_log_table();
  expect_nothing_installed();
  ASSERT_EQ(fake_firmware().calls.size(), 1u);
  EXPECT_EQ(fake_firmware().calls[0].service, fake_service::LocateProtocol);
  EXPECT_EQ(fake_firmware().calls[0].arguments[0], 0x607f766cu);
}

// An empty log has no header: final events cannot be sized by it.
TEST_F(TpmEventLog, AnEmptyLogGivesARecordOfTwelveBytes) {
  for (uint8_t version : {1, 2}) {
    SCOPED_TRACE(version);
    fake_firmware_reset();
    fake_install_tcg2();
    const uintptr_t at = address_of(fake_low_guarded_copy({}));
    // A location with a last entry of 0 describes a log that exists but has no entries. It still
    // gets a record, unlike location 0, which means that there is no log in this format.
    const fake_event_log_answer empty = {EFI_SUCCESS, at, 0, 0};
    if (version == 2)
      fake_tcg2().tcg_2 = empty;
    else
      fake_tcg2().tcg_1_2 = empty;
    offer_final_events(final_events_table(1, {agile_event(1, 2, {sha1, sha256}, 8)}));
    install_tpm_event_log_table();
    const record_view record = installed_record();
    EXPECT_EQ(record.log_size, 0u);
    EXPECT_EQ(record.final_bytes, 0u);
    EXPECT_EQ(record.version, version);
  }
}

TEST_F(TpmEventLog, OnlyTheLow32BitsAreAddressesAndTheTruncatedFlagIsIgnored) {
  const crafted_log log = agile_log({agile_event(0, 1, {sha1, sha256}, 4)});
  const uintptr_t at = offer(fake_tcg2().tcg_2, log);
  // The two high halves differ, so full 64-bit addresses would place the last entry far from the
  // log. Cut to 32 bits, both point into the same copy again.
  fake_tcg2().tcg_2.location |= 0x100000000ull;
  fake_tcg2().tcg_2.last_entry |= 0x700000000ull;
  fake_tcg2().tcg_2.truncated = 1;
  install_tpm_event_log_table();
  EXPECT_EQ(installed_record().log, log.data);
  EXPECT_NE(at, 0u);
}

// A last entry before the log's start leaves the log without an extent.
TEST_F(TpmEventLog, ALastEntryBeforeTheLogInstallsNothing) {
  const crafted_log log = agile_log({agile_event(0, 1, {sha1, sha256}, 4)});
  // The low half of 0x100000000 is 0, yet it must not pass for the last entry of 0 that marks an
  // empty log. The test for zero therefore concerns the full 64 bits, and the comparison with the
  // log's start the low 32.
  for (uint64_t last_entry : {0x100000000ull, 0x1000ull}) {
    SCOPED_TRACE(last_entry);
    fake_firmware_reset();
    fake_install_tcg2();
    offer(fake_tcg2().tcg_2, log);
    fake_tcg2().tcg_2.last_entry = last_entry;
    install_tpm_event_log_table();
    expect_nothing_installed();
  }
  fake_firmware_reset();
  fake_install_tcg2();
  const uintptr_t at = offer(fake_tcg2().tcg_2, log);
  // One byte before the start is the nearest wrong place; the distance from the log, -1, would be
  // 0xFFFFFFFF as an unsigned 32-bit offset.
  fake_tcg2().tcg_2.last_entry = at - 1;
  install_tpm_event_log_table();
  expect_nothing_installed();
}

TEST_F(TpmEventLog, AFailedAllocationIsReportedAndInstallsNothing) {
  const crafted_log log = agile_log({agile_event(0, 1, {sha1, sha256}, 4)});
  offer(fake_tcg2().tcg_2, log);
  fake_fail_call(fake_service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  install_tpm_event_log_table();
  EXPECT_EQ(lookup_config_table(log_table_guid), nullptr);
  EXPECT_EQ(fake_console_text(), allocation_error);
  const std::vector<fake_call> allocations = fake_calls_of(fake_service::AllocatePool);
  ASSERT_EQ(allocations.size(), 1u);
  // The one request is for 145 + 12 = 157 bytes, and its failure is not followed by a second try.
  EXPECT_EQ(allocations[0].arguments[1], log.data.size() + 12);
  EXPECT_EQ(fake_count_calls(fake_service::InstallConfigurationTable), 0u);
}

// Each firmware call failing in turn: the record installed, or nothing
// left behind, with the one message only for a failed allocation.
TEST_F(TpmEventLog, EachFailingCallInstallsTheRecordOrLeavesNothing) {
  const crafted_log log = agile_log({agile_event(0, 1, {sha1, sha256}, 4), agile_event(0, 1, {sha1, sha256}, 9)});
  const uint32_t runs = fake_failure_sweep(
      EFI_DEVICE_ERROR,
      [&] {
        fake_firmware_reset();
        fake_install_tcg2();
        offer(fake_tcg2().tcg_2, log);
      },
      [&](uint32_t nth) {
        SCOPED_TRACE(nth);
        install_tpm_event_log_table();
        const fake_call *injected = fake_injected_call();
        // Without an injected failure the run has passed through undisturbed, so the complete
        // record is required.
        if (injected == nullptr) {
          EXPECT_EQ(installed_record().log, log.data);
          return;
        }
        EXPECT_EQ(lookup_config_table(log_table_guid), nullptr);
        // When InstallConfigurationTable fails the block has already been allocated, so the stub
        // has to free it again.
        EXPECT_TRUE(fake_live_pool_blocks().empty());
        EXPECT_EQ(fake_console_text(), injected->service == fake_service::AllocatePool ? allocation_error : "");
      });
  // LocateProtocol, AllocatePool, InstallConfigurationTable.
  EXPECT_EQ(runs, 3u);
}

TEST_F(TpmEventLog, TheErrorShowsEvenWhenQuiet) {
  offer(fake_tcg2().tcg_2, agile_log({agile_event(0, 1, {sha1, sha256}, 4)}));
  log_level = 4;
  fake_fail_call(fake_service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  install_tpm_event_log_table();
  // The comparison is with the whole console text, so a further message would fail it as well.
  EXPECT_EQ(fake_console_text(), allocation_error);
}
