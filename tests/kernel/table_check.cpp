// Checks the first-level translation table that a boot image leaves 16 KiB
// below the kernel: 4096 flat section descriptors at
// T = (entry - 0x4000) & ~0x3FFF. Inside a 256 MiB window from T rounded
// down to 256 KiB every section carries the RAM flags, outside it is
// uncached (0xC12), except for the sections of the boot code, which may also
// carry the RAM flags ("forced" sections). The RAM flags differ by family:
// 0x0E on ARMv7 ("v7" rule), 0x1E on the earlier families ("v4" rule).
// Whether a table is to be expected depends on the core, so this only
// reports what it finds; the host decides.
#include "tests/kernel/kernel.h"

namespace {

const u32 TABLE_SIZE = 0x4000;
const u32 ENTRIES = 4096;
const u32 WINDOW_SIZE = 0x10000000;
const u32 UNCACHED = 0xC12;
const u32 MAX_FORCED_LISTED = 4;

struct rule_result {
    u32 matches;          // entries that fit the rule (forced ones included)
    u32 first_bad;        // index of the first entry that does not, or ENTRIES
    u32 first_bad_value;
    u32 first_bad_expected;
    u32 forced_count;
    u32 forced[MAX_FORCED_LISTED];
};

bool in_window(u32 section, u32 window_base) {
    u32 window_end = window_base + WINDOW_SIZE;
    if (window_end > window_base)
        return section >= window_base && section < window_end;
    // The window would pass 4 GiB: the part below 4 GiB may be mapped either way.
    return false;
}

bool wraps_window(u32 section, u32 window_base) {
    return window_base + WINDOW_SIZE < window_base && section >= window_base;
}

void note_bad(rule_result* result, u32 index, u32 value, u32 expected) {
    if (result->first_bad == ENTRIES) {
        result->first_bad = index;
        result->first_bad_value = value;
        result->first_bad_expected = expected;
    }
}

void check_rule(const volatile u32* table, u32 window_base, u32 ram_flags, rule_result* result) {
    result->matches = 0;
    result->first_bad = ENTRIES;
    result->first_bad_value = 0;
    result->first_bad_expected = 0;
    result->forced_count = 0;
    for (u32 i = 0; i < ENTRIES; ++i) {
        u32 section = i << 20;
        u32 value = table[i];
        u32 cached = section | 0xC00 | ram_flags;
        u32 uncached = section | UNCACHED;
        if (in_window(section, window_base)) {
            if (value == cached)
                ++result->matches;
            else
                note_bad(result, i, value, cached);
        } else if (value == uncached || (wraps_window(section, window_base) && value == cached)) {
            ++result->matches;
        } else if (value == cached) {
            ++result->matches;
            if (result->forced_count < MAX_FORCED_LISTED)
                result->forced[result->forced_count] = i;
            ++result->forced_count;
        } else {
            note_bad(result, i, value, uncached);
        }
    }
}

// The boot code's sections: at most three (code that straddles a boundary
// below the map builder's section, that section, the next), each next to
// the one before.
// Returns the position in the forced list of the first section that breaks
// this, or the count when none does.
const u32 MAX_FORCED = 3;

u32 first_implausible_forced(const rule_result* result) {
    for (u32 k = 1; k < result->forced_count; ++k) {
        if (k == MAX_FORCED || result->forced[k] != result->forced[k - 1] + 1)
            return k;
    }
    return result->forced_count;
}

bool forced_plausible(const rule_result* result) {
    return first_implausible_forced(result) == result->forced_count;
}

void add_forced(report_line* line, const rule_result* result) {
    if (result->forced_count == 0) {
        line_field_word(line, "forced", "none");
        return;
    }
    line_field_hex32(line, "forced", result->forced[0] << 20);
    u32 listed = result->forced_count < MAX_FORCED_LISTED ? result->forced_count : MAX_FORCED_LISTED;
    for (u32 k = 1; k < listed; ++k) {
        line_text(line, ",");
        line_hex32(line, result->forced[k] << 20);
    }
    line_field_dec(line, "forced-count", result->forced_count);
}

}  // namespace

void report_translation_table(report_line* line, u32 entry) {
    line_start(line, "table");
    if (entry < TABLE_SIZE) {
        line_value_word(line, "absent");
        line_field_word(line, "reason", "no-room");
        line_send(line);
        return;
    }
    u32 base = (entry - TABLE_SIZE) & ~(TABLE_SIZE - 1);
    u32 window_base = base & ~0x3FFFFu;
    const volatile u32* table = reinterpret_cast<const volatile u32*>(base);

    rule_result v7;
    rule_result v4;
    check_rule(table, window_base, 0x0E, &v7);
    check_rule(table, window_base, 0x1E, &v4);
    const rule_result* best = v7.matches >= v4.matches ? &v7 : &v4;

    if (best->matches == 0) {
        line_value_word(line, "absent");
    } else if (best->matches == ENTRIES && forced_plausible(best)) {
        line_value_word(line, "ok");
    } else {
        line_value_word(line, "mismatch");
    }
    line_field_hex32(line, "addr", base);
    line_field_hex32(line, "window", window_base);
    if (best->matches != 0) {
        line_field_word(line, "rule", best == &v7 ? "v7" : "v4");
        add_forced(line, best);
        if (best->first_bad != ENTRIES) {
            line_field_dec(line, "first-bad", best->first_bad);
            line_field_hex32(line, "value", best->first_bad_value);
            line_field_hex32(line, "expected", best->first_bad_expected);
        } else if (!forced_plausible(best)) {
            u32 index = best->forced[first_implausible_forced(best)];
            line_field_dec(line, "first-bad", index);
            line_field_hex32(line, "value", table[index]);
            line_field_hex32(line, "expected", (index << 20) | UNCACHED);
        }
    }
    line_field_dec(line, "v7-matches", v7.matches);
    line_field_dec(line, "v4-matches", v4.matches);
    line_send(line);
}
