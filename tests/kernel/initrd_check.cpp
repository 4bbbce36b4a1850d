// The initial RAM disk as the kernel finds it: the bytes from
// "kelvo,initrd-start" up to "kelvo,initrd-end", which the host compares
// with the file it offered.
#include "tests/kernel/kernel.h"

void report_initrd_bytes(report_line* line, const uefi_facts* facts) {
    // Both ends must lie in the 32-bit address space the kernel sees.
    if (facts->initrd_end <= facts->initrd_start || facts->initrd_end > 0x100000000ull)
        return;
    const u32 start = static_cast<u32>(facts->initrd_start);
    const u32 size = static_cast<u32>(facts->initrd_end - facts->initrd_start);
    const u8* bytes = reinterpret_cast<const u8*>(start);
    line_start(line, "initrd-bytes");
    line_value_hex32(line, start);
    line_field_hex32(line, "size", size);
    line_field_hex32(line, "crc", crc32_of(bytes, size));
    line_send(line);
}
