#!/usr/bin/python3
"""Boots a Kelvo boot image in QEMU and shows what the test kernel inside it saw.

  demo.py --image build/kelvo.img [--only classic|uefi] [--timeout S]

The classic boot uses QEMU's own loader on virt (cortex-a15), as a classic
ARM boot loader would. The UEFI boot (EDK2 firmware) is a hook for now:
demo_uefi says so and counts as not run. The exit status is 0 when every
boot that ran passed, 1 otherwise.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

CLASSIC_MACHINE = "virt"
CLASSIC_CPU = "cortex-a15"
CLASSIC_MEMORY = "512"


def flags(value, bits):
    return ", ".join(f"{name} {'on' if value & (1 << bit) else 'off'}" for name, bit in bits)


def show_report(report, machine, memory):
    """Prints the report grouped and explained; returns a list of problems
    with the hand-over itself."""
    problems = []
    base = harness.ram_base(machine)

    def line(label, text):
        print(f"  {label:<20} {text}")

    print("Hand-over")
    if "entry" in report:
        entry = report.hex("entry")
        line("entered at", f"0x{entry:08x} (start of RAM + 0x{entry - base:x})")
    for register, meaning in (("r0", "must be 0"), ("r1", "machine number"), ("r2", "device tree or tags")):
        if register in report:
            line(register, f"0x{report.hex(register):08x}  ({meaning})")
    if "cpsr" in report:
        line("mode", f"{report['cpsr.mode'].upper()}, IRQ {report['cpsr.irq']}, FIQ {report['cpsr.fiq']}, "
                     f"asynchronous aborts {report['cpsr.abort']}")
    if "sctlr" in report:
        sctlr = report.hex("sctlr")
        line("SCTLR", f"0x{sctlr:08x}: " + flags(sctlr, (("MMU", 0), ("D-cache", 2), ("I-cache", 12))))
        if sctlr & 0x5:
            problems.append("the kernel was entered with the MMU or the data cache on")
    if "hsctlr" in report:
        hsctlr = report.hex("hsctlr")
        line("HSCTLR", f"0x{hsctlr:08x}: " + flags(hsctlr, (("MMU", 0), ("D-cache", 2))))
        line("HVBAR", f"0x{report.hex('hvbar'):08x}")
        if hsctlr & 0x5:
            problems.append("the kernel was entered in HYP mode with the HYP MMU or data cache on")

    print("Processor")
    if "midr" in report:
        line("MIDR", f"0x{report.hex('midr'):08x} ({report.get('cpu.memory-system', '?')})")
    for name in ("id_mmfr0", "ttbr0", "ttbcr", "dacr"):
        if name in report:
            line(name.upper(), f"0x{report.hex(name):08x}")

    print("Translation table left below the kernel")
    if "table" in report:
        text = f"{report['table']} at 0x{report.hex('table.addr'):08x}"
        if "table.rule" in report:
            text += f", {report['table.rule']} descriptors, forced code sections: {report['table.forced']}"
        if "table.first-bad" in report:
            text += (f", first bad entry {report['table.first-bad']}: 0x{report.hex('table.value'):08x}"
                     f" (expected 0x{report.hex('table.expected'):08x})")
        line("table", text)

    print("Kernel body")
    if "body" in report:
        line("CRC-32", f"{report['body']}: 0x{report.hex('body.crc'):08x} over {report.hex('body.size')} bytes "
                       f"(built: 0x{report.hex('body.expected-crc'):08x})")

    print("Boot information")
    kind = report.get("boot-info", "?")
    line("r2 points to", {"fdt": "a device tree", "atags": "an ATAG list", "none": "nothing known"}.get(kind, kind))
    if kind == "fdt":
        line("tree", f"0x{report.hex('fdt'):08x}, {report.hex('fdt.totalsize')} bytes, "
                     f"{report.get('fdt-memrsv-count', '?')} memory reservations, walk {report.get('fdt-walk', '?')}")
        for item in report.all("fdt-memory"):
            line("memory", f"0x{int(item.fields['base'], 16):x} + 0x{int(item.fields['size'], 16):x}")
        for item in report.items:
            if item.name.startswith("chosen."):
                line(item.name, repr(item.value) if item.name == "chosen.bootargs" else item.value)
    for item in report.all("atag-mem"):
        line("memory", f"0x{int(item.fields['start'], 16):x} + 0x{int(item.fields['size'], 16):x}")
    if "atag-cmdline" in report:
        line("command line", repr(report["atag-cmdline"]))
    return problems


def verdict(result, problems):
    report = result.report
    if result.timed_out:
        return False, "no end of the report within the time limit (the image may have halted)"
    if not report.complete:
        return False, f"QEMU ended (status {result.returncode}) before the kernel finished its report"
    if report.status != "pass":
        return False, f"the kernel's own checks failed: {report.get('end.reason', '?')}"
    if result.returncode != harness.EXIT_PASS:
        return False, f"QEMU exit status {result.returncode}"
    if problems:
        return False, "; ".join(problems)
    return True, "the kernel ran and its checks passed"


def demo_classic(image, timeout):
    print(f"== Classic boot: QEMU -M {CLASSIC_MACHINE} -cpu {CLASSIC_CPU} -m {CLASSIC_MEMORY} -kernel {image}")
    result = harness.boot_classic(image, machine=CLASSIC_MACHINE, cpu=CLASSIC_CPU, memory=CLASSIC_MEMORY,
                                  timeout=timeout)
    problems = show_report(result.report, CLASSIC_MACHINE, CLASSIC_MEMORY) if result.report.items else []
    good, why = verdict(result, problems)
    print(f"Result: {'PASS' if good else 'FAIL'} - {why} ({result.duration:.2f} s)")
    if not good:
        print(result.describe())
    return good


def demo_uefi(image, timeout):
    """Hook for the UEFI boot through EDK2 (AAVMF32 on two pflash units, the
    image given with -kernel): not part of the demo yet. Returns None (not
    run), True or False."""
    print("== UEFI boot (EDK2): not part of the demo yet")
    return None


DEMOS = {"classic": demo_classic, "uefi": demo_uefi}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--image", required=True)
    parser.add_argument("--only", choices=sorted(DEMOS), action="append")
    parser.add_argument("--timeout", type=float, default=20.0)
    args = parser.parse_args()
    if not os.path.isfile(args.image):
        print(f"demo: {args.image} does not exist (make image builds it)", file=sys.stderr)
        return 1
    outcomes = []
    for name in args.only or list(DEMOS):
        outcomes.append(DEMOS[name](args.image, args.timeout))
        print()
    ran = [o for o in outcomes if o is not None]
    if not ran:
        print("demo: no boot was run", file=sys.stderr)
        return 1
    return 0 if all(ran) else 1


if __name__ == "__main__":
    sys.exit(main())
