// The crypto-agile size rules and the walker's rooms: each input lies at
// the end of readable memory, so any read past its room faults.
#include "stub/tpm_event_size.h"
#include "tests/stub/fake_rng_tcg2.h"
#include "tests/stub/tpm_log_build.h"

#include <gtest/gtest.h>

namespace {

// A start and its room, the pair that the functions under test take for each input. It merely
// points at the copy and does not free it.
struct placed {
  const uint8_t *start;
  uint32_t size;
};

// A copy of the first `size` bytes, ending at an inaccessible page.
placed place(const bytes &data, size_t size) {
  // size must not exceed data.size(). A smaller one moves the guard to the cut, so reading a byte
  // that was cut off faults instead of finding the old contents.
  const bytes part(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size));
  return {fake_low_guarded_copy(part), static_cast<uint32_t>(size)};
}

placed place(const bytes &data) { return place(data, data.size()); }

// Event and header get separate guarded copies, so a read past the end of either one faults. The
// result is 0 when the event has no known size.
uint32_t size_of(const bytes &event, const bytes &header) {
  const placed e = place(event);
  const placed h = place(header);
  return crypto_agile_event_size(e.start, e.size, h.start, h.size);
}

// The 69 bytes are PCRIndex at 0, EventType at 4, the digest at 8 to 27, the data size at 28 and
// 37 bytes of data from 32 on. In the data the algorithm count lies at 56 and the rows at 60.
const bytes two_banks = spec_id_header({sha1, sha256});

} // namespace

TEST(TpmEventSize, BothDigestsOfTheHeadersBanksAreCounted) {
  const bytes event = agile_event(7, 0x80000001, {sha1, sha256}, 17);
  ASSERT_EQ(event.size(), 12u + (2 + 20) + (2 + 32) + 4 + 17);
  EXPECT_EQ(size_of(event, two_banks), event.size());
  // Room beyond the event changes nothing.
  bytes longer = event;
  // The size comes from the entry's fields and not from its room: with 64 more bytes behind it, it
  // must still be 89.
  longer.resize(event.size() + 64, 0xEE);
  EXPECT_EQ(size_of(longer, two_banks), event.size());
}

// known tells whether the event can be sized: if so the expected result is the full length of
// event, otherwise 0.
struct size_row {
  const char *what;
  bytes event;
  bytes header;
  bool known;
};

