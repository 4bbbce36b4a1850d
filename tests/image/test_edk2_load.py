#!/usr/bin/python3
"""EDK2 for 32-bit ARM accepts the image as an EFI application: it loads it
from \\EFI\\BOOT\\BOOTARM.EFI on a FAT disk at an address of its choosing,
with no relocations, and runs its entry point, which answers with a status."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "qemu"))
import harness  # noqa: E402

CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"


def fat_disk(path, image):
    with open(path, "wb") as f:
        f.truncate(64 << 20)
    subprocess.run(["mkfs.vfat", path], check=True, capture_output=True)
    subprocess.run(["mmd", "-i", path, "::/EFI", "::/EFI/BOOT"], check=True)
    subprocess.run(["mcopy", "-i", path, image, "::/EFI/BOOT/BOOTARM.EFI"], check=True)


class Edk2Load(unittest.TestCase):
    def test_firmware_loads_and_starts_the_image(self):
        with tempfile.TemporaryDirectory() as tmp:
            disk = os.path.join(tmp, "esp.img")
            fat_disk(disk, os.path.join(ROOT, "build", "kelvo.img"))
            variables = os.path.join(tmp, "vars.fd")
            shutil.copy(VARS, variables)
            args = harness.qemu_command(machine="virt", cpu="cortex-a15", memory="512",
                                        serial="stdio", semihosting=False,
                                        pflash=[(CODE, True), (variables, False)],
                                        extra_args=["-boot", "menu=on,splash-time=0",
                                                    "-drive", "if=none,id=esp,format=raw,file=" + disk,
                                                    "-device", "virtio-blk-device,drive=esp"])
            run = harness.run_qemu(args, timeout=60,
                                   stop_when=lambda out, err: "BdsDxe: failed to" in out or
                                   "Shell>" in out)
        lines = [l for l in run.stdout.replace("\r", "\n").splitlines() if "BdsDxe: failed to" in l]
        self.assertTrue(lines, run.stdout[-2000:])
        # "failed to start" with the entry's own status: it was loaded and run.
        self.assertIn("failed to start", lines[0])
        self.assertIn("Unsupported", lines[0])


if __name__ == "__main__":
    unittest.main()
