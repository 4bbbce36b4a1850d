#!/usr/bin/python3
"""The random seed table and the TPM event-log table on real firmware, as
the test kernel finds them. EDK2 and U-Boot offer EFI_RNG_PROTOCOL with a
virtio RNG device, and EFI_TCG2_PROTOCOL with a TPM 2 emulated by swtpm
behind a TIS device; without those devices neither table is installed and
nothing is said about them."""
import contextlib
import os
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "qemu"))
from boot_probe import harness  # noqa: E402
import uefi_firmware  # noqa: E402
from test_uefi_boot import covered_by  # noqa: E402

ROOT = harness.source_dir()
IMAGE = os.path.join(ROOT, "build", "kelvo.img")
RANDOM_SEED_GUID = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
TPM_EVENT_LOG_GUID = "b7799cb0-eca2-4943-9667-1fae07b747fa"
FINAL_EVENTS_GUID = "1e2ed096-30e2-4254-bd89-863bbef82325"
LOADER_DATA = 2
ACPI_RECLAIM = 9
LOAD_OPTIONS = "efi=debug"
RNG_DEVICE = ["-device", "virtio-rng-device"]
# Words of either step's lines, had it anything to say (the firmware's own
# lines may name the devices it lacks).
STEP_WORDS = ("RNG", "seed", "event log")


