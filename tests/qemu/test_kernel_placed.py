"""The test kernel put at chosen addresses and entered with chosen registers
(QEMU's generic loader and a trampoline): position independence, its own
verdict, and its readers of device trees and translation tables, which the
boot image's tests rely on."""

import os
import random
import struct
import subprocess
import tempfile
import unittest
import zlib

import harness
from kernel_support import CLASSIC_MEMORY, assert_kernel_passed, require_kernel

FDT_END = 9


def compile_dts(source):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "tree.dts")
        with open(path, "w", encoding="utf-8") as f:
            f.write(source)
        return subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", path], check=True,
                              capture_output=True, timeout=30).stdout


def flat_table(table_address, ram_flags, forced=()):
    """A first-level table as the boot image builds it: the 256 MiB window
    from the table's 256 KiB-aligned base cacheable, the rest uncached,
    `forced` sections cacheable as well."""
    window = table_address & ~0x3FFFF
    words = []
    for i in range(4096):
        section = i << 20
        cacheable = window <= section < window + (256 << 20) or i in forced
        words.append(section | (0xC00 | ram_flags if cacheable else 0xC12))
    return struct.pack("<4096I", *words)


class Placement(unittest.TestCase):
    def test_runs_at_any_word_aligned_address(self):
        kernel = require_kernel(self)
        cases = [("virt", "cortex-a15", "512", 0x40123454),
                 ("versatilepb", "arm926", CLASSIC_MEMORY, 0x00234568),
                 ("integratorcp", "sa1100", CLASSIC_MEMORY, 0x01000000)]
        for machine, cpu, memory, entry in cases:
            with self.subTest(machine=machine, entry=hex(entry)):
                result = harness.boot_placed([(kernel, entry)], entry, r0=0, r1=0x12345678, r2=0,
                                             machine=machine, cpu=cpu, memory=memory)
                assert_kernel_passed(self, result)
                self.assertEqual(result.report.hex("entry"), entry)
                self.assertEqual(result.report.hex("r1"), 0x12345678)
                self.assertEqual(result.report["boot-info"], "none")

    def test_r0_other_than_zero_fails(self):
        kernel = require_kernel(self)
        entry = 0x40208000
        result = harness.boot_placed([(kernel, entry)], entry, r0=1)
        self.assertFalse(result.timed_out, result.describe())
        self.assertEqual(result.returncode, harness.EXIT_FAIL, result.describe())
        self.assertEqual(result.report.status, "fail")
        self.assertEqual(result.report["end.reason"], "r0")
        self.assertEqual(result.report["body"], "ok")

    def test_r2_that_is_no_tree_is_reported_as_none(self):
        kernel = require_kernel(self)
        entry = 0x40208000
        junk = 0x41000000
        for r2 in (junk, junk + 2):
            with self.subTest(r2=hex(r2)):
                result = harness.boot_placed([(kernel, entry), (b"\x12\x34\x56\x78" * 4, junk)], entry, r2=r2)
                assert_kernel_passed(self, result)
                self.assertEqual(result.report["boot-info"], "none")
                self.assertNotIn("fdt", result.report)


TREE = """/dts-v1/;
/memreserve/ 0x40000000 0x1000;
/memreserve/ 0x1ffe00000 0x200000;
/ {
    #address-cells = <2>;
    #size-cells = <2>;
    memory@40000000 {
        device_type = "memory";
        reg = <0x0 0x40000000 0x0 0x10000000>, <0x1 0x00000000 0x0 0x20000000>;
    };
    memory@50000000 {
        device_type = "memory";
        reg = <0x0 0x50000000 0x0 0x1000000>;
        kelvo,usable-memory = <0x0 0x50100000 0x0 0x800000>;
    };
    not-memory@60000000 {
        reg = <0x0 0x60000000 0x0 0x1000>;
    };
    chosen {
        bootargs = "console=ttyAMA0 \\"quoted\\" caf\u00e9";
        kelvo,uefi-system-table = /bits/ 64 <0x5f7e0018>;
        kelvo,uefi-mmap-size = <0x1230>;
        kelvo,short = [01 02 03];
        stdout-path = "/pl011@9000000";
    };
};
"""