TEST(TpmEventSize, TheRulesOfTheHeaderAndTheDigests) {
  bytes pcr_one = two_banks;
  set_le32(pcr_one, 0, 1);
  bytes type_four = two_banks;
  set_le32(type_four, 4, 4);
  bytes no_algorithms = spec_id_header({});
  bytes count_beyond_data = two_banks;
  // Three rows would end at 28 + 12 = 40 of the 37 data bytes. The event tested with this header
  // has three digests, so the counts agree and the bound on the rows has to refuse it.
  set_le32(count_beyond_data, 56, 3); // a third row would lie past the data
  bytes short_data = two_banks;
  // The count fills data bytes 24 to 27, so 28 bytes is the least that can hold it.
  set_le32(short_data, 28, 27); // numberOfAlgorithms would lie past the data
  bytes huge_data = two_banks;
  // In 32 bits 32 + 0xFFFFFFFF is 31, which would pass a bound check made on the wrapped sum.
  set_le32(huge_data, 28, 0xFFFFFFFF);
  // The number of digests must equal the header's number of algorithms, but their order and
  // repetition do not matter, since sizes are looked up by identifier. Type 0 together with size 0
  // gives no size; if one of them is not zero, the event counts.
  const std::vector<size_row> rows = {
      {"header lists the banks in another order", agile_event(0, 1, {sha1, sha256}, 4),
       spec_id_header({sha256, sha1}), true},
      {"digests in another order than the header", agile_event(0, 1, {sha256, sha1}, 4), two_banks, true},
      {"the same bank twice", agile_event(0, 1, {sha256, sha256}, 4), two_banks, true},
      {"an algorithm the header lacks", agile_event(0, 1, {sha1, sha384}, 4), two_banks, false},
      {"fewer digests than banks", agile_event(0, 1, {sha1}, 4), two_banks, false},
      {"more digests than banks", agile_event(0, 1, {sha1, sha256, sha1}, 4), two_banks, false},
      {"type 0 and size 0", agile_event(0, 0, {sha1, sha256}, 0), two_banks, false},
      {"type 0 with data", agile_event(0, 0, {sha1, sha256}, 1), two_banks, true},
      {"size 0 with a type", agile_event(0, 5, {sha1, sha256}, 0), two_banks, true},
      {"header PCRIndex 1", agile_event(0, 1, {sha1, sha256}, 4), pcr_one, false},
      {"header EventType 4", agile_event(0, 1, {sha1, sha256}, 4), type_four, false},
      {"header without algorithms", agile_event(0, 1, {}, 4), no_algorithms, false},
      {"header's rows beyond its data", agile_event(0, 1, {sha1, sha256, sha1}, 4), count_beyond_data, false},
      {"header's data too short", agile_event(0, 1, {sha1, sha256}, 4), short_data, false},
      {"header's data beyond its room", agile_event(0, 1, {sha1, sha256}, 4), huge_data, false},
      {"header with vendor bytes", agile_event(0, 1, {sha1, sha256}, 4), spec_id_header({sha1, sha256}, 9), true},
  };
  for (const size_row &row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(size_of(row.event, row.header), row.known ? row.event.size() : 0u);
  }
}

TEST(TpmEventSize, EveryDigestAndSignatureByteOfTheHeaderCounts) {
  const bytes event = agile_event(0, 1, {sha1, sha256}, 4);
  for (size_t at = 8; at < 28; ++at) {
    bytes header = two_banks;
    header[at] = 1;
    EXPECT_EQ(size_of(event, header), 0u) << "digest byte " << at - 8;
  }
  for (size_t at = 32; at < 48; ++at) {
    bytes header = two_banks;
    // The flip turns S into s and the final NUL into a space. A comparison that ignores case, or
    // one that stops after the 15 characters, would let some of these headers through.
    header[at] ^= 0x20;
    EXPECT_EQ(size_of(event, header), 0u) << "signature byte " << at - 32;
  }
}

// Sizes that would reach past the room, or past 4 GiB, give 0.
TEST(TpmEventSize, HostileSizesGiveNoSize) {
  // Digest sizes are taken from the header, so the claimed 65535 bytes would carry the walk far
  // past the 76-byte event.
  bytes wide_digest_header = spec_id_header({{0x0004, 0xFFFF}, sha256});
  const bytes wide = agile_event(0, 1, {sha1, sha256}, 4); // holds 20 bytes where 65535 are claimed
  EXPECT_EQ(size_of(wide, wide_digest_header), 0u);
  // The event has 72 bytes besides its data. The first two sizes wrap to totals of 71 and 56,
  // which would seem to fit; the next two stay below 4 GiB but far exceed the room. With 5 the
  // total is 77, one byte more than the 76 present.
  for (uint32_t data_size : {0xFFFFFFFFu, 0xFFFFFFF0u, 0xFFFFFF80u, 0x80000000u, 5u}) {
    bytes event = agile_event(0, 1, {sha1, sha256}, 4);
    set_le32(event, 12 + 22 + 34, data_size);
    EXPECT_EQ(size_of(event, two_banks), 0u) << std::hex << data_size;
  }
  bytes many = agile_event(0, 1, {sha1, sha256}, 4);
  // The digest count lies at offset 8. It differs from the header's 2, and following it would lead
  // past the guard.
  set_le32(many, 8, 0xFFFFFFFF);
  EXPECT_EQ(size_of(many, two_banks), 0u);
}

