#!/usr/bin/python3
"""Classic boots where the boot loader's device tree decides where RAM
starts, and so where the kernel is inflated and entered."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import boot_probe  # noqa: E402
from boot_probe import harness  # noqa: E402

ROOT = harness.source_dir()
IMAGE = os.path.join(ROOT, "build", "kelvo.img")
FIXTURES = os.path.join(ROOT, "tests", "fdt", "qemu")
LOAD = 0x40100000          # clear of the tree QEMU itself puts in the first MiB
TREE = 0x48000000


class MemoryStartBoot(unittest.TestCase):
    def boot_with_tree(self, dts):
        with tempfile.TemporaryDirectory() as tmp:
            dtb = os.path.join(tmp, "tree.dtb")
            boot_probe.compile_tree(dtb, source_file=os.path.join(FIXTURES, dts))
            return harness.boot_placed([(IMAGE, LOAD), (dtb, TREE)], LOAD, r1=0xFFFFFFFF, r2=TREE)

    def test_tree_decides_the_output_address(self):
        facts = boot_probe.ImageFacts(IMAGE)
        cases = [
            # RAM from the tree's usable memory, above the 128 MiB block we run in.
            ("ram_above_load_address.dts", 0x40200000),
            # The block we run in lies inside the tree's memory: it stands.
            ("ram_around_load_address.dts", 0x40000000),
        ]
        for dts, ram_start in cases:
            with self.subTest(tree=dts):
                run = self.boot_with_tree(dts)
                self.assertTrue(run.passed, run.stderr[-3000:])
                self.assertEqual(run.report.hex("entry"), ram_start + 0x8000)
                self.assertEqual(run.report.hex("r2"), TREE)
                self.assertEqual(run.report.hex("fdt"), TREE)
                # The translation table sits below the output address either way.
                self.assertEqual(run.report.hex("table.addr"), ram_start + 0x4000)
                moved = facts.move_destination(LOAD, ram_start) is not None
                self.assertEqual(moved, ram_start == 0x40000000, "only the low output address overlaps")


if __name__ == "__main__":
    unittest.main()