TREE_ONE_CELL_NO_CHOSEN = """/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    memory { device_type = "memory"; reg = <0x40000000 0x8000000>; };
};
"""


class DeviceTreeReader(unittest.TestCase):
    ENTRY = 0x40208000
    TREE_ADDRESS = 0x41000000

    def boot_with_tree(self, blob):
        kernel = require_kernel(self)
        result = harness.boot_placed([(kernel, self.ENTRY), (blob, self.TREE_ADDRESS)], self.ENTRY,
                                     r1=0xFFFFFFFF, r2=self.TREE_ADDRESS)
        assert_kernel_passed(self, result)
        self.assertEqual(result.report["boot-info"], "fdt")
        self.assertEqual(result.report.hex("fdt"), self.TREE_ADDRESS)
        return result.report

    def test_chosen_memory_and_reservations(self):
        report = self.boot_with_tree(compile_dts(TREE))
        self.assertEqual(report["fdt-walk"], "ok")
        self.assertEqual(report["fdt-memrsv-count"], "2")
        rsv = [(int(i.fields["address"], 16), int(i.fields["size"], 16)) for i in report.all("fdt-memrsv")]
        self.assertEqual(rsv, [(0x40000000, 0x1000), (0x1FFE00000, 0x200000)])
        self.assertEqual((report["fdt-root.address-cells"], report["fdt-root.size-cells"]), ("2", "2"))
        memory = [(int(i.fields["base"], 16), int(i.fields["size"], 16), i.fields["node"])
                  for i in report.all("fdt-memory")]
        self.assertEqual(memory, [(0x40000000, 0x10000000, "memory@40000000"),
                                  (0x100000000, 0x20000000, "memory@40000000"),
                                  (0x50000000, 0x1000000, "memory@50000000")])
        usable = [(int(i.fields["base"], 16), int(i.fields["size"], 16)) for i in report.all("fdt-usable-memory")]
        self.assertEqual(usable, [(0x50100000, 0x800000)])
        self.assertEqual(report["chosen"], "present")
        self.assertEqual(report["chosen.bootargs"], 'console=ttyAMA0 "quoted" caf\u00e9')
        self.assertEqual(report["chosen.kelvo,uefi-system-table"], "000000005f7e0018")
        self.assertEqual(report["chosen.kelvo,uefi-system-table.len"], "8")
        self.assertEqual(report["chosen.kelvo,uefi-mmap-size"], "00001230")
        self.assertEqual(report["chosen.kelvo,short"], "010203")
        self.assertEqual(report["chosen.stdout-path"], "/pl011@9000000")

    def test_initrd_bytes_are_summed_between_start_and_end(self):
        kernel = require_kernel(self)
        start = 0x42000ffd  # neither word- nor page-aligned
        blob = random.Random(13).randbytes(70001)
        cases = [(start, start + len(blob), True), (start, start, False), (start + 8, start, False)]
        for first, end, reported in cases:
            with self.subTest(start=hex(first), end=hex(end)):
                tree = compile_dts("/dts-v1/;\n/ { chosen { kelvo,initrd-start = /bits/ 64 <%#x>;"
                                   " kelvo,initrd-end = /bits/ 64 <%#x>; }; };\n" % (first, end))
                result = harness.boot_placed([(kernel, self.ENTRY), (tree, self.TREE_ADDRESS), (blob, start)],
                                             self.ENTRY, r1=0xFFFFFFFF, r2=self.TREE_ADDRESS)
                assert_kernel_passed(self, result)
                if reported:
                    self.assertEqual(result.report.hex("initrd-bytes"), start)
                    self.assertEqual(result.report.hex("initrd-bytes.size"), len(blob))
                    self.assertEqual(result.report.hex("initrd-bytes.crc"), zlib.crc32(blob))
                else:
                    self.assertNotIn("initrd-bytes", result.report)

    def test_one_cell_tree_without_chosen(self):
        report = self.boot_with_tree(compile_dts(TREE_ONE_CELL_NO_CHOSEN))
        self.assertEqual(report["fdt-walk"], "ok")
        self.assertEqual(report["fdt-walk.chosen"], "no")
        self.assertNotIn("chosen", report)
        self.assertEqual(report["fdt-memrsv-count"], "0")
        self.assertEqual((report.hex("fdt-memory.base"), report.hex("fdt-memory.size")), (0x40000000, 0x8000000))

    def test_broken_trees_are_reported_not_trusted(self):
        good = compile_dts(TREE_ONE_CELL_NO_CHOSEN)
        off_struct, = struct.unpack_from(">I", good, 8)
        size_struct, = struct.unpack_from(">I", good, 36)
        end_token = off_struct + size_struct - 4
        self.assertEqual(struct.unpack_from(">I", good, end_token)[0], FDT_END)
        bad_token = bytearray(good)
        struct.pack_into(">I", bad_token, end_token, 7)
        huge = bytearray(good)
        struct.pack_into(">I", huge, 4, 0xFFFFFFF0)
        name_out_of_range = bytearray(good)
        struct.pack_into(">I", name_out_of_range, 32, 0)   # empty strings block
        cases = [(bad_token, "bad-token"), (huge, "bad-totalsize"), (name_out_of_range, "bad-property-name")]
        for blob, reason in cases:
            with self.subTest(reason=reason):
                report = self.boot_with_tree(bytes(blob))
                self.assertEqual(report["fdt-walk"], "error")
                self.assertEqual(report["fdt-walk.reason"], reason)

    def test_damaged_trees_never_stop_the_kernel(self):
        # Random damage to the header and blocks (the magic kept): every walk
        # must end in "ok" or a reported error, and the kernel must finish.
        good = compile_dts(TREE)
        rng = random.Random(20240601)
        for case in range(16):
            blob = bytearray(good)
            for _ in range(rng.randint(1, 6)):
                position = rng.randrange(4, len(blob))
                blob[position] = rng.randrange(256)
            with self.subTest(case=case):
                report = self.boot_with_tree(bytes(blob))
                self.assertIn(report["fdt-walk"], ("ok", "error"))


