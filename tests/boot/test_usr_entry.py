#!/usr/bin/python3
"""A classic boot entered in USR mode: the image asks the semihosting host
for SVC mode (operation 0x17), goes on in SVC mode and enters the kernel
there. QEMU does not serve that operation, so a small shim of the tests'
own (tests/hyp/usr_shim) drops to USR mode and answers it as the host would."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "hyp", "usr_shim"))
from boot_probe import harness  # noqa: E402
import usr_boot  # noqa: E402

ROOT = harness.source_dir()
SHIM = os.path.join(ROOT, "build", "host", "tests", "hyp", "usr_shim.bin")


class UsrEntry(unittest.TestCase):
    def test_kernel_starts_in_svc_mode(self):
        cases = [("virt", "cortex-a15", "build/kelvo.img", harness.qemu_dtb_address("virt", 512)),
                 ("virt,virtualization=on", "cortex-a7", "build/kelvo.img",
                  harness.qemu_dtb_address("virt", 512)),
                 ("versatilepb", "arm926", "build/test-images/armv5te.img", 0x100)]
        for machine, cpu, image, r2 in cases:
            with self.subTest(machine=machine, cpu=cpu), tempfile.TemporaryDirectory() as tmp:
                joined = os.path.join(tmp, "usr-boot.bin")
                usr_boot.make_usr_boot(SHIM, os.path.join(ROOT, image), joined)
                run = harness.boot_classic(joined, machine=machine, cpu=cpu,
                                           memory="512" if machine.startswith("virt") else "128")
                self.assertTrue(run.passed, run.stderr[-3000:])
                report = run.report
                # In HYP the shim leaves HYP before dropping to USR, so the
                # image's boot mode is USR here as well: SVC for the kernel.
                self.assertEqual(report["cpsr.mode"], "svc")
                self.assertEqual(report["cpsr.irq"], "masked")
                self.assertEqual(report["cpsr.fiq"], "masked")
                self.assertEqual(report.hex("entry"), harness.ram_base(machine) + 0x8000)
                self.assertEqual(report.hex("r1"), harness.MACHINE_NUMBER[harness.machine_name(machine)])
                self.assertEqual(report.hex("r2"), r2)
                self.assertEqual(report["body"], "ok")


if __name__ == "__main__":
    unittest.main()
