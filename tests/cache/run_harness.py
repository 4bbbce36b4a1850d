#!/usr/bin/python3
"""Boots the cache-layer harness on one QEMU core and checks what it reports.

Two runs per core: the plain harness (register contract of every entry,
control register values, translation table, protection unit) and the
logging harness (the operands of the per-line and per-index maintenance
operations of the clean routines). The expectations follow from the row the
core's MIDR selects, taken from an independent model of the table."""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "qemu"))
import harness  # noqa: E402
import processor_rows  # noqa: E402

LINE = re.compile(r"^([a-z0-9_.]+)=([0-9a-f ]*)$")
CONTRACT = re.compile(r"^contract\.([a-z0-9_.]+)=(.*)$")

# The clean ranges of the logging harness, in its order:
# (start, end, caches_pending).
CLEAN_CASES = [
    (0x00001010, 0x00001050, 0),
    (0x00001000, 0x00001000, 0),
    (0x00001010, 0x00001010, 0),
    (0x7FFFFF90, 0x80000070, 0),
    (0x00001010, 0x00001050, 1),
    (0xFFFFFF90, 0x00000000, 0),
]
DIRECT_V4_CASE = len(CLEAN_CASES)

# The worked examples for 64-byte lines, stated outright rather than
# computed: case number -> line addresses.
EXAMPLES_64 = {
    0: [0x1000, 0x1040],
    1: [],
    2: [0x1000],
    3: [0x7FFFFF80, 0x7FFFFFC0, 0x80000000, 0x80000040],
    5: [0xFFFFFF80, 0xFFFFFFC0],
}


class Report:
    def __init__(self, text):
        self.values = {}
        self.contracts = {}
        self.text = text
        for line in text.splitlines():
            m = CONTRACT.match(line)
            if m:
                self.contracts[m.group(1)] = m.group(2)
                continue
            m = LINE.match(line)
            if m:
                words = [int(w, 16) for w in m.group(2).split()]
                self.values.setdefault(m.group(1), []).extend(words)

    def get(self, key):
        if key not in self.values:
            raise KeyError(f"harness did not report {key}")
        return self.values[key][0]

    def all(self, key):
        return self.values.get(key, [])

    def has(self, key):
        return key in self.values


class Checker:
    def __init__(self, cpu):
        self.cpu = cpu
        self.failures = []
        self.passed = 0

    def eq(self, what, got, want):
        if got == want:
            self.passed += 1
        else:
            fmt = (lambda v: f"{v:#010x}") if isinstance(want, int) else repr
            self.failures.append(f"{what}: got {fmt(got)}, want {fmt(want)}")

    def true(self, what, cond):
        if cond:
            self.passed += 1
        else:
            self.failures.append(what)


def run_qemu(machine, cpu, binary, timeout):
    # virt gets 3 GiB, so that RAM reaches the top of the address space.
    memory = "3072" if machine == "virt" else "128"
    run = harness.run_qemu(harness.qemu_command(machine=machine, cpu=cpu, memory=memory, kernel=binary,
                                                serial="none"), timeout=timeout)
    if run.timed_out:
        return None, f"no exit within {timeout} s\n" + run.stdout + run.stderr
    return run.returncode, run.stdout + run.stderr


def expected_sctlr_on(on, before, vmsa):
    if on == "v4_caches_on":
        return before | 0x503D
    if on == "v6_caches_on":
        return ((before & ~0x2) | 0x400000) | 0x503D
    if on == "v7_caches_on":
        value = (before & ~0x10000002) | 0x0040503C
        return value | 1 if vmsa else value
    if on == "fa526_caches_on":
        return before | 0x100D
    if on == "mpu940_caches_on":
        return before | 0x102D
    if on == "mpu740_caches_on":
        return before | 0xD
    return before


def expected_sctlr_off(off, before):
    if off == "v7_caches_off":
        return before & ~0x5
    if off in ("v4_caches_off", "mpu940_caches_off", "mpu740_caches_off"):
        return before & ~0xD
    return before


def sctlr_mask(cpu):
    # QEMU's ARM946 keeps SCTLR bit 0 (protection unit enable) at 0 whatever
    # is written (measured: a write of 0x79 reads back 0x78); compare the
    # other bits there.
    return 0xFFFFFFFE if cpu == "arm946" else 0xFFFFFFFF


