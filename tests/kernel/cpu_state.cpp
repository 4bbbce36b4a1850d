// Processor registers as the kernel finds them. A read of a coprocessor
// register that a core lacks is an undefined instruction, so each read is
// guarded by what MIDR (and, on cores with the CPUID scheme, ID_MMFR0) says
// the core has, and the HYP registers are read only in HYP mode.
#include "tests/kernel/kernel.h"

#define READ_CP15(opc1, crn, crm, opc2)                                                        \
    ({                                                                                         \
        u32 value_;                                                                            \
        asm volatile("mrc p15, " #opc1 ", %0, " #crn ", " #crm ", " #opc2 : "=r"(value_));     \
        value_;                                                                                \
    })

namespace {

const u32 MODE_HYP = 0x1A;
const u32 MIDR_ARCH_CPUID = 0xF;
const u32 MIDR_ARCH_V6 = 0x7;

const char* mode_name(u32 mode) {
    if (mode == 0x10) return "usr";
    if (mode == 0x11) return "fiq";
    if (mode == 0x12) return "irq";
    if (mode == 0x13) return "svc";
    if (mode == 0x16) return "mon";
    if (mode == 0x17) return "abt";
    if (mode == 0x1A) return "hyp";
    if (mode == 0x1B) return "und";
    if (mode == 0x1F) return "sys";
    return "other";
}

// ARM's 740 and 94x parts: a protection unit, and no ID registers to say so.
bool has_v5_protection_unit(u32 midr) {
    u32 part_high = (midr >> 8) & 0xFF;
    return (midr >> 24) == 0x41 && (part_high == 0x74 || part_high == 0x94);
}

void report_hyp_registers(report_line* line) {
    report_hex32(line, "hsctlr", READ_CP15(4, c1, c0, 0));
    report_hex32(line, "hcr", READ_CP15(4, c1, c1, 0));
    report_hex32(line, "hdcr", READ_CP15(4, c1, c1, 1));
    report_hex32(line, "hcptr", READ_CP15(4, c1, c1, 2));
    report_hex32(line, "hstr", READ_CP15(4, c1, c1, 3));
    report_hex32(line, "hvbar", READ_CP15(4, c12, c0, 0));
    report_hex32(line, "vpidr", READ_CP15(4, c0, c0, 0));
    report_hex32(line, "vmpidr", READ_CP15(4, c0, c0, 5));
    // In HYP mode these read the real values, not VPIDR and VMPIDR.
    report_hex32(line, "hyp-midr", READ_CP15(0, c0, c0, 0));
    report_hex32(line, "hyp-mpidr", READ_CP15(0, c0, c0, 5));
}

void report_protection_unit(report_line* line) {
    line_start(line, "mpu");
    line_field_hex32(line, "region7-d", READ_CP15(0, c6, c7, 0));
    line_field_hex32(line, "region7-i", READ_CP15(0, c6, c7, 1));
    line_field_hex32(line, "cacheable-d", READ_CP15(0, c2, c0, 0));
    line_field_hex32(line, "cacheable-i", READ_CP15(0, c2, c0, 1));
    line_field_hex32(line, "bufferable", READ_CP15(0, c3, c0, 0));
    line_field_hex32(line, "ap-d", READ_CP15(0, c5, c0, 0));
    line_field_hex32(line, "ap-i", READ_CP15(0, c5, c0, 1));
    line_send(line);
}

}  // namespace

void report_cpu_state(report_line* line, u32 cpsr) {
    u32 mode = cpsr & 0x1F;
    line_start(line, "cpsr");
    line_value_hex32(line, cpsr);
    line_field_word(line, "mode", mode_name(mode));
    line_field_word(line, "irq", (cpsr & 0x80) ? "masked" : "open");
    line_field_word(line, "fiq", (cpsr & 0x40) ? "masked" : "open");
    line_field_word(line, "abort", (cpsr & 0x100) ? "masked" : "open");
    line_field_word(line, "state", (cpsr & 0x20) ? "thumb" : "arm");
    line_send(line);

    u32 midr = READ_CP15(0, c0, c0, 0);
    u32 arch = (midr >> 16) & 0xF;
    bool cpuid = arch == MIDR_ARCH_CPUID;
    bool vmsa;
    bool pmsa;
    report_hex32(line, "midr", midr);
    if (cpuid) {
        u32 id_pfr1 = READ_CP15(0, c0, c1, 1);
        u32 id_mmfr0 = READ_CP15(0, c0, c1, 4);
        report_hex32(line, "id_pfr1", id_pfr1);
        report_hex32(line, "id_mmfr0", id_mmfr0);
        vmsa = (id_mmfr0 & 0xF) != 0;
        pmsa = !vmsa && ((id_mmfr0 >> 4) & 0xF) != 0;
    } else {
        pmsa = has_v5_protection_unit(midr);
        vmsa = !pmsa;
    }
    line_start(line, "cpu");
    line_field_hex32(line, "arch", arch);
    line_field_word(line, "cpuid-scheme", cpuid ? "yes" : "no");
    line_field_word(line, "memory-system", vmsa ? "vmsa" : (pmsa ? "pmsa" : "none"));
    line_send(line);

    report_hex32(line, "sctlr", READ_CP15(0, c1, c0, 0));
    if (vmsa) {
        report_hex32(line, "ttbr0", READ_CP15(0, c2, c0, 0));
        // TTBCR came with ARMv6.
        if (cpuid || arch == MIDR_ARCH_V6)
            report_hex32(line, "ttbcr", READ_CP15(0, c2, c0, 2));
        report_hex32(line, "dacr", READ_CP15(0, c3, c0, 0));
    }
    if (pmsa && !cpuid)
        report_protection_unit(line);
    if (mode == MODE_HYP)
        report_hyp_registers(line);
}
