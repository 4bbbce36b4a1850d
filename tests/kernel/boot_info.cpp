// What r2 points to: a flattened device tree (magic 0xD00DFEED, big-endian)
// or an ATAG list (ATAG_CORE first). Both are read with small bounds-checked
// walkers of their own, so that a broken tree shows as a reported error, not
// as a wrong answer from the library under test.
#include "tests/kernel/kernel.h"

namespace {

const u32 FDT_MAGIC = 0xD00DFEED;
// Ten 32-bit words, the last read at offset 36. Requiring this much also keeps total_size - 16
// from wrapping below zero in later checks.
const u32 FDT_HEADER_SIZE = 40;
const u32 FDT_MAX_SIZE = 0x4000000;  // far more than any loader passes
const u32 FDT_BEGIN_NODE = 1;
const u32 FDT_END_NODE = 2;
const u32 FDT_PROP = 3;
const u32 FDT_NOP = 4;
const u32 FDT_END = 9;
// Limits the lines printed, not the count: with 20 reservations, 16 are listed and the total still
// says 20.
const u32 MAX_MEMRSV_LISTED = 16;
const u32 MAX_RANGES_LISTED = 32;
const u32 MAX_HEX_VALUE = 64;      // bytes of a property value shown in hex
const u32 MAX_TEXT_VALUE = 1100;   // bytes of a text value shown

const u32 ATAG_NONE = 0;
const u32 ATAG_CORE = 0x54410001;
const u32 ATAG_MEM = 0x54410002;
const u32 ATAG_INITRD2 = 0x54420005;
const u32 ATAG_CMDLINE = 0x54410009;
// Either limit ends a walk over a list that has no ATAG_NONE, so stray memory cannot keep the loop
// running.
const u32 MAX_ATAGS = 256;
const u32 MAX_ATAG_SPAN = 0x10000;

// Rounds up to a multiple of 4: 5 gives 8, 8 stays 8. Values above 0xFFFFFFFC would wrap to 0;
// callers pass lengths already bounded by the structure block.
u32 align4(u32 value) { return (value + 3) & ~3u; }

// Bytes left from offset to end; 0 once offset has passed end (a name's
// padding may carry it past a truncated block).
u32 remaining(u32 offset, u32 end) { return offset < end ? end - offset : 0; }

const u8* at(u32 address) { return reinterpret_cast<const u8*>(address); }

// A property value that is one printable NUL-terminated text.
bool is_text(const u8* value, u32 length) {
    // An empty value is not text, and testing it first keeps length - 1 from wrapping. A lone NUL
    // does count, as an empty text.
    if (length == 0 || value[length - 1] != '\0')
        return false;
    // Stops before the final NUL. A NUL further in is below 0x20 and fails, so a list such as
    // "a\0b\0" is shown in hex rather than as one text.
    for (u32 i = 0; i + 1 < length; ++i) {
        if (value[i] < 0x20 || value[i] >= 0x7F)
            return false;
    }
    return true;
}

// The bytes need no terminator: count is tested before each read, so a name shorter than the
// prefix simply does not match.
bool starts_with(const u8* bytes, u32 count, const char* prefix) {
    for (u32 i = 0; prefix[i]; ++i) {
        if (i >= count || bytes[i] != static_cast<u8>(prefix[i]))
            return false;
    }
    return true;
}

// The length of a NUL-terminated text that must end within `limit` bytes;
// `limit` itself when it does not.
u32 bounded_strlen(const u8* text, u32 limit) {
    // The limit is tested before the byte is read. Callers compare the result with the limit to
    // tell a missing terminator from a text that ends in time.
    u32 n = 0;
    while (n < limit && text[n] != '\0')
        ++n;
    return n;
}

// The item's value: a quoted text (without its terminating NUL) or the
// bytes in hex, which for a 4- or 8-byte property is its big-endian number.
void add_value(report_line* line, const u8* value, u32 length, bool as_text) {
    // "len" reports the property's full length even when less is printed: "quiet" with its NUL
    // shows five characters and len 6. A value over the limit is shortened and marked with
    // cut=yes.
    u32 shown = length;
    if (as_text && shown > 0 && value[shown - 1] == '\0')
        --shown;
    u32 limit = as_text ? MAX_TEXT_VALUE : MAX_HEX_VALUE;
    bool cut = shown > limit;
    if (cut)
        shown = limit;
    if (as_text)
        line_value_quoted(line, value, shown);
    else
        line_value_hexbytes(line, value, shown);
    line_field_dec(line, "len", length);
    if (cut)
        line_field_word(line, "cut", "yes");
}

// Offsets count from base, not from address 0. Once report_fdt has checked the header, both blocks
// lie within total_size and base + total_size does not wrap.
struct fdt_view {
    u32 base;
    u32 total_size;
    u32 struct_offset;
    u32 struct_end;
    u32 strings_offset;
    u32 strings_size;
};

// Collects what one child of the root says about itself until its end token, because device_type
// may come after reg. The pointers refer into the tree itself; nothing is copied.
struct memory_node {
    const u8* name;
    u32 name_length;
    bool is_memory;
    const u8* reg;
    u32 reg_length;
    const u8* usable;
    u32 usable_length;
};

// Joins big-endian cells, highest first: 0x1 and 0x80000000 give 0x180000000. Zero cells give 0.
// More than two would push the upper ones out, so report_ranges admits at most two.
u64 read_cells(const u8* p, u32 cells) {
    u64 value = 0;
    for (u32 i = 0; i < cells; ++i)
        value = (value << 32) | read_be32(p + 4 * i);
    return value;
}

void report_ranges(report_line* line, const char* item, const memory_node* node, const u8* value,
                   u32 length, u32 address_cells, u32 size_cells) {
    // May wrap for absurd cell counts read from the tree, so it is used only after both counts are
    // known to be at most 2.
    u32 entry_size = 4 * (address_cells + size_cells);
    // Whole entries only; counted without division (no run-time library).
    u32 whole = 0;
    // With 2 address cells and 1 size cell an entry is 12 bytes: length 24 gives whole 24 and two
    // ranges, while length 20 stops at 12 and is reported as bad-cells.
    if (address_cells <= 2 && size_cells <= 2 && entry_size != 0) {
        while (whole + entry_size <= length)
            whole += entry_size;
    }
    // The cell counts are tested again because whole stays 0 when they are unsupported, which
    // would match a zero length. With usable counts, an empty value passes and prints no ranges.
    if (address_cells > 2 || size_cells > 2 || entry_size == 0 || whole != length) {
        line_start(line, item);
        line_field_word(line, "error", "bad-cells");
        line_field_quoted(line, "node", node->name, node->name_length);
        line_field_dec(line, "len", length);
        line_field_dec(line, "address-cells", address_cells);
        line_field_dec(line, "size-cells", size_cells);
        line_send(line);
        return;
    }
    u32 listed = 0;
    for (u32 offset = 0; offset < length && listed < MAX_RANGES_LISTED; offset += entry_size, ++listed) {
        const u8* entry = value + offset;
        line_start(line, item);
        line_field_hex64(line, "base", read_cells(entry, address_cells));
        line_field_hex64(line, "size", read_cells(entry + 4 * address_cells, size_cells));
        line_field_quoted(line, "node", node->name, node->name_length);
        line_send(line);
    }
}

// Whether a property's list of NUL-terminated texts holds text.
bool list_has_text(const u8* value, u32 length, const char* text) {
    // start marks the current text and moves past each NUL. Texts are compared whole, so a longer
    // name that merely contains the wanted one does not match; a tail without a NUL is never
    // compared.
    u32 start = 0;
    for (u32 i = 0; i < length; ++i) {
        if (value[i] == '\0') {
            if (text_equal(value + start, i - start, text))
                return true;
            start = i + 1;
        }
    }
    return false;
}

u64 read_be64(const u8* p) { return (static_cast<u64>(read_be32(p)) << 32) | read_be32(p + 4); }

// The EFI stub's hand-over properties, kept for the reader of the firmware's
// tables.
void note_uefi_fact(uefi_facts* facts, const u8* name, u32 name_length, const u8* value, u32 length) {
    // The length is tested before the value is read, so a property of the wrong size leaves its
    // field as the caller set it and nothing is read past the value.
    if (length == 8 && text_equal(name, name_length, "kelvo,uefi-system-table"))
        facts->system_table = read_be64(value);
    else if (length == 8 && text_equal(name, name_length, "kelvo,uefi-mmap-start"))
        facts->mmap_start = read_be64(value);
    else if (length == 4 && text_equal(name, name_length, "kelvo,uefi-mmap-size"))
        facts->mmap_size = read_be32(value);
    else if (length == 4 && text_equal(name, name_length, "kelvo,uefi-mmap-desc-size"))
        facts->desc_size = read_be32(value);
    else if (length == 4 && text_equal(name, name_length, "kelvo,uefi-mmap-desc-ver"))
        facts->desc_version = read_be32(value);
    else if (length == 8 && text_equal(name, name_length, "kelvo,initrd-start"))
        facts->initrd_start = read_be64(value);
    else if (length == 8 && text_equal(name, name_length, "kelvo,initrd-end"))
        facts->initrd_end = read_be64(value);
}

// offset is relative to the start of the tree: the header field at fault (4 for totalsize, 8 for
// off-struct), or the position in the structure block where the walk stopped.
void report_fdt_error(report_line* line, const char* reason, u32 offset) {
    line_start(line, "fdt-walk");
    line_value_word(line, "error");
    line_field_word(line, "reason", reason);
    line_field_hex32(line, "offset", offset);
    line_send(line);
}

void report_memory_reservations(report_line* line, const fdt_view* fdt, u32 rsv_offset) {
    u32 count = 0;
    u32 offset = rsv_offset;
    bool terminated = false;
    // Needs room for a whole 16-byte entry. The subtraction cannot wrap because report_fdt has
    // already refused trees smaller than the header.
    while (offset <= fdt->total_size - 16) {
        const u8* entry = at(fdt->base + offset);
        u64 address = (static_cast<u64>(read_be32(entry)) << 32) | read_be32(entry + 4);
        u64 size = (static_cast<u64>(read_be32(entry + 8)) << 32) | read_be32(entry + 12);
        // Only a pair of zeros ends the list; an entry with size 0 at a non-zero address is still
        // listed and counted.
        if (address == 0 && size == 0) {
            terminated = true;
            break;
        }
        if (count < MAX_MEMRSV_LISTED) {
            line_start(line, "fdt-memrsv");
            line_field_hex64(line, "address", address);
            line_field_hex64(line, "size", size);
            line_send(line);
        }
        ++count;
        offset += 16;
    }
    line_start(line, "fdt-memrsv-count");
    line_value_dec(line, count);
    if (!terminated)
        line_field_word(line, "error", "unterminated");
    line_send(line);
}

// Expects base to be word-aligned with the magic already seen. It validates the header, lists the
// reservations, then walks the structure block once, stopping at the first error. Facts and lines
// produced before an error stay.
void report_fdt(report_line* line, u32 base, uefi_facts* facts) {
    const u8* header = at(base);
    fdt_view fdt;
    fdt.base = base;
    fdt.total_size = read_be32(header + 4);
    fdt.struct_offset = read_be32(header + 8);
    fdt.strings_offset = read_be32(header + 12);
    u32 rsv_offset = read_be32(header + 16);
    u32 version = read_be32(header + 20);
    u32 last_compatible = read_be32(header + 24);
    u32 boot_cpu = read_be32(header + 28);
    fdt.strings_size = read_be32(header + 32);
    u32 struct_size = read_be32(header + 36);

    // Sent before any validation, so a rejected tree still shows the header values that caused the
    // rejection.
    line_start(line, "fdt");
    line_value_hex32(line, base);
    line_field_hex32(line, "totalsize", fdt.total_size);
    line_field_dec(line, "version", version);
    line_field_dec(line, "last-comp-version", last_compatible);
    line_field_dec(line, "boot-cpuid", boot_cpu);
    line_field_hex32(line, "off-struct", fdt.struct_offset);
    line_field_hex32(line, "off-strings", fdt.strings_offset);
    line_field_hex32(line, "off-memrsv", rsv_offset);
    line_send(line);

    // Must come first, since the checks below subtract from total_size. The last test catches a
    // tree running past the top of the address space: 0xFFFFF000 + 0x2000 wraps to 0x1000.
    if (fdt.total_size < FDT_HEADER_SIZE || fdt.total_size > FDT_MAX_SIZE ||
        base + fdt.total_size < base) {
        report_fdt_error(line, "bad-totalsize", 4);
        return;
    }
    // A tree newer than 17 is accepted as long as it declares itself readable by a version 17
    // reader.
    if (version < 16 || last_compatible > 17) {
        report_fdt_error(line, "bad-version", 20);
        return;
    }
    // Before version 17 the header has no structure size, so the word read at offset 36 is
    // replaced by everything from the block's start to the tree's end. The inner test avoids a
    // wrap; a bad offset is then rejected just below.
    if (version < 17)
        struct_size = fdt.total_size - (fdt.struct_offset <= fdt.total_size ? fdt.struct_offset : 0);
    // Comparing the size with what is left, instead of adding offset and size, cannot overflow.
    // Tokens are 32-bit words, hence the alignment test.
    if (fdt.struct_offset > fdt.total_size || struct_size > fdt.total_size - fdt.struct_offset ||
        (fdt.struct_offset & 3) != 0) {
        report_fdt_error(line, "bad-struct-block", 8);
        return;
    }
    if (fdt.strings_offset > fdt.total_size ||
        fdt.strings_size > fdt.total_size - fdt.strings_offset) {
        report_fdt_error(line, "bad-strings-block", 12);
        return;
    }
    // Leaves room for at least the terminating entry; entries hold 64-bit numbers and so start on
    // 8-byte boundaries.
    if (rsv_offset > fdt.total_size - 16 || (rsv_offset & 7) != 0) {
        report_fdt_error(line, "bad-memrsv-block", 16);
        return;
    }
    fdt.struct_end = fdt.struct_offset + struct_size;
    report_memory_reservations(line, &fdt, rsv_offset);

    // 0 is outside the root, 1 inside it, 2 inside one of its children. Deeper nodes are counted
    // and checked for structure, but their properties are not interpreted.
    u32 depth = 0;
    u32 nodes = 0;
    u32 props = 0;
    u32 address_cells = 2;  // the defaults when the root does not say
    u32 size_cells = 1;
    bool address_cells_given = false;
    bool size_cells_given = false;
    bool root_reported = false;
    bool in_chosen = false;
    bool chosen_found = false;
    memory_node node = {nullptr, 0, false, nullptr, 0, nullptr, 0};
    bool ecam_node = false;  // compatible with "pci-host-ecam-generic"

    // Each pass consumes at least the four bytes of a token, so the walk ends at FDT_END, at an
    // error or at the end of the block.
    u32 offset = fdt.struct_offset;
    for (;;) {
        // Padding may have moved offset up to three bytes past struct_end, where a plain
        // subtraction would give a huge number.
        if (remaining(offset, fdt.struct_end) < 4) {
            report_fdt_error(line, "no-end-token", offset);
            return;
        }
        u32 token = read_be32(at(base + offset));
        u32 token_offset = offset;
        offset += 4;
        if (token == FDT_BEGIN_NODE) {
            const u8* name = at(base + offset);
            // The search stops at the block's end; reaching it means the name has no NUL.
            u32 name_length = bounded_strlen(name, fdt.struct_end - offset);
            if (name_length == fdt.struct_end - offset) {
                report_fdt_error(line, "unterminated-node-name", token_offset);
                return;
            }
            // The name is stored with its NUL and padded to a word: "memory" takes 7 bytes and
            // advances 8, the root's empty name advances 4.
            offset += align4(name_length + 1);
            ++depth;
            ++nodes;
            if (depth == 2) {
                // A node's properties precede its children, so the first child is the point where
                // the root's cell counts are final, whether given or default.
                if (!root_reported) {
                    line_start(line, "fdt-root");
                    if (address_cells_given)
                        line_field_dec(line, "address-cells", address_cells);
                    else
                        line_field_word(line, "address-cells", "absent");
                    if (size_cells_given)
                        line_field_dec(line, "size-cells", size_cells);
                    else
                        line_field_word(line, "size-cells", "absent");
                    line_send(line);
                    root_reported = true;
                }
                // Starts afresh for each child of the root, so that a reg or device_type from the
                // previous one is not carried over.
                node = {name, name_length, false, nullptr, 0, nullptr, 0};
                ecam_node = false;
                in_chosen = text_equal(name, name_length, "chosen");
                if (in_chosen) {
                    chosen_found = true;
                    report_word(line, "chosen", "present");
                }
            }
        } else if (token == FDT_END_NODE) {
            if (depth == 0) {
                report_fdt_error(line, "unbalanced-end-node", token_offset);
                return;
            }
            // The node is complete here, so its ranges can be decoded whatever order its
            // properties came in. This must run before depth is lowered.
            if (depth == 2) {
                if (node.is_memory && node.reg)
                    report_ranges(line, "fdt-memory", &node, node.reg, node.reg_length, address_cells,
                                  size_cells);
                if (node.is_memory && node.usable)
                    report_ranges(line, "fdt-usable-memory", &node, node.usable, node.usable_length,
                                  address_cells, size_cells);
                // Takes the first address in reg as one 64-bit number, which holds only with two
                // address cells. If several nodes match, the last one wins.
                if (ecam_node && node.reg && node.reg_length >= 8 && address_cells == 2)
                    facts->pci_ecam = read_be64(node.reg);
                in_chosen = false;
            }
            --depth;
        } else if (token == FDT_PROP) {
            if (remaining(offset, fdt.struct_end) < 8) {
                report_fdt_error(line, "truncated-property", token_offset);
                return;
            }
            u32 length = read_be32(at(base + offset));
            u32 name_offset = read_be32(at(base + offset + 4));
            offset += 8;
            // The eight bytes just consumed were known to be there, so this subtraction cannot
            // wrap. Checking length here also keeps the align4 below from overflowing.
            if (length > fdt.struct_end - offset) {
                report_fdt_error(line, "property-too-long", token_offset);
                return;
            }
            if (name_offset >= fdt.strings_size) {
                report_fdt_error(line, "bad-property-name", token_offset);
                return;
            }
            const u8* name = at(base + fdt.strings_offset + name_offset);
            // Names live in the strings block and are bounded by its end, not by the structure
            // block's.
            u32 name_length = bounded_strlen(name, fdt.strings_size - name_offset);
            if (name_length == fdt.strings_size - name_offset) {
                report_fdt_error(line, "unterminated-property-name", token_offset);
                return;
            }
            const u8* value = at(base + offset);
            // A 5-byte value advances 8, an empty one 0. The value pointer was taken before this
            // step.
            offset += align4(length);
            ++props;
            if (depth == 0) {
                report_fdt_error(line, "property-outside-node", token_offset);
                return;
            }
            // Only the root's own cell counts matter, as they describe the reg of its direct
            // children. The same property at depth 2 or below must not change them.
            if (depth == 1 && length == 4 && text_equal(name, name_length, "#address-cells")) {
                address_cells = read_be32(value);
                address_cells_given = true;
            } else if (depth == 1 && length == 4 && text_equal(name, name_length, "#size-cells")) {
                size_cells = read_be32(value);
                size_cells_given = true;
            } else if (depth == 2 && in_chosen) {
                note_uefi_fact(facts, name, name_length, value, length);
                line_start(line, "chosen.");
                line_bytes(line, name, name_length);
                // These values are shown in hex even when their bytes happen to be printable: 41
                // 42 43 00 would otherwise appear as "ABC". bootargs is the opposite case, quoted
                // whatever it contains.
                bool kelvo = starts_with(name, name_length, "kelvo,");
                bool as_text = text_equal(name, name_length, "bootargs") ||
                               (!kelvo && is_text(value, length));
                add_value(line, value, length, as_text);
                line_send(line);
            } else if (depth == 2) {
                if (text_equal(name, name_length, "compatible"))
                    ecam_node = ecam_node || list_has_text(value, length, "pci-host-ecam-generic");
                // Seven bytes are the six letters and the NUL; the length test comes first so that
                // value[6] is read only when it exists.
                if (text_equal(name, name_length, "device_type"))
                    node.is_memory = length == 7 && text_equal(value, 6, "memory") && value[6] == 0;
                else if (text_equal(name, name_length, "reg")) {
                    // Only remembered here: whether this is a memory node may not be known until a
                    // later property.
                    node.reg = value;
                    node.reg_length = length;
                } else if (text_equal(name, name_length, "kelvo,usable-memory")) {
                    node.usable = value;
                    node.usable_length = length;
                }
            }
        } else if (token == FDT_NOP) {
            continue;
        } else if (token == FDT_END) {
            // The end token counts only once each opened node has been closed.
            if (depth != 0) {
                report_fdt_error(line, "end-inside-node", token_offset);
                return;
            }
            break;
        } else {
            // An unknown token has no known length, so there is no way to skip it and go on.
            report_fdt_error(line, "bad-token", token_offset);
            return;
        }
    }
    line_start(line, "fdt-walk");
    line_value_word(line, "ok");
    line_field_dec(line, "nodes", nodes);
    line_field_dec(line, "props", props);
    line_field_word(line, "chosen", chosen_found ? "yes" : "no");
    line_send(line);
}

// Each tag starts with its size in words, header included, and its kind, both little-endian. The
// walk goes from tag to tag by that size until ATAG_NONE.
void report_atags(report_line* line, u32 base) {
    line_start(line, "atags");
    line_value_hex32(line, base);
    line_send(line);
    u32 offset = 0;
    u32 count = 0;
    for (;;) {
        // Tested before the tag is touched: eight bytes must fit for its two header words.
        if (count >= MAX_ATAGS || offset > MAX_ATAG_SPAN - 8) {
            line_start(line, "atags-end");
            line_value_word(line, "error");
            line_field_word(line, "reason", "too-long");
            line_field_dec(line, "count", count);
            line_send(line);
            return;
        }
        const u8* tag = at(base + offset);
        u32 size_words = read_le32(tag);
        u32 kind = read_le32(tag + 4);
        // Comes before the size check because the closing tag normally carries size 0, which that
        // check would refuse.
        if (kind == ATAG_NONE)
            break;
        // A size below 2 would make the payload wrap, and 0 would never advance. The upper bound
        // keeps the tag inside the span: at offset 65528 at most 2 words are left.
        if (size_words < 2 || size_words > (MAX_ATAG_SPAN - offset) / 4) {
            line_start(line, "atags-end");
            line_value_word(line, "error");
            line_field_word(line, "reason", "bad-size");
            line_field_hex32(line, "offset", offset);
            line_send(line);
            return;
        }
        u32 payload = 4 * (size_words - 2);
        const u8* data = tag + 8;
        // A core tag of 5 words has 12 payload bytes and is decoded; the 2-word form has none and
        // falls through to the generic line.
        if (kind == ATAG_CORE && payload >= 12) {
            line_start(line, "atag-core");
            line_field_hex32(line, "flags", read_le32(data));
            line_field_hex32(line, "pagesize", read_le32(data + 4));
            line_field_hex32(line, "rootdev", read_le32(data + 8));
            line_send(line);
        } else if (kind == ATAG_MEM && payload >= 8) {
            // The memory tag stores size before start, the reverse of the initrd tag below.
            line_start(line, "atag-mem");
            line_field_hex32(line, "start", read_le32(data + 4));
            line_field_hex32(line, "size", read_le32(data));
            line_send(line);
        } else if (kind == ATAG_INITRD2 && payload >= 8) {
            line_start(line, "atag-initrd2");
            line_field_hex32(line, "start", read_le32(data));
            line_field_hex32(line, "size", read_le32(data + 4));
            line_send(line);
        } else if (kind == ATAG_CMDLINE) {
            // The payload is padded to whole words, so the text ends at its NUL; without one, the
            // whole payload is taken.
            u32 length = bounded_strlen(data, payload);
            line_start(line, "atag-cmdline");
            add_value(line, data, length, true);
            line_send(line);
        } else {
            // Also takes known kinds whose payload is too short to decode.
            line_start(line, "atag");
            line_field_hex32(line, "tag", kind);
            line_field_dec(line, "words", size_words);
            line_send(line);
        }
        ++count;
        offset += 4 * size_words;
    }
    line_start(line, "atags-end");
    line_value_word(line, "ok");
    line_field_dec(line, "count", count);
    line_send(line);
}

}  // namespace

// Tells the two formats apart by their first words and hands over to the matching walker. facts is
// passed on only for a device tree; otherwise it keeps the caller's values.
void report_boot_info(report_line* line, u32 r2, uefi_facts* facts) {
    // r2 may hold anything; it is read only when it could point to a tree or
    // a tag list at all.
    if (r2 == 0 || (r2 & 3) != 0) {
        report_word(line, "boot-info", "none");
        return;
    }
    const u8* p = at(r2);
    // Read big-endian, so the bytes in memory are D0 0D FE ED. The tag list test below reads the
    // same word little-endian, as a size of 2 or 5 words.
    if (read_be32(p) == FDT_MAGIC) {
        report_word(line, "boot-info", "fdt");
        report_fdt(line, r2, facts);
    } else if (read_le32(p + 4) == ATAG_CORE && (read_le32(p) == 2 || read_le32(p) == 5)) {
        report_word(line, "boot-info", "atags");
        report_atags(line, r2);
    } else {
        // The word found is included so that the log shows what r2 pointed to when neither format
        // matched.
        line_start(line, "boot-info");
        line_value_word(line, "none");
        line_field_hex32(line, "first-word", read_le32(p));
        line_send(line);
    }
}
