"""The report grammar and the harness's process handling, without QEMU."""

import os
import time
import unittest

import harness

SAMPLE = """\
qemu: some warning of its own
KELVO-TEST begin format=1
KELVO-TEST r1=00000183
KELVO-TEST cpsr=400001d3 mode=svc irq=masked
KELVO-TEST chosen.bootargs="console=ttyAMA0 \\"q\\" back\\\\slash \\xc3\\xa9" len=33
KELVO-TEST fdt-memory base=0000000040000000 size=0000000010000000 node="memory@40000000"
KELVO-TEST fdt-memory base=0000000050000000 size=0000000010000000 node="memory@40000000"
KELVO-TEST end status=fail reason=body-crc
"""


class ParseReport(unittest.TestCase):
    def test_items_values_and_fields(self):
        report = harness.parse_report(SAMPLE)
        self.assertEqual(report["begin"], "")
        self.assertEqual(report["begin.format"], "1")
        self.assertEqual(report.hex("r1"), 0x183)
        self.assertEqual(report["cpsr.mode"], "svc")
        self.assertEqual(report.hex("cpsr"), 0x400001D3)
        self.assertTrue(report.complete)
        self.assertEqual(report.status, "fail")
        self.assertEqual(report["end.reason"], "body-crc")
        self.assertEqual(report.errors, [])

    def test_quoted_values_unescape_to_the_original_bytes(self):
        report = harness.parse_report(SAMPLE)
        text = report["chosen.bootargs"]
        self.assertEqual(text, 'console=ttyAMA0 "q" back\\slash \u00e9')
        self.assertEqual(report["chosen.bootargs.len"], "33")

    def test_repeated_items_are_all_kept_and_the_first_is_in_the_dict(self):
        report = harness.parse_report(SAMPLE)
        ranges = [(int(i.fields["base"], 16), int(i.fields["size"], 16)) for i in report.all("fdt-memory")]
        self.assertEqual(ranges, [(0x40000000, 0x10000000), (0x50000000, 0x10000000)])
        self.assertEqual(report["fdt-memory.base"], "0000000040000000")

    def test_incomplete_report_and_foreign_lines(self):
        report = harness.parse_report("noise\nKELVO-TEST r0=00000000\nKELVO-TEST end")
        self.assertEqual(report["r0"], "00000000")
        self.assertTrue(report.complete)
        self.assertIsNone(report.status)
        self.assertFalse(harness.parse_report("KELVO-TEST r0=0\n").complete)

    def test_broken_lines_are_recorded_not_fatal(self):
        report = harness.parse_report('KELVO-TEST x="unterminated\nKELVO-TEST \nKELVO-TEST y=1\n')
        self.assertEqual(len(report.errors), 2)
        self.assertEqual(report["y"], "1")
        self.assertNotIn("x", report)

    def test_missing_hex_value(self):
        report = harness.parse_report("KELVO-TEST r0=00000000\n")
        with self.assertRaises(KeyError):
            report.hex("r9")
        self.assertEqual(report.hex("r9", default=7), 7)


class Trampoline(unittest.TestCase):
    def test_layout(self):
        code = harness.trampoline(0x40008000, 1, 0xFFFFFFFF, 0x48000000)
        self.assertEqual(len(code), 32)
        words = [int.from_bytes(code[i:i + 4], "little") for i in range(0, 32, 4)]
        # Each load reads pc + 8 + 8 = the word 16 bytes beyond it.
        self.assertEqual(words[:4], [0xE59F0008, 0xE59F1008, 0xE59F2008, 0xE59FF008])
        self.assertEqual(words[4:], [1, 0xFFFFFFFF, 0x48000000, 0x40008000])


class QemuCommand(unittest.TestCase):
    def test_classic_arguments(self):
        args = harness.qemu_command(machine="versatilepb", cpu="arm926", memory="128", kernel="k.bin")
        self.assertEqual(args[:7], [harness.qemu_binary(), "-M", "versatilepb", "-cpu", "arm926", "-m", "128"])
        self.assertIn("-kernel", args)
        joined = " ".join(args)
        self.assertIn("-semihosting-config enable=on,target=native", joined)
        self.assertIn("-nographic -monitor none -serial null -display none", joined)

    def test_firmware_and_serial_file(self):
        args = harness.qemu_command(bios="u-boot.bin", pflash=[("code.fd", True), ("vars.fd", False)],
                                    serial="/tmp/serial.txt", semihosting=False)
        joined = " ".join(args)
        self.assertIn("-bios u-boot.bin", joined)
        self.assertIn("if=pflash,format=raw,unit=0,file=code.fd,readonly=on", joined)
        self.assertIn("if=pflash,format=raw,unit=1,file=vars.fd ", joined + " ")
        self.assertIn("-serial file:/tmp/serial.txt", joined)
        self.assertNotIn("semihosting", joined)

    def test_expected_direct_registers(self):
        self.assertEqual(harness.expected_direct_registers("virt", "512"), (0, 0xFFFFFFFF, 0x48000000))
        self.assertEqual(harness.expected_direct_registers("virt,virtualization=on", "128"),
                         (0, 0xFFFFFFFF, 0x44000000))
        self.assertEqual(harness.expected_direct_registers("integratorcp", "128"), (0, 0x113, 0x100))


def process_state(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("State:"):
                    return line.split()[1]
    except FileNotFoundError:
        return None
    return "?"


class RunBounds(unittest.TestCase):
    def test_timeout_kills_the_whole_process_group(self):
        started = time.monotonic()
        result = harness.run_qemu(["/bin/sh", "-c", "sleep 30 & echo $! ; wait"], timeout=0.5)
        self.assertTrue(result.timed_out)
        self.assertIsNone(result.returncode)
        self.assertLess(time.monotonic() - started, 5)
        child = int(result.stdout.split()[0])
        deadline = time.monotonic() + 2
        while process_state(child) not in (None, "Z") and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertIn(process_state(child), (None, "Z"))

    def test_exit_status_and_output_are_kept(self):
        result = harness.run_qemu(["/bin/sh", "-c", "echo out; echo 'KELVO-TEST end status=pass' >&2; exit 3"])
        self.assertFalse(result.timed_out)
        self.assertEqual(result.returncode, 3)
        self.assertEqual(result.stdout, "out\n")
        self.assertEqual(result.report.status, "pass")
        self.assertFalse(result.passed)   # the exit status must be 0 as well

    def test_stop_when_ends_the_run_early(self):
        started = time.monotonic()
        result = harness.run_qemu(["/bin/sh", "-c", "echo 'KELVO-TEST end status=pass' >&2; sleep 30"],
                                  timeout=10, stop_when=harness.report_ended)
        self.assertLess(time.monotonic() - started, 5)
        self.assertFalse(result.timed_out)
        self.assertIsNone(result.returncode)
        self.assertTrue(result.report.complete)

    def test_audio_is_silenced(self):
        result = harness.run_qemu(["/bin/sh", "-c", "echo $QEMU_AUDIO_DRV"])
        self.assertEqual(result.stdout.strip(), "none")


class GdbRegisters(unittest.TestCase):
    def test_parse(self):
        text = "r0             0x0                 0\npc             0x40200000          0x40200000\n" \
               "cpsr           0x400001d3          1073742291\nnot a register line\n"
        self.assertEqual(harness.parse_gdb_registers(text), {"r0": 0, "pc": 0x40200000, "cpsr": 0x400001D3})


if __name__ == "__main__":
    unittest.main()