@contextlib.contextmanager
def software_tpm():
    """A TPM 2 emulator in a directory of its own, for the duration; yields
    the QEMU arguments that connect a TIS device to it."""
    with tempfile.TemporaryDirectory() as work:
        socket_path = os.path.join(work, "swtpm.sock")
        tpm = subprocess.Popen(["swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + work,
                                "--ctrl", "type=unixio,path=" + socket_path],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 10
            while not os.path.exists(socket_path):
                if tpm.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("swtpm did not start (exit %s)" % tpm.poll())
                time.sleep(0.02)
            yield ["-chardev", "socket,id=chrtpm,path=" + socket_path,
                   "-tpmdev", "emulator,id=tpm0,chardev=chrtpm", "-device", "tpm-tis-device,tpmdev=tpm0"]
        finally:
            tpm.terminate()
            try:
                tpm.wait(timeout=10)
            except subprocess.TimeoutExpired:
                tpm.kill()
                tpm.wait()


def boot(firmware, extra_args):
    if firmware == "edk2":
        return uefi_firmware.boot_edk2(IMAGE, LOAD_OPTIONS, extra_args=extra_args)
    return uefi_firmware.boot_uboot(IMAGE, LOAD_OPTIONS, extra_args=extra_args)


def crypto_agile_events(log):
    """The events of a TCG 2 log, parsed here on their own: the Spec ID
    header, then crypto-agile events sized by its algorithm table. Returns
    (PCR, type) of each and the offset where the last one ends."""
    pcr, event_type = struct.unpack_from("<II", log, 0)
    header_size, = struct.unpack_from("<I", log, 28)
    data = log[32:32 + header_size]
    if (pcr, event_type) != (0, 3) or log[8:28] != bytes(20) or data[:16] != b"Spec ID Event03\0":
        raise ValueError("no Spec ID header")
    count, = struct.unpack_from("<I", data, 24)
    digest_sizes = dict(struct.unpack_from("<HH", data, 28 + 4 * i) for i in range(count))
    events = [(pcr, event_type)]
    at = 32 + header_size
    while at < len(log):
        pcr, event_type, digests = struct.unpack_from("<III", log, at)
        p = at + 12
        for _ in range(digests):
            algorithm, = struct.unpack_from("<H", log, p)
            p += 2 + digest_sizes[algorithm]
        size, = struct.unpack_from("<I", log, p)
        at = p + 4 + size
        events.append((pcr, event_type))
    return events, at


class RandomSeedAndEventLog(unittest.TestCase):
    runs = {}

    @classmethod
    def boot_once(cls, name):
        """Each boot runs once and serves every test that reads it."""
        if name not in cls.runs:
            firmware, devices = name.split("-", 1)
            if devices.startswith("rng"):
                cls.runs[name] = boot(firmware, RNG_DEVICE)
            elif devices == "tpm":
                with software_tpm() as tpm_args:
                    cls.runs[name] = boot(firmware, tpm_args)
            else:
                cls.runs[name] = boot(firmware, [])
        run = cls.runs[name]
        if not run.passed:
            raise AssertionError(run.describe())
        return run

    def seed_table(self, run):
        """The random seed table's 36 bytes, after checking where it lies."""
        tables = uefi_firmware.config_tables(run.report)
        self.assertIn(RANDOM_SEED_GUID, tables)
        address, head = tables[RANDOM_SEED_GUID]
        entries = uefi_firmware.memory_map(run.report)
        self.assertTrue(covered_by(entries, address, address + 36, ACPI_RECLAIM), hex(address))
        self.assertEqual(struct.unpack_from("<I", head)[0], 32, "32 fresh bytes, nothing carried over")
        return head[:36]

    def assert_nothing_said(self, run):
        lines = [line for line in uefi_firmware.console_lines(run) if "EFI stub: " in line]
        self.assertIn("EFI stub: Exiting boot services...", lines[-1])
        for line in lines:
            for word in STEP_WORDS:
                self.assertNotIn(word, line)

    def test_the_rng_gives_fresh_bytes_each_boot(self):
        for firmware in ("edk2", "uboot"):
            with self.subTest(firmware):
                first = self.seed_table(self.boot_once(firmware + "-rng"))
                second = self.seed_table(self.boot_once(firmware + "-rng-again"))
                self.assertNotEqual(first[4:], second[4:])
                self.assertNotEqual(first[4:], bytes(32))
                self.assert_nothing_said(self.boot_once(firmware + "-rng"))

    def test_the_event_log_is_the_firmwares_log_byte_for_byte(self):
        for firmware in ("edk2", "uboot"):
            with self.subTest(firmware):
                run = self.boot_once(firmware + "-tpm")
                report = run.report
                self.assertIsNotNone(report.item("tpm-event-log"), run.stderr[-3000:])
                address = report.hex("tpm-event-log")
                size = int(report["tpm-event-log.size"])
                self.assertEqual(report["tpm-event-log.version"], "2")
                self.assertEqual(report["tpm-event-log.tail"], "zero")
                log = bytes.fromhex("".join(item.value for item in report.all("tpm-event-log-bytes")))
                self.assertEqual(len(log), size)
                self.assertEqual(int(report["tpm-event-log.crc"], 16), zlib.crc32(log))
                entries = uefi_firmware.memory_map(report)
                self.assertTrue(covered_by(entries, address, address + size + 12, LOADER_DATA), hex(address))

                # The firmware's own log still holds the same bytes, outside the record.
                elsewhere = report["tpm-event-log-elsewhere"]
                self.assertNotEqual(elsewhere, "none")
                self.assertFalse(address <= int(elsewhere, 16) < address + size + 12)

                # The copy ends exactly where its last entry ends.
                events, end = crypto_agile_events(log)
                self.assertEqual(end, size)
                self.assertGreater(len(events), 2)

                # The image is the first to ask for the log, so the firmware
                # had put no event in its final-events table when the copy was made.
                tables = uefi_firmware.config_tables(report)
                self.assertIn(FINAL_EVENTS_GUID, tables)
                self.assertEqual(report["tpm-event-log.final-bytes"], "0")
                self.assert_nothing_said(run)

    def test_without_the_devices_neither_table_nor_a_line(self):
        for firmware in ("edk2", "uboot"):
            with self.subTest(firmware):
                run = self.boot_once(firmware + "-plain")
                tables = uefi_firmware.config_tables(run.report)
                self.assertNotIn(RANDOM_SEED_GUID, tables)
                self.assertNotIn(TPM_EVENT_LOG_GUID, tables)
                self.assertNotIn(FINAL_EVENTS_GUID, tables)
                self.assertIsNone(run.report.item("tpm-event-log"))
                self.assert_nothing_said(run)


if __name__ == "__main__":
    unittest.main()
