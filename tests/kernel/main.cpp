// The test kernel's report, in a fixed order: entry registers and state,
// processor registers, the translation table below the kernel, the body's
// CRC-32, what r2 points to, and the verdict. The verdict covers only what
// the kernel can judge alone (an intact body and r0 = 0); everything else
// is for the host to compare with what it expects.
#include "tests/kernel/kernel.h"

namespace {

const u32 REPORT_FORMAT_VERSION = 1;

}  // namespace

extern "C" void kernel_main(const entry_state* state) __attribute__((noreturn));

extern "C" void kernel_main(const entry_state* state) {
    report_line line;
    line_start(&line, "begin");
    line_field_dec(&line, "format", REPORT_FORMAT_VERSION);
    line_send(&line);

    report_hex32(&line, "entry", state->entry);
    report_hex32(&line, "r0", state->r0);
    report_hex32(&line, "r1", state->r1);
    report_hex32(&line, "r2", state->r2);
    report_cpu_state(&line, state->cpsr);
    report_translation_table(&line, state->entry);
    bool body_good = report_body_check(&line);
    uefi_facts facts;
    memset(&facts, 0, sizeof facts);
    report_boot_info(&line, state->r2, &facts);
    report_uefi_info(&line, &facts);
    report_initrd_bytes(&line, &facts);
    report_tpm_event_log(&line, &facts);
    report_pci_bridges(&line, facts.pci_ecam);

    bool r0_good = state->r0 == 0;
    line_start(&line, "end");
    if (body_good && r0_good) {
        line_field_word(&line, "status", "pass");
    } else {
        line_field_word(&line, "status", "fail");
        line_field_word(&line, "reason", !body_good ? (r0_good ? "body-crc" : "body-crc,r0") : "r0");
    }
    line_send(&line);
    semihost_exit(body_good && r0_good);
}
