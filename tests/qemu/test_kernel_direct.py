"""The bare test kernel under QEMU's own loader (-kernel, loaded at RAM +
0x10000), without any boot image: proves the kernel and the harness."""

import os
import shutil
import struct
import tempfile
import unittest

import harness
from kernel_support import (CLASSIC_CORES, CLASSIC_MEMORY, VIRT_CORES, assert_kernel_passed, body_crc_in_file,
                            require_kernel)

KERNEL_BSS_SIZE = 0x38F38


class DirectBoot(unittest.TestCase):
    def boot(self, machine, cpu, memory, **options):
        kernel = require_kernel(self)
        result = harness.boot_classic(kernel, machine=machine, cpu=cpu, memory=memory, timeout=15, **options)
        assert_kernel_passed(self, result)
        report = result.report
        r0, r1, r2 = harness.expected_direct_registers(machine, memory)
        self.assertEqual(report.hex("entry"), harness.ram_base(machine) + harness.DIRECT_LOAD_OFFSET)
        self.assertEqual((report.hex("r0"), report.hex("r1"), report.hex("r2")), (r0, r1, r2))
        self.assertEqual(report["body"], "ok")
        self.assertEqual(report.hex("body.crc"), body_crc_in_file(kernel, report))
        self.assertEqual(report.hex("body.crc"), report.hex("body.expected-crc"))
        # QEMU's loader leaves no translation table below the kernel.
        self.assertEqual(report["table"], "absent")
        self.assertEqual(report.hex("table.addr"), (report.hex("entry") - 0x4000) & ~0x3FFF)
        return report

    def test_virt_cortex_a15(self):
        report = self.boot("virt", "cortex-a15", "512")
        self.assertEqual(report["cpsr.mode"], "svc")
        self.assertEqual(report.hex("midr"), 0x414FC0F0)
        self.assertEqual(report.hex("sctlr"), 0x00C50078)
        self.assertEqual(report["cpu.memory-system"], "vmsa")
        self.assertNotIn("hsctlr", report)
        self.assertEqual(report["boot-info"], "fdt")
        self.assertEqual(report.hex("fdt"), 0x48000000)
        self.assertEqual(report["fdt-walk"], "ok")
        self.assertEqual(report["fdt-walk.chosen"], "yes")
        ranges = [(int(i.fields["base"], 16), int(i.fields["size"], 16)) for i in report.all("fdt-memory")]
        self.assertEqual(ranges, [(0x40000000, 512 << 20)])

    def test_versatilepb_arm926(self):
        report = self.boot("versatilepb", "arm926", CLASSIC_MEMORY)
        self.assertEqual(report.hex("midr"), 0x41069265)
        self.assertEqual(report["boot-info"], "atags")
        self.assertEqual(report["atags-end"], "ok")
        mem = [(int(i.fields["start"], 16), int(i.fields["size"], 16)) for i in report.all("atag-mem")]
        self.assertEqual(mem, [(0, 128 << 20)])

    def test_integratorcp_sa1100(self):
        report = self.boot("integratorcp", "sa1100", CLASSIC_MEMORY)
        self.assertEqual(report.hex("midr"), 0x4401A11B)
        self.assertEqual(report["boot-info"], "atags")
        self.assertEqual(len(report.all("atag-mem")), 1)

    def test_command_line_reaches_the_kernel(self):
        text = 'root=/dev/ram "quoted" back\\slash'
        report = self.boot("versatilepb", "arm926", CLASSIC_MEMORY, append=text)
        self.assertEqual(report["atag-cmdline"], text)
        report = self.boot("virt", "cortex-a15", "256", append=text)
        self.assertEqual(report["chosen.bootargs"], text)
        self.assertEqual(report.hex("r2"), 0x48000000)

    def test_hyp_entry_reports_hyp_registers(self):
        for cpu in VIRT_CORES:
            with self.subTest(cpu=cpu):
                report = self.boot("virt,virtualization=on", cpu, "512")
                self.assertEqual(report["cpsr.mode"], "hyp")
                self.assertEqual(report.hex("hsctlr"), 0)
                for name in ("hcr", "hcptr", "hstr", "hdcr", "hvbar", "vpidr", "vmpidr", "hyp-midr",
                             "hyp-mpidr"):
                    self.assertIn(name, report)
                self.assertEqual(report.hex("vpidr"), report.hex("hyp-midr"))

    def test_every_core_of_the_matrix(self):
        for machine in ("versatilepb", "integratorcp"):
            for cpu, (midr, memory_system) in CLASSIC_CORES.items():
                with self.subTest(machine=machine, cpu=cpu):
                    report = self.boot(machine, cpu, CLASSIC_MEMORY)
                    self.assertEqual(report.hex("midr"), midr)
                    self.assertEqual(report["cpu.memory-system"], memory_system)
                    self.assertEqual("ttbr0" in report, memory_system == "vmsa")
                    self.assertEqual("dacr" in report, memory_system == "vmsa")
                    # The ID registers exist with the CPUID scheme only.
                    self.assertEqual("id_mmfr0" in report, (midr >> 16) & 0xF == 0xF)
                    self.assertEqual("mpu" in report, cpu == "arm946")
                    self.assertEqual(report["cpsr.mode"], "svc")
        for cpu in VIRT_CORES:
            with self.subTest(machine="virt", cpu=cpu):
                report = self.boot("virt", cpu, "512")
                self.assertIn("ttbcr", report)


