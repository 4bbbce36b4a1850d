#!/usr/bin/python3
"""The image's second entry, as the EFI stub calls it after ExitBootServices:
r0 = output address, r1 = device tree, r2 = its size. Called here directly
in the states firmware leaves: SVC with the MMU off or on, and HYP with the
HYP translation off."""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import boot_probe  # noqa: E402
from boot_probe import harness  # noqa: E402

ROOT = harness.source_dir()
IMAGE = os.path.join(ROOT, "build", "kelvo.img")
LOAD = 0x40100000
KERNEL_BASE = 0x40200000
OUTPUT = KERNEL_BASE + 0x8000
TREE = 0x48000000
SHIM = 0x4F000000
SHIM_MAP = 0x4F100000
TREE_SOURCE = """/dts-v1/;
/ { #address-cells = <2>; #size-cells = <2>; chosen { bootargs = "from the stub"; };
    memory@40000000 { device_type = "memory"; reg = <0 0x40000000 0 0x20000000>; }; };
"""


def build_shim(work, r0, r1, r2, entry, name="mmu_on_shim.S"):
    source = os.path.join(os.path.dirname(__file__), name)
    obj, elf, binary = (os.path.join(work, "shim" + s) for s in (".o", ".elf", ".bin"))
    subprocess.run(["arm-none-eabi-gcc", "-c", source, "-o", obj], check=True)
    subprocess.run(["arm-none-eabi-ld", "-Ttext=0", "-o", elf, obj], check=True)
    subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", elf, binary], check=True)
    with open(binary, "rb") as f:
        data = bytearray(f.read())
    data[-20:] = struct.pack("<5I", r0, r1, r2, entry, SHIM_MAP)
    with open(binary, "wb") as f:
        f.write(data)
    return binary


class UefiEntry(boot_probe.ImageBootTest):
    TREE_SOURCE = TREE_SOURCE

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.entry = LOAD + cls.facts["entry_from_uefi"]

    def assert_kernel_got_the_tree(self, run):
        self.assertTrue(run.passed, run.stderr[-3000:])
        report = run.report
        self.assertEqual(report.hex("entry"), OUTPUT)
        self.assertEqual((report.hex("r0"), report.hex("r1"), report.hex("r2")), (0, 0xFFFFFFFF, TREE))
        self.assertEqual(report["chosen.bootargs"], "from the stub")
        self.assertEqual(report.hex("sctlr") & 0x5, 0, "MMU and data cache off")
        self.assertEqual(report["body"], "ok")
        return report

    def test_svc_with_the_mmu_off_switches_caches_on_itself(self):
        run = harness.boot_placed([(IMAGE, LOAD), (self.dtb, TREE)], self.entry, r0=OUTPUT, r1=TREE,
                                  r2=self.tree_size)
        report = self.assert_kernel_got_the_tree(run)
        self.assertEqual(report["cpsr.mode"], "svc")
        self.assertEqual(report["table"], "ok", "its own table below the output address")
        self.assertEqual(report.hex("table.addr"), OUTPUT - 0x4000)

    def test_svc_with_the_mmu_on_keeps_the_firmwares_translation(self):
        with tempfile.TemporaryDirectory() as work:
            shim = build_shim(work, OUTPUT, TREE, self.tree_size, self.entry)
            run = harness.boot_placed([(IMAGE, LOAD), (self.dtb, TREE), (shim, SHIM)], SHIM)
        report = self.assert_kernel_got_the_tree(run)
        self.assertEqual(report["cpsr.mode"], "svc")
        self.assertEqual(report["table"], "absent", "no table of its own is built")

    def test_hyp_with_the_translation_on_stays_in_hyp_and_leaves_through_0x08(self):
        with tempfile.TemporaryDirectory() as work:
            shim = build_shim(work, OUTPUT, TREE, self.tree_size, self.entry, "hyp_mmu_on_shim.S")
            run = harness.boot_placed([(IMAGE, LOAD), (self.dtb, TREE), (shim, SHIM)], SHIM,
                                      machine="virt,virtualization=on")
        report = self.assert_kernel_got_the_tree(run)
        self.assertEqual(report["cpsr.mode"], "hyp")
        self.assertEqual(report.hex("hsctlr") & 0x5, 0, "HYP MMU and data cache switched off")
        self.assertEqual(report.hex("hsctlr") & 0x1000, 0x1000, "instruction cache left on")
        self.assertEqual(report.hex("hsctlr") & 0x40000000, 0, "HYP exceptions in A32 state")
        self.assertEqual(report.hex("hvbar"), LOAD + self.facts["handover_hyp_vectors"])
        self.assertEqual(report["table"], "absent", "the firmware's translation served; no table built")

    def test_hyp_with_the_translation_off_enters_the_kernel_in_hyp(self):
        run = harness.boot_placed([(IMAGE, LOAD), (self.dtb, TREE)], self.entry, r0=OUTPUT, r1=TREE,
                                  r2=self.tree_size, machine="virt,virtualization=on")
        report = self.assert_kernel_got_the_tree(run)
        self.assertEqual(report["cpsr.mode"], "hyp")
        self.assertEqual(report.hex("hsctlr") & 0x5, 0)
        self.assertEqual(report.hex("hvbar"), LOAD + self.facts["handover_hyp_vectors"])
        self.assertEqual(report["table"], "ok")


if __name__ == "__main__":
    unittest.main()
