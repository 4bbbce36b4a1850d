#!/usr/bin/python3
"""Reads processor_type_table back from a linked file and checks it.

- every row's MIDR value and mask, and every slot: a return, or a branch to
  the routine the row must name;
- for each MIDR of the QEMU matrix and of the cores QEMU does not model, the
  row the first-match rule selects over the table as it lies in the file;
- the layout: the table directly after dispatch_cache_op, the off and clean
  entries and routines after it in that order, and the control register
  write, read-back and return of mmu_switch_on in one aligned 32-byte block.

Symbols come from arm-none-eabi-nm; bytes from the ELF's sections, and with
--image also from the flat image file (linked at 0: offset = address), which
must agree."""

import argparse
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import processor_rows  # noqa: E402

RETURN = 0xE1A0F00E          # mov pc, lr
OFF_ROUTINES = ["v4_caches_off", "v7_caches_off", "mpu940_caches_off", "mpu740_caches_off"]
CLEAN_ROUTINES = ["v4_caches_clean", "v5tej_caches_clean", "v6_caches_clean", "v7_caches_clean",
                  "fa526_caches_clean", "mpu940_caches_clean", "mpu740_caches_clean"]
GLOBALS = ["dispatch_cache_op", "processor_type_table", "switch_caches_on", "switch_caches_off",
           "clean_caches", "build_flat_section_map", "mmu_switch_on", "v4_caches_on",
           "v6_caches_on", "v7_caches_on", "fa526_caches_on", "mpu940_caches_on",
           "mpu740_caches_on"] + OFF_ROUTINES + CLEAN_ROUTINES
# Follows the stretch in the image only.
HANDOVER_START = "handover_hyp_vectors"


def read_symbols(elf, nm):
    out = subprocess.run([nm, "-S", elf], check=True, stdout=subprocess.PIPE).stdout.decode()
    symbols = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4:
            addr, size, kind, name = parts
            symbols[name] = (int(addr, 16), int(size, 16), kind)
        elif len(parts) == 3:
            addr, kind, name = parts
            symbols.setdefault(name, (int(addr, 16), None, kind))
    return symbols


