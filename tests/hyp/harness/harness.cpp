// Checks of the HYP stub on a core that QEMU enters in HYP mode.
//
// 1. HYP mode: dirty the HYP and virtualisation registers, call
//    hyp_mode_prepare with a sentinel in every register and sp pointing at no
//    memory, and check the registers it may change and the values it leaves.
//    Done twice: at the stub's link address and on a copy of its section
//    elsewhere in RAM, which must install the copy's vector table.
// 2. Leave HYP for SVC mode as the boot entry does, then exercise the HVC
//    call protocol through the copy's vectors: unserved call numbers, call 0,
//    and through recording vectors (installed by call 0) that read HVBAR, HSR
//    and ELR_hyp in HYP mode before handing the HVC on to the stub.
// 3. hyp_mode_prepare in SVC, SYS and USR mode changes only r4 and the flags
//    and writes neither SCTLR nor HVBAR.
// 4. Enter HYP mode again the way the hand-over does: call 0 with a table of
//    our own, then an HVC from SVC mode through its HYP trap entry.
//
// Reports "hyp: ok ..." and "hyp: FAIL ..." lines and a few "hyp: fact ..."
// lines over semihosting and exits with 0x20026 only when nothing failed.
#include "harness.h"

namespace {

constexpr uint32_t SEMI_WRITE0 = 0x04;
constexpr uint32_t SEMI_EXIT = 0x18;
constexpr uint32_t EXIT_PASS = 0x20026;
constexpr uint32_t EXIT_FAIL = 0x20024;

constexpr uint32_t MODE_MASK = 0x1F;
constexpr uint32_t MODE_USR = 0x10;
constexpr uint32_t MODE_SVC = 0x13;
constexpr uint32_t MODE_HYP = 0x1A;
constexpr uint32_t MODE_SYS = 0x1F;
constexpr uint32_t PSR_AIF = 0x1C0;
constexpr uint32_t PSR_NZCV = 0xF0000000;

constexpr uint32_t CALL_UNKNOWN_RESULT = 0x0BADCA11;
constexpr uint32_t HSR_EC_HVC = 0x12;

constexpr uint32_t SCTLR_SET_BY_STUB = 1u << 5;
constexpr uint32_t SCTLR_CLEARED_BY_STUB = (1u << 7) | (1u << 8) | (1u << 19) | (1u << 20);

// Where the stub's section is copied: 32-byte aligned, clear of the harness
// (at 0x40010000) and of QEMU's device tree (at 0x48000000).
constexpr uint32_t STUB_COPY_BASE = 0x40200460;

// No memory answers here: a stub that touched its stack would abort.
constexpr uint32_t SP_SENTINEL = 0xDEAD5EA0;

// Bits of the may-change mask beyond r0-r12.
constexpr uint32_t MAY_SP = 1u << 13;
constexpr uint32_t MAY_FLAGS = 1u << 14;

#define CP15_REGISTER(name, opc1, crn, crm, opc2)                                         \
  inline uint32_t read_##name() {                                                         \
    uint32_t v;                                                                           \
    asm volatile("mrc p15, " #opc1 ", %0, " #crn ", " #crm ", " #opc2 : "=r"(v));         \
    return v;                                                                             \
  }                                                                                       \
  inline void write_##name(uint32_t v) {                                                  \
    asm volatile("mcr p15, " #opc1 ", %0, " #crn ", " #crm ", " #opc2 ::"r"(v) : "memory"); \
  }

CP15_REGISTER(midr, 0, c0, c0, 0)
CP15_REGISTER(mpidr, 0, c0, c0, 5)
CP15_REGISTER(id_pfr1, 0, c0, c1, 1)
CP15_REGISTER(sctlr, 0, c1, c0, 0)
CP15_REGISTER(vbar, 0, c12, c0, 0)
CP15_REGISTER(vpidr, 4, c0, c0, 0)
CP15_REGISTER(vmpidr, 4, c0, c0, 5)
CP15_REGISTER(hsctlr, 4, c1, c0, 0)
CP15_REGISTER(hcr, 4, c1, c1, 0)
CP15_REGISTER(hdcr, 4, c1, c1, 1)
CP15_REGISTER(hcptr, 4, c1, c1, 2)
CP15_REGISTER(hstr, 4, c1, c1, 3)
CP15_REGISTER(hvbar, 4, c12, c0, 0)
CP15_REGISTER(icc_hsre, 4, c12, c9, 5)
CP15_REGISTER(ich_hcr, 4, c12, c11, 0)

inline void isb() { asm volatile("isb" ::: "memory"); }

inline uint32_t read_cpsr() {
  uint32_t v;
  asm volatile("mrs %0, cpsr" : "=r"(v));
  return v;
}

uint32_t semihost(uint32_t op, uint32_t arg) {
  register uint32_t r0 asm("r0") = op;
  register uint32_t r1 asm("r1") = arg;
  asm volatile("svc 0x123456" : "+r"(r0) : "r"(r1) : "memory");
  return r0;
}

void put(const char *text) { semihost(SEMI_WRITE0, reinterpret_cast<uint32_t>(text)); }

void put_hex(uint32_t v) {
  char text[11];
  text[0] = '0';
  text[1] = 'x';
  for (int i = 0; i < 8; ++i) text[2 + i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 0xF];
  text[10] = 0;
  put(text);
}

void put_dec(uint32_t v) {
  char text[11];
  int n = 10;
  text[n] = 0;
  do {
    text[--n] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  put(text + n);
}

uint32_t checks_run;
uint32_t checks_failed;

void check(bool ok, const char *what) {
  ++checks_run;
  if (!ok) ++checks_failed;
  put(ok ? "hyp: ok   " : "hyp: FAIL ");
  put(what);
  put("\n");
}

void check_eq(const char *what, uint32_t got, uint32_t want) {
  ++checks_run;
  if (got != want) ++checks_failed;
  put(got == want ? "hyp: ok   " : "hyp: FAIL ");
  put(what);
  put(" = ");
  put_hex(got);
  if (got != want) {
    put(", expected ");
    put_hex(want);
  }
  put("\n");
}

void fact(const char *what, uint32_t value) {
  put("hyp: fact ");
  put(what);
  put(" = ");
  put_hex(value);
  put("\n");
}

void section(const char *title) {
  put("hyp: -- ");
  put(title);
  put("\n");
}

[[noreturn]] void finish() {
  put("hyp: ");
  put_dec(checks_run);
  put(" checks, ");
  put_dec(checks_failed);
  put(" failed\n");
  bool pass = checks_failed == 0 && checks_run != 0;
  put(pass ? "hyp harness: PASS\n" : "hyp harness: FAIL\n");
  semihost(SEMI_EXIT, pass ? EXIT_PASS : EXIT_FAIL);
  for (;;) {
  }
}

const char *const REGISTER_NAMES[14] = {"r0", "r1", "r2", "r3", "r4",  "r5",  "r6",
                                        "r7", "r8", "r9", "r10", "r11", "r12", "sp"};

regs sentinels(uint32_t flags) {
  regs in = {};
  for (uint32_t i = 0; i < 13; ++i) in.r[i] = 0xA5005A5A | (i << 16);
  in.sp = SP_SENTINEL;
  in.cpsr = flags;
  return in;
}

// Every register outside may_change, lr and the CPSR (but for the flags when
// MAY_FLAGS is given) must come back as they went in.
void expect_kept(const char *what, const regs &in, const regs &out, uint32_t may_change) {
  bool ok = true;
  for (uint32_t i = 0; i < 14; ++i) {
    if (may_change & (1u << i)) continue;
    uint32_t before = i < 13 ? in.r[i] : in.sp;
    uint32_t after = i < 13 ? out.r[i] : out.sp;
    if (before != after) {
      put("hyp:      ");
      put(REGISTER_NAMES[i]);
      put(" changed from ");
      put_hex(before);
      put(" to ");
      put_hex(after);
      put("\n");
      ok = false;
    }
  }
  if (out.lr != reinterpret_cast<uint32_t>(call_return_point)) {
    put("hyp:      lr = ");
    put_hex(out.lr);
    put("\n");
    ok = false;
  }
  if (((out.cpsr_before ^ in.cpsr) & PSR_NZCV) != 0) {
    put("hyp:      the flags could not be set up\n");
    ok = false;
  }
  uint32_t allowed = (may_change & MAY_FLAGS) ? PSR_NZCV : 0;
  if (((out.cpsr ^ out.cpsr_before) & ~allowed) != 0) {
    put("hyp:      CPSR changed from ");
    put_hex(out.cpsr_before);
    put(" to ");
    put_hex(out.cpsr);
    put("\n");
    ok = false;
  }
  check(ok, what);
}

uint32_t address_of(const void *p) { return reinterpret_cast<uint32_t>(p); }
uint32_t address_of(void (*f)()) { return reinterpret_cast<uint32_t>(f); }

// The stub, either where it was linked or in its copy.
struct stub_place {
  uint32_t prepare;
  uint32_t set_vector_base;
  uint32_t trap_handler;
  uint32_t vector_table;
};

stub_place linked_stub() {
  return {address_of(hyp_mode_prepare), address_of(hvc_set_vector_base),
          address_of(hyp_trap_handler), address_of(hyp_vector_table)};
}

stub_place copy_stub() {
  const uint32_t *from = hyp_section_start;
  uint32_t *to = reinterpret_cast<uint32_t *>(STUB_COPY_BASE);
  uint32_t words = static_cast<uint32_t>(hyp_section_end - hyp_section_start);
  for (uint32_t i = 0; i < words; ++i) to[i] = from[i];
  asm volatile("mcr p15, 0, %0, c7, c5, 0\n\tdsb\n\tisb" ::"r"(0) : "memory");  // ICIALLU
  uint32_t start = address_of(hyp_section_start);
  auto moved = [start](uint32_t linked) { return STUB_COPY_BASE + (linked - start); };
  stub_place linked = linked_stub();
  return {moved(linked.prepare), moved(linked.set_vector_base), moved(linked.trap_handler),
          moved(linked.vector_table)};
}

uint32_t real_midr;
uint32_t real_mpidr;
bool gic_sysregs;

void report_processor() {
  section("processor");
  real_midr = read_midr();
  real_mpidr = read_mpidr();
  uint32_t pfr1 = read_id_pfr1();
  fact("MIDR", real_midr);
  fact("MPIDR", real_mpidr);
  fact("ID_PFR1", pfr1);
  fact("ID_PFR1.GIC", pfr1 >> 28);
  gic_sysregs = (pfr1 >> 28) != 0;
}

// A register check that also fails when the register already held the
// expected value before the call, so that the check would prove nothing.
void check_set(const char *what, uint32_t got, uint32_t want, uint32_t before) {
  check_eq(what, got, want);
  if (before == want) {
    ++checks_failed;
    put("hyp: FAIL   ... but it held that value before the call already\n");
  }
}

// HYP mode: the registers before and after hyp_mode_prepare.
void prepare_in_hyp(const char *title, const stub_place &stub) {
  section(title);
  // Leave something for the stub to clear in every register it sets.
  write_hvbar(address_of(hyp_catch_vectors));
  write_hcr(0x000C2000);  // TSC, TID3, TWI
  write_hcptr(0x00000C00);  // TCP10, TCP11
  write_hstr(0x00008200);  // T15, T9
  write_hsctlr(read_hsctlr() | 0x1004);  // I, C
  write_hdcr(read_hdcr() | 0x960);  // TDRA, TDE, TPM, TPMCR
  write_sctlr((read_sctlr() | SCTLR_CLEARED_BY_STUB) & ~SCTLR_SET_BY_STUB);
  write_vpidr(0x12345678);
  write_vmpidr(0x80000F0F);
  uint32_t hsre_before = 0, ich_hcr_before = 0;
  if (gic_sysregs) {
    hsre_before = read_icc_hsre();
    if (hsre_before & 1) write_ich_hcr(1);  // En
  }
  isb();
  uint32_t hvbar = read_hvbar(), hcr = read_hcr(), hcptr = read_hcptr(), hstr = read_hstr();
  uint32_t hsctlr = read_hsctlr(), hdcr = read_hdcr(), sctlr = read_sctlr();
  uint32_t vpidr = read_vpidr(), vmpidr = read_vmpidr();
  fact("HCR before", hcr);
  fact("HCPTR before", hcptr);
  fact("HSTR before", hstr);
  fact("HSCTLR before", hsctlr);
  fact("HDCR before", hdcr);
  fact("SCTLR before", sctlr);
  fact("VPIDR before", vpidr);
  fact("VMPIDR before", vmpidr);
  if (gic_sysregs) {
    fact("ICC_HSRE before", hsre_before);
    if (hsre_before & 1) {
      ich_hcr_before = read_ich_hcr();
      fact("ICH_HCR before", ich_hcr_before);
    }
  }

  regs in = sentinels(0x90000000), out;
  call_with_regs(&in, &out, stub.prepare, 0);
  expect_kept("hyp_mode_prepare in HYP mode changes only r4, r7 and the flags", in, out,
              (1u << 4) | (1u << 7) | MAY_FLAGS);

  check_set("HVBAR", read_hvbar(), stub.vector_table, hvbar);
  check_set("HCR", read_hcr(), 0, hcr);
  check_set("HCPTR", read_hcptr(), 0, hcptr);
  check_set("HSTR", read_hstr(), 0, hstr);
  check_set("HSCTLR", read_hsctlr(), 0, hsctlr);
  check_set("HDCR", read_hdcr(), hdcr & 0x1F, hdcr);
  check_set("SCTLR", read_sctlr(), (sctlr | SCTLR_SET_BY_STUB) & ~SCTLR_CLEARED_BY_STUB, sctlr);
  check_set("VPIDR", read_vpidr(), real_midr, vpidr);
  check_set("VMPIDR", read_vmpidr(), real_mpidr, vmpidr);
  if (gic_sysregs) {
    uint32_t hsre = read_icc_hsre();
    fact("ICC_HSRE after", hsre);
    fact("ICC_HSRE.SRE after", hsre & 1);
    check_eq("ICC_HSRE keeps the bits it had", hsre & hsre_before, hsre_before);
    if (hsre & 1) check_set("ICH_HCR", read_ich_hcr(), 0, ich_hcr_before);
  }
}

// SVC mode: raw HVC with call number r0 and argument r1 through whatever
// HVBAR names; only r0 may change, to r0_want.
void hvc_call(const char *what, uint32_t call, uint32_t arg, uint32_t r0_want, uint32_t flags) {
  regs in = sentinels(flags), out;
  in.r[0] = call;
  in.r[1] = arg;
  call_with_regs(&in, &out, address_of(raw_hvc), 0);
  check_eq(what, out.r[0], r0_want);
  expect_kept("  ... and nothing else changes, flags included", in, out, 1u << 0);
}

// The HVC that the recording vectors saw last.
void expect_recorded(uint32_t count, uint32_t hvbar, uint32_t call, uint32_t arg) {
  check_eq("  HVCs through the recording vectors", hvc_record.count, count);
  check_eq("  HVBAR when it arrived", hvc_record.hvbar, hvbar);
  check_eq("  HSR.EC", hvc_record.hsr >> 26, HSR_EC_HVC);
  check_eq("  HSR.ISS (HVC immediate)", hvc_record.hsr & 0xFFFF, 0);
  check_eq("  ELR_hyp", hvc_record.elr, address_of(raw_hvc_return));
  check_eq("  SPSR_hyp mode", hvc_record.spsr & MODE_MASK, MODE_SVC);
  check_eq("  r0 it carried", hvc_record.r0, call);
  check_eq("  r1 it carried", hvc_record.r1, arg);
}

void hvc_protocol(const stub_place &stub) {
  section("HVC calls from SVC mode");
  uint32_t table_a = address_of(record_vectors_a);
  uint32_t table_b = address_of(record_vectors_b);
  record_chain = stub.trap_handler;

  // Straight into the stub's own table. Should call 2 wrongly set HVBAR to
  // r1, the next HVC would pass the recording vectors and count.
  hvc_call("call 2 through hyp_vector_table returns", 2, table_a, CALL_UNKNOWN_RESULT, 0x60000000);

  regs in = sentinels(0x50000000), out;
  in.r[0] = table_a;
  call_with_regs(&in, &out, stub.set_vector_base, 0);
  check_eq("hvc_set_vector_base(record_vectors_a) returns", out.r[0], 0);
  check_eq("  r1", out.r[1], table_a);
  expect_kept("  ... and nothing else changes, flags included", in, out, (1u << 0) | (1u << 1));
  check_eq("  it went through the stub's table, not the recording one", hvc_record.count, 0);

  // The next HVCs arrive at offset 0x14 of the new table; HVBAR, read there
  // in HYP mode, stays as call 0 set it whatever else is called.
  const uint32_t unknown_calls[] = {2, 1, 0x80000000, 0xFFFFFFFF};
  uint32_t count = 0;
  for (uint32_t call : unknown_calls) {
    put("hyp: call ");
    put_hex(call);
    put("\n");
    hvc_call("  returns", call, table_b, CALL_UNKNOWN_RESULT, 0xA0000000);
    expect_recorded(++count, table_a, call, table_b);
  }
  check_eq("HVBAR after the unknown calls", hvc_record.hvbar, table_a);
}

// hyp_mode_prepare outside HYP mode: only r4 and the flags, no register
// written. SCTLR is set up so that the HYP-mode changes would show.
void prepare_outside_hyp(const char *title, uint32_t mode, uint32_t mode_as_read) {
  section(title);
  uint32_t sctlr = (read_sctlr() | (1u << 7) | (1u << 8)) & ~SCTLR_SET_BY_STUB;
  write_sctlr(sctlr);
  isb();
  sctlr = read_sctlr();
  regs in = sentinels(0x30000000), out;
  call_with_regs(&in, &out, linked_stub().prepare, mode);
  expect_kept("hyp_mode_prepare changes only r4 and the flags", in, out, (1u << 4) | MAY_FLAGS);
  check_eq("  r4 (the mode it read)", out.r[4], mode_as_read);
  check_eq("  mode it was called in", out.cpsr_before & MODE_MASK, mode);
  check_eq("  SCTLR", read_sctlr(), sctlr);
  uint32_t count = hvc_record.count;
  hvc_call("  the next HVC still reaches the stub", 2, 0, CALL_UNKNOWN_RESULT, 0);
  check_eq("  through the recording vectors", hvc_record.count, count + 1);
  check_eq("  HVBAR", hvc_record.hvbar, address_of(record_vectors_a));
  write_sctlr(sctlr | SCTLR_SET_BY_STUB);
  isb();
}

stub_place moved_stub;

}  // namespace

extern "C" [[noreturn]] void harness_main(uint32_t r0, uint32_t r1, uint32_t r2) {
  put("hyp harness: start\n");
  fact("loader r0", r0);
  fact("loader r1", r1);
  fact("loader r2", r2);
  uint32_t cpsr = read_cpsr();
  fact("CPSR at entry", cpsr);
  check_eq("entered in HYP mode", cpsr & MODE_MASK, MODE_HYP);
  if ((cpsr & MODE_MASK) != MODE_HYP) finish();
  report_processor();

  prepare_in_hyp("hyp_mode_prepare at its link address", linked_stub());
  moved_stub = copy_stub();
  fact("copy of the stub's section at", STUB_COPY_BASE);
  prepare_in_hyp("hyp_mode_prepare in a copy", moved_stub);

  write_vbar(address_of(pl1_catch_vectors));
  enter_svc_mode();
  section("SVC mode");
  uint32_t cpsr_svc = read_cpsr();
  check_eq("mode after the ERET", cpsr_svc & MODE_MASK, MODE_SVC);
  check_eq("A, I and F masked", cpsr_svc & PSR_AIF, PSR_AIF);
  check_eq("MIDR as SVC mode reads it", read_midr(), real_midr);
  check_eq("MPIDR as SVC mode reads it", read_mpidr(), real_mpidr);

  hvc_protocol(moved_stub);
  prepare_outside_hyp("hyp_mode_prepare in SVC mode", MODE_SVC, MODE_SVC);
  prepare_outside_hyp("hyp_mode_prepare in SYS mode", MODE_SYS, MODE_SYS);
  prepare_outside_hyp("hyp_mode_prepare in USR mode", MODE_USR, MODE_USR);

  section("back into HYP mode through call 0 and an HVC");
  reenter_hyp(moved_stub.set_vector_base);
}

extern "C" [[noreturn]] void harness_entered_hyp_again(uint32_t spsr, uint32_t elr) {
  check_eq("mode at the HYP trap entry of our table", read_cpsr() & MODE_MASK, MODE_HYP);
  check_eq("HVBAR", read_hvbar(), address_of(exit_vectors));
  check_eq("SPSR_hyp mode (where the HVC came from)", spsr & MODE_MASK, MODE_SVC);
  fact("ELR_hyp", elr);
  finish();
}

extern "C" [[noreturn]] void harness_unexpected_exception(uint32_t what, uint32_t return_address,
                                                          uint32_t syndrome, uint32_t extra) {
  ++checks_failed;
  put((what & 0x100) ? "hyp: FAIL unexpected HYP exception, vector offset "
                     : "hyp: FAIL unexpected exception below HYP, vector offset ");
  put_hex(what & 0xFF);
  put((what & 0x100) ? ", ELR_hyp " : ", lr ");
  put_hex(return_address);
  put((what & 0x100) ? ", HSR " : ", DFSR ");
  put_hex(syndrome);
  put((what & 0x100) ? ", HVBAR " : ", DFAR ");
  put_hex(extra);
  put("\n");
  finish();
}
