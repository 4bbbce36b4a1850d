"""Reading where a halted program loops, through QEMU's gdbstub."""

import tempfile
import unittest

import harness
from kernel_support import assert_kernel_passed, require_kernel

BRANCH_TO_SELF = (0xEAFFFFFE).to_bytes(4, "little")


class GdbSnapshot(unittest.TestCase):
    def test_pc_of_a_loop_in_svc_and_hyp_mode(self):
        loop = 0x40300000
        for machine, mode in (("virt", 0x13), ("virt,virtualization=on", 0x1A)):
            with self.subTest(machine=machine), tempfile.TemporaryDirectory() as tmp:
                args = harness.placed_command([(BRANCH_TO_SELF, loop)], loop, tmp, machine=machine)
                snapshot = harness.read_registers_after(args, 0.3)
                self.assertEqual(snapshot.pc, loop, snapshot.gdb_output)
                self.assertEqual(snapshot.cpsr & 0x1F, mode)
                self.assertIsNone(snapshot.run.returncode)   # still running when read, then killed
                self.assertFalse(snapshot.run.timed_out)

    def test_pc_on_a_classic_board(self):
        loop = 0x00200000
        with tempfile.TemporaryDirectory() as tmp:
            args = harness.placed_command([(BRANCH_TO_SELF, loop)], loop, tmp, r1=0x183, machine="versatilepb",
                                          cpu="arm926", memory="128")
            snapshot = harness.read_registers_after(args, 0.3)
        self.assertEqual(snapshot.pc, loop, snapshot.gdb_output)
        self.assertEqual(snapshot.registers.get("r1"), 0x183)

    def test_a_program_that_exits_leaves_no_registers(self):
        kernel = require_kernel(self)
        args = harness.qemu_command(kernel=kernel)
        snapshot = harness.read_registers_after(args, 2.0)
        self.assertEqual(snapshot.registers, {})
        self.assertIsNone(snapshot.pc)
        assert_kernel_passed(self, snapshot.run)


if __name__ == "__main__":
    unittest.main()
