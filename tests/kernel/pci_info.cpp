// PCI-to-PCI bridges on bus 0 of a generic ECAM host bridge, read straight
// from configuration space: whether the boot left their bus mastering on.
#include "tests/kernel/kernel.h"

namespace {

const u32 DEVICES_PER_BUS = 32;
const u32 FUNCTION_SPACE = 0x1000;  // ECAM: 4 KiB per function, 8 per device
const u32 BRIDGE_CLASS = 0x0604;

u32 read16(u32 address) {
    const volatile unsigned short* p = reinterpret_cast<const volatile unsigned short*>(address);
    return *p;
}

}  // namespace

void report_pci_bridges(report_line* line, u64 ecam) {
    // Only a configuration space the kernel can reach with the MMU off.
    if (ecam == 0 || ecam > 0xFFFFFFFFull - DEVICES_PER_BUS * 8 * FUNCTION_SPACE)
        return;
    const u32 base = static_cast<u32>(ecam);
    for (u32 device = 0; device < DEVICES_PER_BUS; ++device) {
        const u32 function0 = base + device * 8 * FUNCTION_SPACE;
        if (read16(function0) == 0xFFFF)
            continue;
        if (read16(function0 + 0x0A) != BRIDGE_CLASS)
            continue;
        line_start(line, "pci-bridge");
        line_field_dec(line, "device", device);
        line_field_hex32(line, "command", read16(function0 + 0x04));
        line_send(line);
    }
}