# Programs region 7 of an ARM 94x protection unit as a boot image does
# (base 0, 4 GiB, enabled; cacheable, bufferable, full access), then loads
# pc from the word that follows (the kernel's entry), keeping r1 and r2.
PROTECTION_UNIT_SETUP = [
    0xE3A0003F,   # mov r0, #0x3F
    0xEE060F17,   # mcr p15, 0, r0, c6, c7, 0   region 7, data side
    0xEE060F37,   # mcr p15, 0, r0, c6, c7, 1   region 7, instruction side
    0xE3A00080,   # mov r0, #0x80
    0xEE020F10,   # mcr p15, 0, r0, c2, c0, 0   cacheable, data side
    0xEE020F30,   # mcr p15, 0, r0, c2, c0, 1   cacheable, instruction side
    0xEE030F10,   # mcr p15, 0, r0, c3, c0, 0   bufferable
    0xE3A00903,   # mov r0, #0xC000
    0xEE050F10,   # mcr p15, 0, r0, c5, c0, 0   access permissions, data side
    0xEE050F30,   # mcr p15, 0, r0, c5, c0, 1   access permissions, instruction side
    0xE3A00000,   # mov r0, #0
    0xE51FF004,   # ldr pc, [pc, #-4]
]


class ProtectionUnitRegisters(unittest.TestCase):
    def test_programmed_region_is_reported(self):
        kernel = require_kernel(self)
        entry, setup = 0x8000, 0x1000000
        code = struct.pack(f"<{len(PROTECTION_UNIT_SETUP) + 1}I", *PROTECTION_UNIT_SETUP, entry)
        result = harness.boot_placed([(kernel, entry), (code, setup)], setup, r1=0x183, r2=0,
                                     machine="versatilepb", cpu="arm946", memory=CLASSIC_MEMORY)
        assert_kernel_passed(self, result)
        report = result.report
        self.assertEqual(report.hex("entry"), entry)
        self.assertEqual(report["cpu.memory-system"], "pmsa")
        expected = {"region7-d": 0x3F, "region7-i": 0x3F, "cacheable-d": 0x80, "cacheable-i": 0x80,
                    "bufferable": 0x80, "ap-d": 0xC000, "ap-i": 0xC000}
        self.assertEqual({name: report.hex(f"mpu.{name}") for name in expected}, expected)