def check_table(c, r, case, on, ram, output, harness_in_window):
    state = r.get(f"table.{case}.state")
    has_table = on in ("v4_caches_on", "v6_caches_on", "fa526_caches_on") or (
        on == "v7_caches_on" and r.get("id_mmfr0") & 0xF != 0)
    if not has_table:
        c.eq(f"table.{case}: area below the output address untouched", state, 0)
        return
    c.eq(f"table.{case}.state (1 = flat map as built)", state, 1)
    t = ((output - 0x4000) >> 14) << 14
    c.eq(f"table.{case}.address", r.get(f"table.{case}.address"), t)
    flags = 0x0E if on == "v7_caches_on" else 0x1E
    c.eq(f"table.{case}.flags", r.get(f"table.{case}.flags"), flags)
    # 256 sections of window, plus the two of the running code when they
    # lie outside it.
    c.eq(f"table.{case}.cached", r.get(f"table.{case}.cached"),
         256 if harness_in_window else 258)
    c.eq(f"ttbr0.{case}", r.get(f"ttbr0.{case}"), t)
    c.eq(f"dacr.{case}", r.get(f"dacr.{case}"),
         0xFFFFFFFD if on == "v7_caches_on" else 0xFFFFFFFF)
    if on == "v7_caches_on":
        c.eq(f"ttbcr.{case} EAE, PD0, N", r.get(f"ttbcr.{case}") & 0x80000017, 0)


def check_protection_unit(c, r, what):
    want = {
        "pu.region7.data": 0x3F, "pu.region7.insn": 0x3F,
        "pu.cacheable.data": 0x80, "pu.cacheable.insn": 0x80,
        "pu.bufferable": 0x80,
        "pu.access.data": 0xC000, "pu.access.insn": 0xC000,
    }
    for key, value in want.items():
        got = r.all(key)
        c.true(f"{what}: {key} reported", bool(got))
        for g in got:
            c.eq(f"{what}: {key}", g, value)


