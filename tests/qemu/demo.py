#!/usr/bin/python3
"""Boots a Kelvo boot image in QEMU and shows what the test kernel inside it saw.

  demo.py --image build/kelvo.img [--only classic|uefi] [--timeout S]

The classic boot uses QEMU's own loader on virt (cortex-a15), as a classic
ARM boot loader would. The UEFI boot runs EDK2 (AAVMF32) on the same board,
which starts the image as an EFI application with a command line; the demo
shows the EFI stub's lines and what the kernel then received. The exit
status is 0 when every boot passed, 1 otherwise.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import uefi_firmware  # noqa: E402

CLASSIC_MACHINE = "virt"
CLASSIC_CPU = "cortex-a15"
CLASSIC_MEMORY = "512"
UEFI_COMMAND_LINE = "console=ttyAMA0 root=/dev/vda2 efi=debug"
MEMORY_TYPES = {1: "loader code", 2: "loader data", 3: "boot services code", 4: "boot services data",
                5: "runtime code", 6: "runtime data", 7: "conventional", 9: "ACPI reclaim", 11: "MMIO"}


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


def show_uefi_report(report):
    """What only a UEFI boot hands over: the final memory map and the
    configuration tables."""
    def line(label, text):
        print(f"  {label:<20} {text}")

    print("UEFI hand-over")
    if "uefi-mmap" not in report:
        line("memory map", "none reported")
        return ["the kernel found no UEFI memory map in /chosen"]
    line("memory map", f"0x{report.hex('uefi-mmap'):08x}, {report.get('uefi-mmap.count', '?')} descriptors of "
                       f"{report.get('uefi-mmap.desc-size', '?')} bytes")
    entries = uefi_firmware.memory_map(report)
    for entry in entries:
        if entry["attr"] & uefi_firmware.MEMORY_RUNTIME:
            line("runtime region", f"0x{entry['phys']:08x} + {entry['pages']} pages "
                                   f"({MEMORY_TYPES.get(entry['type'], entry['type'])}) at virtual 0x{entry['virt']:08x}")
    names = {uefi_firmware.PROCESSOR_STATE_GUID: "processor state", uefi_firmware.MEMRESERVE_GUID: "memreserve"}
    for guid, (address, _) in uefi_firmware.config_tables(report).items():
        line("config table", f"{guid} at 0x{address:08x}" + (f" ({names[guid]})" if guid in names else ""))
    return []


def demo_uefi(image, timeout):
    print(f"== UEFI boot: EDK2 (AAVMF32) on QEMU -M virt -cpu cortex-a15 -m 512 -kernel {image} "
          f"-append {UEFI_COMMAND_LINE!r}")
    result = uefi_firmware.boot_edk2(image, UEFI_COMMAND_LINE, timeout=max(timeout, uefi_firmware.BOOT_TIMEOUT))
    print("EFI stub")
    for text in uefi_firmware.console_lines(result):
        if text.startswith("EFI stub: "):
            print("  " + text)
    problems = []
    if result.report.items:
        problems = show_report(result.report, "virt", "512") + show_uefi_report(result.report)
    good, why = verdict(result, problems)
    print(f"Result: {'PASS' if good else 'FAIL'} - {why} ({result.duration:.2f} s)")
    if not good:
        print(result.describe())
    return good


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