class Elf32:
    """Just enough of ELF32 little-endian to read allocated section bytes."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        if self.data[:4] != b"\x7fELF" or self.data[4] != 1 or self.data[5] != 1:
            raise ValueError(f"{path}: not a 32-bit little-endian ELF file")
        shoff, = struct.unpack_from("<I", self.data, 0x20)
        shentsize, shnum = struct.unpack_from("<HH", self.data, 0x2E)
        self.sections = []
        for i in range(shnum):
            (name, kind, flags, addr, offset, size) = struct.unpack_from(
                "<IIIIII", self.data, shoff + i * shentsize)
            alloc, nobits = flags & 0x2, kind == 8
            if alloc and not nobits and size:
                self.sections.append((addr, size, offset))

    def read(self, addr, length):
        for base, size, offset in self.sections:
            if base <= addr and addr + length <= base + size:
                start = offset + addr - base
                return self.data[start:start + length]
        raise ValueError(f"no section holds [{addr:#x}, {addr + length:#x})")


class Checker:
    def __init__(self):
        self.failures = []
        self.passed = 0

    def check(self, what, cond, detail=""):
        if cond:
            self.passed += 1
        else:
            self.failures.append(f"{what}{': ' + detail if detail else ''}")


def branch_target(word, addr):
    """Target of an unconditional B at addr, or None if the word is no B."""
    if word & 0xFF000000 != 0xEA000000:
        return None
    offset = word & 0x00FFFFFF
    if offset & 0x800000:
        offset -= 0x1000000
    return (addr + 8 + offset * 4) & 0xFFFFFFFF


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--elf", required=True, help="linked ELF file holding the cache layer")
    ap.add_argument("--image", help="flat image of that ELF, linked at 0")
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    ap.add_argument("--skip-if-missing", action="store_true",
                    help="exit 77 (skipped) when the files have not been built")
    args = ap.parse_args()

    if args.skip_if_missing:
        missing = [p for p in (args.elf, args.image) if p and not os.path.exists(p)]
        if missing:
            print("not built:", ", ".join(missing))
            return 77
    c = Checker()
    symbols = read_symbols(args.elf, args.nm)
    elf = Elf32(args.elf)
    image = open(args.image, "rb").read() if args.image else None

    for name in GLOBALS:
        c.check(f"global symbol {name}", name in symbols and symbols[name][2] == "T",
                f"nm gives {symbols.get(name)}")
    if c.failures:
        return report(c)
    by_address = {}
    for name, (addr, _, _) in symbols.items():
        by_address.setdefault(addr, []).append(name)

    def word_at(addr):
        word, = struct.unpack("<I", elf.read(addr, 4))
        if image is not None:
            c.check(f"image bytes at {addr:#x} equal the ELF's",
                    image[addr:addr + 4] == elf.read(addr, 4))
        return word

    table, table_size, _ = symbols["processor_type_table"]
    c.check("processor_type_table size", table_size == 19 * processor_rows.ROW_BYTES,
            f"{table_size} bytes")
    dispatch, dispatch_size, _ = symbols["dispatch_cache_op"]
    c.check("processor_type_table directly after dispatch_cache_op",
            dispatch + dispatch_size == table, f"{dispatch:#x} + {dispatch_size} vs {table:#x}")

    rows = []
    for i, (value, mask, *slots) in enumerate(processor_rows.ROWS):
        row_addr = table + i * processor_rows.ROW_BYTES
        got_value, got_mask = word_at(row_addr), word_at(row_addr + 4)
        c.check(f"row {i + 1} value", got_value == value, f"{got_value:#010x}")
        c.check(f"row {i + 1} mask", got_mask == mask, f"{got_mask:#010x}")
        rows.append((got_value, got_mask))
        for slot_name, offset, want in zip(("on", "off", "clean"), (8, 12, 16), slots):
            addr = row_addr + offset
            word = word_at(addr)
            if want is None:
                c.check(f"row {i + 1} {slot_name} slot returns", word == RETURN, f"{word:#010x}")
            else:
                target = branch_target(word, addr)
                names = by_address.get(target, []) if target is not None else []
                c.check(f"row {i + 1} {slot_name} slot branches to {want}", want in names,
                        f"word {word:#010x}, target {target!r} {names}")

    for cpu, (machine, midr, row) in processor_rows.MATRIX.items():
        got = processor_rows.first_match(midr, rows)
        c.check(f"{cpu} ({machine}, MIDR {midr:#010x}) selects row {row}", got == row, f"row {got}")
        print(f"{cpu:12} MIDR {midr:#010x} -> row {got}")
    # Row 4 must come before row 7, which also matches its parts.
    c.check("0x41xx74xx parts also match row 7",
            (0x41807400 ^ rows[6][0]) & rows[6][1] == 0)
    for what, (midr, row) in processor_rows.UNMODELLED.items():
        got = processor_rows.first_match(midr, rows)
        c.check(f"{what} (MIDR {midr:#010x}) selects row {row}", got == row, f"row {got}")
        print(f"{what:44} MIDR {midr:#010x} -> row {got}")

    # Order of the stretch the UEFI entry cleans as one range.
    order = (["dispatch_cache_op", "processor_type_table", "switch_caches_off"] + OFF_ROUTINES
             + ["clean_caches"] + CLEAN_ROUTINES)
    for before, after in zip(order, order[1:]):
        a, size, _ = symbols[before]
        b = symbols[after][0]
        c.check(f"{after} directly after {before}", a + size == b,
                f"{before} ends {a + size:#x}, {after} at {b:#x}")
    last, last_size, _ = symbols[order[-1]]
    stretch_end = last + last_size
    if HANDOVER_START in symbols:
        handover = symbols[HANDOVER_START][0]
        gap = handover - stretch_end
        c.check(f"{HANDOVER_START} follows the stretch within its 32-byte alignment",
                0 <= gap < 32, f"gap {gap}")
    for name in ("switch_caches_on", "v4_caches_on", "v6_caches_on", "v7_caches_on",
                 "fa526_caches_on", "mpu940_caches_on", "mpu740_caches_on",
                 "build_flat_section_map", "mmu_switch_on"):
        addr = symbols[name][0]
        c.check(f"{name} outside the stretch", not (dispatch <= addr < stretch_end))

    # mmu_switch_on: SCTLR write, read-back and return in one aligned block.
    start, size, _ = symbols["mmu_switch_on"]
    words = [(a, word_at(a)) for a in range(start, start + size, 4)]
    writes = [a for a, w in words if w & 0x0FFF0FFF == 0x0E010F10]   # mcr p15,0,rX,c1,c0,0
    c.check("mmu_switch_on writes SCTLR once", len(writes) == 1, f"{writes}")
    if len(writes) == 1:
        w = writes[0]
        c.check("SCTLR write starts a 32-byte block", w % 32 == 0, f"at {w:#x}")
        c.check("write, read-back and return are the last three instructions",
                w + 12 == start + size, f"write at {w:#x}, end {start + size:#x}")
        read = word_at(w + 4)
        c.check("read-back of SCTLR follows the write", read & 0x0FFF0FFF == 0x0E110F10,
                f"{read:#010x}")
        ret = word_at(w + 8)
        rd = (read >> 12) & 0xF
        # sub pc, lr, rX, lsr #32: the return depends on the read-back value.
        c.check("return depends on the read-back value", ret == (0xE04EF020 | rd),
                f"{ret:#010x}")
    return report(c)


def report(c):
    for f in c.failures:
        print("FAIL:", f)
    print(f"{c.passed} checks passed, {len(c.failures)} failed")
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main())