def check_plain(c, r, row):
    on, off, clean = processor_rows.routines(row)
    mask = sctlr_mask(c.cpu)
    vmsa = r.has("id_mmfr0") and r.get("id_mmfr0") & 0xF != 0
    ram = r.get("load_address") & 0xF8000000
    for name, verdict in r.contracts.items():
        c.eq(f"register contract of {name}", verdict, "ok")
    for name in ("on.a", "clean.a", "clean_pending.a", "off.a",
                 "on.b", "clean.b", "clean_pending.b", "off.b"):
        c.true(f"contract.{name} reported", name in r.contracts)

    before = r.get("sctlr.before_on.a")
    on_a = r.get("sctlr.on.a")
    c.eq("sctlr after switch_caches_on (a)", on_a & mask,
         expected_sctlr_on(on, before, vmsa) & mask)
    c.eq("sctlr after clean_caches (a)", r.get("sctlr.clean.a"), on_a)
    c.eq("sctlr after switch_caches_off (a)", r.get("sctlr.off.a") & mask,
         expected_sctlr_off(off, on_a) & mask)
    if on == "v7_caches_on" and not vmsa:
        c.eq("sctlr.M stays clear without a VMSA", on_a & 1, 0)
        # TTBR0 and TTBCR would have trapped (the run took no exception);
        # the DACR QEMU keeps holds the harness's marker still.
        c.eq("DACR untouched without a VMSA", r.get("dacr.pmsa"), 0x5A5A5A5A)

    before_b = r.get("sctlr.off.a")
    on_b = r.get("sctlr.on.b")
    c.eq("sctlr after switch_caches_on (b)", on_b & mask,
         expected_sctlr_on(on, before_b, vmsa) & mask)
    before_clean = r.get("sctlr.before_clean.b")
    want_clean = before_clean | 0x20 if clean == "v7_caches_clean" else before_clean
    c.eq("sctlr after clean_caches (b, CP15BEN set again by the v7 clean)",
         r.get("sctlr.clean.b"), want_clean)
    c.eq("sctlr after switch_caches_off (b)", r.get("sctlr.off.b") & mask,
         expected_sctlr_off(off, on_b) & mask)

    load = r.get("load_address")
    check_table(c, r, "a", on, ram, ram + 0x8000, True)
    check_table(c, r, "b", on, ram, ram + 0x4008000, False)
    c.true("harness lies in the sections it expects",
           (r.get("addr.build_flat_section_map") >> 20) == (load >> 20))

    if on == "mpu940_caches_on":
        check_protection_unit(c, r, "mpu940")

    # The routines of rows without a QEMU model, run on a modelled core.
    if r.has("sctlr.on.fa526"):
        c.true("fa526 routines run on a pre-CPUID MMU core",
               on in ("v4_caches_on", "v6_caches_on"))
        for name in ("on.fa526", "clean.fa526", "off.fa526"):
            c.eq(f"register contract of {name}", r.contracts.get(name), "ok")
        b = r.get("sctlr.before_on.fa526")
        o = r.get("sctlr.on.fa526")
        c.eq("sctlr after fa526_caches_on", o, expected_sctlr_on("fa526_caches_on", b, True))
        c.eq("sctlr after v4_caches_off (fa526 row)", r.get("sctlr.off.fa526"),
             expected_sctlr_off("v4_caches_off", o))
        check_table(c, r, "fa526", "fa526_caches_on", ram, ram + 0x8000, True)
    else:
        c.true("fa526 routines exercised where the core allows",
               on not in ("v4_caches_on", "v6_caches_on"))
    if machine_of(c.cpu) == "virt":
        check_top_of_address_space(c, r)
    if r.has("sctlr.on.mpu740"):
        c.eq("mpu740 routines run on the protection-unit core", on, "mpu940_caches_on")
        for name in ("on.mpu740", "clean.mpu740", "off.mpu740"):
            c.eq(f"register contract of {name}", r.contracts.get(name), "ok")
        b = r.get("sctlr.before_on.mpu740")
        o = r.get("sctlr.on.mpu740")
        c.eq("sctlr after mpu740_caches_on", o & mask,
             expected_sctlr_on("mpu740_caches_on", b, False) & mask)
        c.eq("sctlr after mpu740_caches_off", r.get("sctlr.off.mpu740") & mask,
             expected_sctlr_off("mpu740_caches_off", o) & mask)
        check_protection_unit(c, r, "mpu740")
    else:
        c.true("mpu740 routines exercised on the protection-unit core",
               on != "mpu940_caches_on")


def machine_of(cpu):
    return processor_rows.MATRIX[cpu][0]


def check_top_of_address_space(c, r):
    ram = r.get("load_address") & 0xF8000000
    # Map built by a copy running in the last MiB: only its own section is
    # forced; the next one would be entry 0, which keeps its uncached value.
    c.eq("top: table address", r.get("top.table"), ram + 0x4000)
    c.eq("top: section of the code in the last MiB", r.get("top.entry_fff"), 0xFFF00C0E)
    c.eq("top: entry 0 not overwritten", r.get("top.entry_000"), 0x00000C12)
    # Table at 0xF0004000: the window would pass 4 GiB and stays uncached;
    # only the two sections of the running code are cacheable.
    code = r.get("addr.build_flat_section_map") >> 20
    c.eq("wrap: table address", r.get("wrap.table"), 0xF0004000)
    c.eq("wrap: window start uncached", r.get("wrap.entry_f00"), 0xF0000C12)
    c.eq("wrap: last section uncached", r.get("wrap.entry_fff"), 0xFFF00C12)
    c.eq("wrap: entry 0 uncached", r.get("wrap.entry_000"), 0x00000C12)
    c.eq("wrap: code section cacheable", r.get("wrap.entry_code"), (code << 20) | 0xC0E)
    c.eq("wrap: next code section cacheable", r.get("wrap.entry_code_next"),
         ((code + 1) << 20) | 0xC0E)


def v4_clean_area(ctr, midr):
    if ctr == midr:
        return 0x10000, 32
    size = 1024 << ((ctr >> 18) & 7)
    if ctr & 0x4000:
        size += size >> 1
    return size, 8 << ((ctr >> 12) & 3)


