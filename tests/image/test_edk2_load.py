#!/usr/bin/python3
"""EDK2 for 32-bit ARM accepts the image as an EFI application: it loads it
from \\EFI\\BOOT\\BOOTARM.EFI on a FAT disk at an address of its choosing,
with no relocations and no load options, and the image boots the kernel."""
import os
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "qemu"))
import harness  # noqa: E402
import uefi_firmware  # noqa: E402


class Edk2Load(unittest.TestCase):
    def test_firmware_loads_the_image_from_its_disk_and_the_kernel_starts(self):
        with tempfile.TemporaryDirectory() as tmp:
            disk = uefi_firmware.esp_disk(os.path.join(tmp, "esp.img"),
                                          {"EFI/BOOT/BOOTARM.EFI": os.path.join(ROOT, "build", "kelvo.img")})
            args = uefi_firmware.edk2_command(tmp, extra_args=uefi_firmware.disk_args(disk))
            run = harness.run_qemu(args, timeout=uefi_firmware.BOOT_TIMEOUT, stop_when=uefi_firmware.back_in_firmware)
        self.assertTrue(run.passed, run.describe())
        self.assertIn("EFI stub: Booting Kelvo Kernel...", run.stdout)
        # No load options: an empty command line writes no "bootargs".
        self.assertNotIn("chosen.bootargs", run.report)
        self.assertEqual(run.report.hex("entry") & 0x1FFFFF, 0x8000)


if __name__ == "__main__":
    unittest.main()