// Every truncation of the event and of the header: no size, and no read
// past what is there.
TEST(TpmEventSize, EveryTruncationGivesNoSize) {
  const bytes event = agile_event(3, 6, {sha256, sha1}, 9);
  const placed header = place(two_banks);
  // The full 81 bytes are left out because they do have a size. At 80 the digests and EventSize
  // are intact and a single data byte is absent, which must be enough for 0.
  for (size_t size = 0; size < event.size(); ++size) {
    const placed e = place(event, size);
    EXPECT_EQ(crypto_agile_event_size(e.start, e.size, header.start, header.size), 0u) << size;
  }
  const placed whole = place(event);
  // Losing just the last of the 69 bytes, the vendor size, spoils the header too, because its data
  // size of 37 then reaches past its room.
  for (size_t size = 0; size < two_banks.size(); ++size) {
    const placed h = place(two_banks, size);
    EXPECT_EQ(crypto_agile_event_size(whole.start, whole.size, h.start, h.size), 0u) << size;
  }
}

TEST(TpmEventSize, TheLogSizeOfEachFormat) {
  const bytes first = agile_event(0, 1, {sha1, sha256}, 10);
  const bytes last = agile_event(1, 2, {sha1, sha256}, 20);
  const bytes log = joined({two_banks, first, last});
  // The last entry starts at 69 + 82 = 151 and has 92 bytes, so the log is 243 bytes long.
  const uint32_t last_offset = static_cast<uint32_t>(two_banks.size() + first.size());
  const placed p = place(log);
  EXPECT_EQ(tpm_log_size(2, p.start, last_offset, p.size), log.size());
  // Cut short: the last entry is left out.
  const placed cut = place(log, log.size() - 1);
  EXPECT_EQ(tpm_log_size(2, cut.start, last_offset, cut.size), last_offset);

  const bytes old_last = tcg_1_2_event(4, 5, 33);
  const bytes old_log = joined({tcg_1_2_event(0, 8, 3), old_last});
  const placed o = place(old_log);
  EXPECT_EQ(tpm_log_size(1, o.start, 35, o.size), old_log.size());
  // The sizes run from 35, where nothing of the 65-byte last entry is there, to 99, one byte short
  // of the whole log.
  for (size_t size = 35; size < old_log.size(); ++size) {
    const placed oc = place(old_log, size);
    EXPECT_EQ(tpm_log_size(1, oc.start, 35, oc.size), 35u) << size;
  }
}

TEST(TpmEventSize, TheHeaderIsReadBeforeTheLastEntryOnly) {
  // The room ends where the last entry starts. At offset 0 the header is the last entry itself, so
  // the room is the full log.
  EXPECT_EQ(tpm_header_room(100, 5000), 100u);
  EXPECT_EQ(tpm_header_room(0, 5000), 5000u);
  // A header that claims to reach into the last entry cannot size it.
  const bytes last = agile_event(1, 2, {sha1, sha256}, 20);
  bytes header = two_banks;
  // A data size of 38 makes the header claim 70 bytes where 69 precede the last entry. The extra
  // byte exists in the log, so the bound has to be the header's room and not the log's end.
  set_le32(header, 28, static_cast<uint32_t>(header.size() - 32 + 1));
  const bytes log = joined({header, last});
  const placed p = place(log);
  EXPECT_EQ(tpm_log_size(2, p.start, static_cast<uint32_t>(header.size()), p.size), header.size());
}