def logged(r, case):
    count = r.get(f"log.{case:08x}.count")
    if r.has(f"log.{case:08x}.first"):
        return count, None, (r.get(f"log.{case:08x}.first"), r.get(f"log.{case:08x}.last"),
                             r.get(f"log.{case:08x}.step"))
    return count, r.all(f"log.{case:08x}"), None


def check_sequence(c, what, r, case, want):
    count, ops, summary = logged(r, case)
    c.eq(f"{what}: number of operations", count, len(want))
    if ops is not None:
        c.eq(f"{what}: operands", [f"{v:#x}" for v in ops], [f"{v:#x}" for v in want])
    elif want:
        step = want[1] - want[0] if len(want) > 1 else 0
        c.eq(f"{what}: first operand", summary[0], want[0])
        c.eq(f"{what}: last operand", summary[1], want[-1])
        c.eq(f"{what}: uniform step", summary[2], step)


def check_log(c, r, row):
    clean = processor_rows.routines(row)[2]
    midr = r.get("midr")
    ctr = r.get("ctr")
    area_start = r.get("addr.v4_clean_read_origin") & ~63
    for case, (start, end, pending) in enumerate(CLEAN_CASES):
        what = f"clean case {case} [{start:#x}, {end:#x}) pending={pending} by {clean}"
        want = []
        if not pending and clean == "v7_caches_clean" and not r.get("id_mmfr1") & 0xF0000:
            line = 4 << ((ctr >> 16) & 0xF)
            first = start & ~(line - 1)
            last = ((end - 1) & 0xFFFFFFFF) & ~(line - 1)
            want = list(range(first, last + 1, line))
            if line == 64:
                c.eq(f"{what}: worked example", want, EXAMPLES_64[case])
        elif not pending and clean == "v4_caches_clean":
            size, line = v4_clean_area(ctr, midr)
            want = list(range(area_start, area_start + size, line))
        elif not pending and clean == "mpu940_caches_clean":
            want = [(n << 26) | (s << 5) for s in range(7, -1, -1) for n in range(63, -1, -1)]
        check_sequence(c, what, r, case, want)
    if midr & 0xF0000 != 0xF0000:
        # v4_caches_clean entered with the CTR in place of the MIDR: a core
        # without a cache type register loads 2048 words, 32 bytes apart.
        check_sequence(c, "v4_caches_clean on a core whose CTR reads as MIDR", r,
                       DIRECT_V4_CASE, list(range(area_start, area_start + 0x10000, 32)))
    else:
        c.true("no direct v4 clean on a CPUID-scheme core", not r.has(f"log.{DIRECT_V4_CASE:08x}.count"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cpu", required=True)
    ap.add_argument("--plain", required=True, help="plain harness binary")
    ap.add_argument("--log", required=True, help="logging harness binary")
    ap.add_argument("--timeout", type=float, default=30)
    args = ap.parse_args()

    machine, midr, row = processor_rows.MATRIX[args.cpu]
    c = Checker(args.cpu)
    reports = {}
    for kind, binary in (("plain", args.plain), ("log", args.log)):
        rc, text = run_qemu(machine, args.cpu, binary, args.timeout)
        r = Report(text)
        reports[kind] = r
        c.eq(f"{kind} harness exit status", rc, 0)
        c.true(f"{kind} harness reported pass", "result=pass" in text.splitlines())
        c.true(f"{kind} harness took no exception", not r.has("exception.vector"))
        c.eq(f"{kind} harness MIDR", r.get("midr"), midr)
    c.eq("row selected by the model for the reported MIDR",
         processor_rows.first_match(reports["plain"].get("midr"), processor_rows.ROWS), row)
    if not c.failures:
        try:
            check_plain(c, reports["plain"], row)
            check_log(c, reports["log"], row)
        except KeyError as missing:
            c.failures.append(str(missing))

    on, off, clean = processor_rows.routines(row)
    print(f"{args.cpu} on {machine}: MIDR {midr:#010x} -> row {row} ({on}, {off}, {clean})")
    if c.failures:
        for kind, r in reports.items():
            print(f"--- {kind} harness output ---")
            print(r.text[:20000])
        for f in c.failures:
            print("FAIL:", f)
        return 1
    print(f"{c.passed} checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