class TranslationTableCheck(unittest.TestCase):
    def boot_with_table(self, table, machine="virt", cpu="cortex-a15", memory="512", entry=0x40208000):
        kernel = require_kernel(self)
        table_address = (entry - 0x4000) & ~0x3FFF
        result = harness.boot_placed([(kernel, entry), (table, table_address)], entry,
                                     machine=machine, cpu=cpu, memory=memory)
        assert_kernel_passed(self, result)
        self.assertEqual(result.report.hex("table.addr"), table_address)
        return result.report

    def test_v7_table_with_the_code_inside_the_window(self):
        report = self.boot_with_table(flat_table(0x40204000, 0x0E))
        self.assertEqual((report["table"], report["table.rule"], report["table.forced"]), ("ok", "v7", "none"))
        self.assertEqual(report.hex("table.window"), 0x40200000)
        self.assertEqual(report["table.v7-matches"], "4096")
        self.assertEqual(report["table.v4-matches"], str(4096 - 256))

    def test_v4_table_with_two_forced_code_sections(self):
        table = flat_table(0x4000, 0x1E, forced=(0x7F0, 0x7F1))
        report = self.boot_with_table(table, machine="versatilepb", cpu="arm926", memory=CLASSIC_MEMORY,
                                      entry=0x8000)
        self.assertEqual((report["table"], report["table.rule"]), ("ok", "v4"))
        self.assertEqual(report["table.forced"], "7f000000,7f100000")
        self.assertEqual(report.hex("table.window"), 0)

    def test_v7_table_with_three_forced_code_sections(self):
        # Code straddling a boundary below the map builder's section.
        report = self.boot_with_table(flat_table(0x40204000, 0x0E, forced=(0x100, 0x101, 0x102)))
        self.assertEqual((report["table"], report["table.rule"]), ("ok", "v7"))
        self.assertEqual(report["table.forced"], "10000000,10100000,10200000")
        self.assertEqual(report["table.forced-count"], "3")

    def test_mismatches(self):
        good = flat_table(0x40204000, 0x0E)
        one_bad = bytearray(good)
        struct.pack_into("<I", one_bad, 4 * 5, 0x00500C1E)
        four_forced = flat_table(0x40204000, 0x0E, forced=(0x100, 0x101, 0x102, 0x103))
        apart = flat_table(0x40204000, 0x0E, forced=(0x100, 0x200))
        cases = [(bytes(one_bad), 5, 0x00500C1E, 0x00500C12),
                 (four_forced, 0x103, 0x10300C0E, 0x10300C12),
                 (apart, 0x200, 0x20000C0E, 0x20000C12)]
        for table, index, value, expected in cases:
            with self.subTest(index=index):
                report = self.boot_with_table(table)
                self.assertEqual(report["table"], "mismatch")
                self.assertEqual(report["table.rule"], "v7")
                self.assertEqual(int(report["table.first-bad"]), index)
                self.assertEqual(report.hex("table.value"), value)
                self.assertEqual(report.hex("table.expected"), expected)


if __name__ == "__main__":
    unittest.main()
