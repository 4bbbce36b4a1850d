#!/usr/bin/python3
"""Classic boots entered in HYP mode: the image leaves HYP for SVC to
inflate, carries the HYP stub's vectors along when it moves, and enters the
kernel in HYP mode through the hand-over vectors."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import boot_probe  # noqa: E402
from boot_probe import harness  # noqa: E402

ROOT = harness.source_dir()
IMAGE = os.path.join(ROOT, "build", "kelvo.img")
BIG_IMAGE = os.path.join(ROOT, "build", "test-images", "big.img")
RAM = 0x40000000
QEMU_LOAD = RAM + 0x10000


class HypBoot(unittest.TestCase):
    def assert_hyp_hand_over(self, run, facts, load, r1, r2):
        report = run.report
        self.assertTrue(run.passed, run.stderr[-3000:])
        self.assertEqual(report.hex("entry"), RAM + 0x8000)
        self.assertEqual((report.hex("r0"), report.hex("r1"), report.hex("r2")), (0, r1, r2))
        self.assertEqual(report["cpsr.mode"], "hyp")
        self.assertEqual(report.hex("hsctlr") & 0x5, 0, "HYP translation and data cache off")
        for register in ("hcr", "hcptr", "hstr"):
            self.assertEqual(report.hex(register), 0, register)
        self.assertEqual(report.hex("hdcr") & ~0x1F, 0)
        self.assertEqual(report.hex("vpidr"), report.hex("midr"))
        self.assertEqual(report.hex("vmpidr"), report.hex("hyp-mpidr"))
        self.assertEqual(report["body"], "ok")
        # HVBAR names the hand-over vectors where the image ran last.
        self.assertEqual(report.hex("hvbar"), facts.run_address("handover_hyp_vectors", load, RAM))
        return report

    def test_qemu_loader_in_hyp_mode_moves_with_its_vectors(self):
        facts = boot_probe.ImageFacts(IMAGE)
        self.assertIsNotNone(facts.move_destination(QEMU_LOAD, RAM))
        for machine in ("virt,virtualization=on", "virt,virtualization=on,gic-version=3"):
            for cpu in ("cortex-a15", "cortex-a7"):
                with self.subTest(machine=machine, cpu=cpu):
                    run = harness.boot_classic(IMAGE, machine=machine, cpu=cpu)
                    report = self.assert_hyp_hand_over(run, facts, QEMU_LOAD, 0xFFFFFFFF,
                                                       harness.qemu_dtb_address("virt", 512))
                    self.assertNotEqual(report.hex("hvbar"), QEMU_LOAD + facts["handover_hyp_vectors"])
                    print("%s %s: ID_PFR1 %s" % (machine, cpu, report["id_pfr1"]), file=sys.stderr)

    def test_hyp_boot_placed_high_needs_no_move(self):
        facts = boot_probe.ImageFacts(IMAGE)
        load = RAM + 0x400000
        self.assertIsNone(facts.move_destination(load, RAM))
        run = harness.boot_placed([(IMAGE, load)], load, r1=0x5A5, r2=0,
                                  machine="virt,virtualization=on")
        self.assert_hyp_hand_over(run, facts, load, 0x5A5, 0)

    def test_hyp_boot_with_a_kernel_that_moves_the_image_far(self):
        facts = boot_probe.ImageFacts(BIG_IMAGE)
        destination = facts.move_destination(QEMU_LOAD, RAM)
        self.assertGreater(destination, QEMU_LOAD + 0x1000000)
        run = harness.boot_classic(BIG_IMAGE, machine="virt,virtualization=on", timeout=60)
        self.assert_hyp_hand_over(run, facts, QEMU_LOAD, 0xFFFFFFFF,
                                  harness.qemu_dtb_address("virt", 512))


if __name__ == "__main__":
    unittest.main()
