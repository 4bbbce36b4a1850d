// What a UEFI boot left for the kernel beyond the device tree: the final
// memory map that "/chosen" points to, and the system table's configuration
// tables. After SetVirtualAddressMap the firmware may have turned pointers
// inside its runtime regions into virtual addresses; they are taken back to
// physical ones through the map's runtime descriptors, since the kernel runs
// with the MMU off.
#include "tests/kernel/kernel.h"

namespace {

const u32 MIN_DESCRIPTOR_SIZE = 40;
const u32 MAX_DESCRIPTORS = 512;
const u32 MAX_TABLES = 64;
const u32 TABLE_BYTES_SHOWN = 64;
const u64 MEMORY_RUNTIME = 0x8000000000000000ull;
const u32 SYSTEM_TABLE_SIGNATURE_LOW = 0x20494249;   // "IBI "
const u32 SYSTEM_TABLE_SIGNATURE_HIGH = 0x54535953;  // "SYST"

const u8* at(u64 address) { return reinterpret_cast<const u8*>(static_cast<u32>(address)); }

u64 read_le64(const u8* p) { return (static_cast<u64>(read_le32(p + 4)) << 32) | read_le32(p); }

struct memory_map {
    const u8* start;
    u32 count;
    u32 desc_size;
};

// A pointer the firmware may have converted: back to its physical address
// when it lies inside a runtime region's virtual range.
u64 to_physical(const memory_map* map, u64 address) {
    for (u32 i = 0; i < map->count; ++i) {
        const u8* d = map->start + i * map->desc_size;
        u64 physical = read_le64(d + 8);
        u64 virt = read_le64(d + 16);
        u64 bytes = read_le64(d + 24) << 12;
        if ((read_le64(d + 32) & MEMORY_RUNTIME) != 0 && virt != physical && address >= virt &&
            address - virt < bytes)
            return physical + (address - virt);
    }
    return address;
}

// size / desc_size when it divides exactly into at most MAX_DESCRIPTORS,
// else MAX_DESCRIPTORS + 1 (the kernel has no division routine).
u32 descriptor_count(u32 size, u32 desc_size) {
    u32 count = 0;
    while (size >= desc_size && count <= MAX_DESCRIPTORS) {
        size -= desc_size;
        ++count;
    }
    return size == 0 ? count : MAX_DESCRIPTORS + 1;
}

void report_memory_map(report_line* line, const uefi_facts* facts, memory_map* map) {
    line_start(line, "uefi-mmap");
    line_value_hex32(line, static_cast<u32>(facts->mmap_start));
    line_field_dec(line, "size", facts->mmap_size);
    line_field_dec(line, "desc-size", facts->desc_size);
    line_field_dec(line, "desc-ver", facts->desc_version);
    if (facts->desc_size < MIN_DESCRIPTOR_SIZE || (facts->desc_size & 7) != 0 ||
        descriptor_count(facts->mmap_size, facts->desc_size) > MAX_DESCRIPTORS || (facts->mmap_start >> 32) != 0) {
        line_field_word(line, "verdict", "unusable");
        line_send(line);
        return;
    }
    map->start = at(facts->mmap_start);
    map->count = descriptor_count(facts->mmap_size, facts->desc_size);
    map->desc_size = facts->desc_size;
    line_field_dec(line, "count", map->count);
    line_send(line);
    for (u32 i = 0; i < map->count; ++i) {
        const u8* d = map->start + i * map->desc_size;
        line_start(line, "uefi-mmap-entry");
        line_field_dec(line, "type", read_le32(d));
        line_field_hex64(line, "phys", read_le64(d + 8));
        line_field_hex64(line, "virt", read_le64(d + 16));
        line_field_hex64(line, "pages", read_le64(d + 24));
        line_field_hex64(line, "attr", read_le64(d + 32));
        line_send(line);
    }
}

void put_guid(report_line* line, const u8* guid) {
    // The usual text form: the first three fields are little-endian.
    static const u8 order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    static const char digits[] = "0123456789abcdef";
    char text[37];
    u32 n = 0;
    for (u32 i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text[n++] = '-';
        u8 byte = guid[order[i]];
        text[n++] = digits[byte >> 4];
        text[n++] = digits[byte & 15];
    }
    text[n] = '\0';
    line_field_word(line, "guid", text);
}

void report_config_tables(report_line* line, const uefi_facts* facts, const memory_map* map) {
    const u8* table = at(facts->system_table);
    line_start(line, "uefi-system-table");
    line_value_hex32(line, static_cast<u32>(facts->system_table));
    bool signed_right = read_le32(table) == SYSTEM_TABLE_SIGNATURE_LOW &&
                        read_le32(table + 4) == SYSTEM_TABLE_SIGNATURE_HIGH;
    line_field_word(line, "signature", signed_right ? "ok" : "bad");
    u32 count = read_le32(table + 64);
    u64 array = to_physical(map, read_le32(table + 68));
    line_field_dec(line, "tables", count);
    line_field_hex32(line, "array", static_cast<u32>(array));
    line_send(line);
    if (!signed_right || count > MAX_TABLES)
        return;
    for (u32 i = 0; i < count; ++i) {
        const u8* entry = at(array) + 20 * i;
        u64 address = to_physical(map, read_le32(entry + 16));
        line_start(line, "uefi-config-table");
        put_guid(line, entry);
        line_field_hex32(line, "addr", static_cast<u32>(address));
        line_send(line);
        // The first bytes of each table, for the host to compare with the
        // layout it expects; only RAM is read (virt puts RAM at 1 GiB).
        if (address >= 0x40000000) {
            line_start(line, "uefi-config-table-bytes");
            line_value_hexbytes(line, at(address), TABLE_BYTES_SHOWN);
            line_send(line);
        }
    }
}

}  // namespace

void report_uefi_info(report_line* line, const uefi_facts* facts) {
    if (facts->system_table == 0 || (facts->system_table >> 32) != 0)
        return;
    memory_map map = {nullptr, 0, 0};
    if (facts->mmap_start != 0)
        report_memory_map(line, facts, &map);
    report_config_tables(line, facts, &map);
}

u64 uefi_config_table_address(const uefi_facts* facts, const u8* guid) {
    if (facts->system_table == 0 || (facts->system_table >> 32) != 0)
        return 0;
    memory_map map = {nullptr, 0, 0};
    if (facts->mmap_start != 0 && (facts->mmap_start >> 32) == 0 && facts->desc_size >= MIN_DESCRIPTOR_SIZE &&
        (facts->desc_size & 7) == 0 && descriptor_count(facts->mmap_size, facts->desc_size) <= MAX_DESCRIPTORS)
        map = {at(facts->mmap_start), descriptor_count(facts->mmap_size, facts->desc_size), facts->desc_size};
    const u8* table = at(facts->system_table);
    if (read_le32(table) != SYSTEM_TABLE_SIGNATURE_LOW || read_le32(table + 4) != SYSTEM_TABLE_SIGNATURE_HIGH)
        return 0;
    const u32 count = read_le32(table + 64);
    const u8* array = at(to_physical(&map, read_le32(table + 68)));
    for (u32 i = 0; i < count && i < MAX_TABLES; ++i) {
        const u8* entry = array + 20 * i;
        u32 same = 0;
        while (same < 16 && entry[same] == guid[same])
            ++same;
        if (same == 16)
            return to_physical(&map, read_le32(entry + 16));
    }
    return 0;
}
