#!/usr/bin/python3
"""The image's unsigned division routines on a table of cases, and a zero
divisor ending in halt_with_message, run on the processor under QEMU."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import boot_probe  # noqa: E402
from boot_probe import harness  # noqa: E402

PROGRAM = os.path.join(harness.source_dir(), "build", "test-images", "divide-test.bin")


class Division(unittest.TestCase):
    def test_quotients_and_remainders(self):
        for machine, cpu in (("virt", "cortex-a15"), ("versatilepb", "arm926")):
            with self.subTest(cpu=cpu):
                run = harness.run_qemu(harness.qemu_command(machine=machine, cpu=cpu, memory="128",
                                                            kernel=PROGRAM))
                self.assertIn("KELVO-DIVIDE pass", run.stderr)
                self.assertEqual(run.returncode, 0)

    def test_zero_divisor_halts(self):
        facts = boot_probe.ImageFacts(PROGRAM)
        load = 0x40100000
        with boot_probe.tempfile.TemporaryDirectory() as work:
            args = harness.placed_command([(PROGRAM, load)], load, work, r0=1)
            text, halted = boot_probe.text_until_halt(args, load + facts["char_output_hook"],
                                                      load + facts.halt_loop())
        self.assertTrue(halted, text)
        self.assertEqual(text, "\n\nAttempting division by 0!\n\n -- System halted")


if __name__ == "__main__":
    unittest.main()