TEST(TpmEventSize, FinalEventsAreCountedUpToTheFirstUnknownSize) {
  const placed header = place(two_banks);
  const bytes a = agile_event(0, 1, {sha1, sha256}, 5);
  const bytes b = agile_event(1, 2, {sha256, sha1}, 0);
  const bytes c = agile_event(2, 3, {sha1, sha256}, 300);
  const bytes bad = agile_event(2, 3, {sha1, sha384}, 4);
  const bytes empty = agile_event(2, 0, {sha1, sha256}, 0);
  struct row {
    const char *what;
    bytes table;
    size_t expected;
  };
  // a, b and c have 77, 72 and 372 bytes, 521 in all. The low half of the 64-bit count is taken as
  // a signed number: 0x500000001 counts one entry, while 0x80000000 is negative and counts none.
  // With 0x7FFFFFFF the end of the table stops the walk.
  const std::vector<row> rows = {
      {"three known", final_events_table(3, {a, b, c}), a.size() + b.size() + c.size()},
      {"the second names an unknown algorithm", final_events_table(3, {a, bad, c}), a.size()},
      {"the first is empty", final_events_table(3, {empty, a, b}), 0},
      {"a count of two", final_events_table(2, {a, b, c}), a.size() + b.size()},
      {"a count of 0", final_events_table(0, {a, b, c}), 0},
      {"high bits of the count only", final_events_table(0x100000000ull, {a, b, c}), 0},
      {"the low 32 bits count", final_events_table(0x500000001ull, {a, b, c}), a.size()},
      {"a negative low half", final_events_table(0x80000000ull, {a, b, c}), 0},
      {"all ones", final_events_table(~0ull, {a, b, c}), 0},
      {"a count beyond the entries there", final_events_table(0x7FFFFFFF, {a, b}), a.size() + b.size()},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    const placed table = place(r.table);
    EXPECT_EQ(final_events_bytes(table.start, table.size, header.start, header.size), r.expected);
  }
  // A bad header sizes nothing.
  bytes bad_header = two_banks;
  bad_header[9] = 1;
  const placed h = place(bad_header);
  const placed table = place(final_events_table(3, {a, b, c}));
  EXPECT_EQ(final_events_bytes(table.start, table.size, h.start, h.size), 0u);
}

TEST(TpmEventSize, EveryTruncationOfTheFinalEventsCountsOnlyWholeEntries) {
  const placed header = place(two_banks);
  const bytes a = agile_event(0, 1, {sha1, sha256}, 5);
  const bytes b = agile_event(1, 2, {sha1, sha256}, 40);
  const bytes table = final_events_table(2, {a, b});
  for (size_t size = 0; size <= table.size(); ++size) {
    const placed t = place(table, size);
    // Behind the 16-byte table header lie entries of 77 and 112 bytes. The result is 0 below a
    // size of 93, then 77 up to 204, and 189 at the full 205; the table header itself is not
    // counted.
    size_t expected = 0;
    if (size >= 16 + a.size())
      expected = a.size();
    if (size == table.size())
      expected += b.size();
    EXPECT_EQ(final_events_bytes(t.start, t.size, header.start, header.size), expected) << size;
  }
}

// An entry whose EventSize would carry the sum past the room, or round
// past 4 GiB back into the table, ends the count.
TEST(TpmEventSize, AFinalEntryThatWrapsEndsTheCount) {
  const placed header = place(two_banks);
  const bytes a = agile_event(0, 1, {sha1, sha256}, 5);
  // The first size wraps the entry to 71 bytes. The second gives an entry of 0xFFFFFFFB bytes,
  // which does not wrap by itself, but added to the 77 bytes before it comes to 72. The third
  // stays below 4 GiB and is simply too large. The last a must not be counted in any of these
  // cases.
  for (uint32_t data_size : {0xFFFFFFFFu, 0xFFFFFFFFu - static_cast<uint32_t>(a.size()) + 1, 0xFFFFFF00u}) {
    bytes hostile = agile_event(1, 2, {sha1, sha256}, 0);
    set_le32(hostile, 12 + 22 + 34, data_size);
    const placed t = place(final_events_table(3, {a, hostile, a}));
    EXPECT_EQ(final_events_bytes(t.start, t.size, header.start, header.size), a.size()) << std::hex << data_size;
  }
}