class BigKernel(unittest.TestCase):
    def test_big_body_is_checked_whole(self):
        kernel = require_kernel(self, "big")
        self.assertGreater(os.path.getsize(kernel), 24 << 20)
        result = harness.boot_classic(kernel, timeout=20)
        assert_kernel_passed(self, result)
        self.assertEqual(result.report.hex("body.size"), 0x1800000)
        self.assertEqual(result.report.hex("body.crc"), body_crc_in_file(kernel, result.report))


class KernelOwnChecks(unittest.TestCase):
    def test_a_damaged_body_fails_with_exit_status_1(self):
        kernel = require_kernel(self)
        with tempfile.TemporaryDirectory() as tmp:
            damaged = os.path.join(tmp, "damaged.bin")
            shutil.copyfile(kernel, damaged)
            with open(damaged, "r+b") as f:
                f.seek(-1, os.SEEK_END)   # the body is the end of the file
                last = f.read(1)
                f.seek(-1, os.SEEK_END)
                f.write(bytes([last[0] ^ 0x40]))
            result = harness.boot_classic(damaged, timeout=15)
        self.assertFalse(result.timed_out, result.describe())
        self.assertEqual(result.returncode, harness.EXIT_FAIL, result.describe())
        self.assertEqual(result.report["body"], "bad")
        self.assertEqual(result.report.status, "fail")
        self.assertEqual(result.report["end.reason"], "body-crc")
        self.assertFalse(result.passed)


def elf_load_segments(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"\x7fELF" and data[4] == 1 and data[5] == 1
    entry, phoff = struct.unpack_from("<II", data, 24)
    phentsize, phnum = struct.unpack_from("<HH", data, 42)
    segments = []
    for i in range(phnum):
        p_type, offset, vaddr, _, filesz, memsz, _, _ = struct.unpack_from("<8I", data, phoff + i * phentsize)
        if p_type == 1:
            segments.append((offset, vaddr, filesz, memsz))
    return data, entry, segments


class ElfForm(unittest.TestCase):
    def test_elf_holds_the_raw_kernel_and_declares_its_bss(self):
        elf = require_kernel(self, "elf")
        raw_path = require_kernel(self)
        data, entry, segments = elf_load_segments(elf)
        self.assertEqual(len(segments), 1)
        offset, vaddr, filesz, memsz = segments[0]
        self.assertEqual(entry, vaddr)
        self.assertEqual(memsz - filesz, KERNEL_BSS_SIZE)
        with open(raw_path, "rb") as f:
            raw = f.read()
        self.assertEqual(data[offset:offset + filesz], raw)


if __name__ == "__main__":
    unittest.main()
