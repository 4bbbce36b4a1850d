#!/usr/bin/python3
"""Files the image takes from real firmware, judged by what the test kernel
finds in memory: the initial RAM disk that EDK2 offers for -initrd through
Load File 2 on the initrd vendor media path, the one U-Boot offers for the
file named by the second device-path instance of a Boot#### variable, and
the device-tree files that "dtb=" names on the image's own FAT volume, the
image started from the UEFI Shell's startup.nsh."""
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid
import zlib

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "qemu"))
from boot_probe import harness  # noqa: E402
import uefi_firmware  # noqa: E402
from test_uefi_boot import LOADER_DATA, covered_by  # noqa: E402

ROOT = harness.source_dir()
IMAGE = os.path.join(ROOT, "build", "kelvo.img")
PAGE = 4096
INITRD_WINDOW = 0x20000000  # 512 MiB above the output address rounded down to 4 MiB
INITRD_MEDIA_GUID = uuid.UUID("5568e427-68fc-4f3d-ac74-ca555231cc68")
LOADED_LINE = "EFI stub: Loaded initrd from KELVO_EFI_INITRD_MEDIA_GUID device path"
DISK_MIB = 32  # uefi_firmware.esp_disk's default: one partition from 1 MiB to the end
SHELL_STATUS = "KELVO-STATUS "

# A tree of its own, told apart from the firmware's by its one-cell root and
# its "/chosen" property; the property names lie in its last bytes.
FILE_TREE = """/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    memory@40000000 { device_type = "memory"; reg = <0x40000000 0x20000000>; };
    chosen { kelvo-test,origin = "boards"; kelvo-test,second-half = "tail"; };
};
"""


def page_end(address):
    return (address + PAGE - 1) & ~(PAGE - 1)


def compile_tree(source):
    return subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-"], input=source.encode(), check=True,
                          capture_output=True, timeout=30).stdout


def console(run):
    return "\n".join(uefi_firmware.console_lines(run))


# Device-path nodes and a load option, in the layout of the UEFI standard.
def path_node(node_type, sub_type, data):
    return struct.pack("<BBH", node_type, sub_type, 4 + len(data)) + data


def file_path_node(path):
    return path_node(4, 4, (path + "\0").encode("utf-16-le"))


def hard_drive_node(first_lba, sectors):
    """Partition 1 of an MBR disk whose MBR carries no disk signature."""
    return path_node(4, 1, struct.pack("<IQQ16sBB", 1, first_lba, sectors, bytes(16), 1, 0))


END_INSTANCE = path_node(0x7F, 0x01, b"")
END_ENTIRE = path_node(0x7F, 0xFF, b"")
LOAD_OPTION_ACTIVE = 1


def load_option(description, file_path_list, optional_data):
    return (struct.pack("<IH", LOAD_OPTION_ACTIVE, len(file_path_list)) +
            (description + "\0").encode("utf-16-le") + file_path_list + optional_data)


class UefiFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.initrd = random.Random(2111).randbytes(300001)  # neither whole pages nor 4-byte words
        cls.initrd_path = os.path.join(cls.work.name, "initrd.img")
        with open(cls.initrd_path, "wb") as f:
            f.write(cls.initrd)
        cls.runs = {}

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    @classmethod
    def run_once(cls, name, start):
        """Each firmware run happens once and serves every test that reads it."""
        if name not in cls.runs:
            cls.runs[name] = start()
        return cls.runs[name]

    def scratch(self, name):
        path = os.path.join(self.work.name, name)
        os.makedirs(path, exist_ok=True)
        return path

    # --- the initial RAM disk -------------------------------------------------

    def edk2_initrd_run(self, append):
        def start():
            work = self.scratch("edk2-" + append)
            args = uefi_firmware.edk2_command(work, image=IMAGE, append=append, initrd=self.initrd_path)
            return harness.run_qemu(args, timeout=uefi_firmware.BOOT_TIMEOUT,
                                    stop_when=uefi_firmware.back_in_firmware)
        return self.run_once("edk2 " + append, start)

    def uboot_initrd_run(self, options):
        """U-Boot started by its boot manager on Boot0001: the image's path,
        then a second instance, the initrd vendor node before the path of
        \\initrd.img on the same partition; the load options as optional data."""
        def start():
            work = self.scratch("uboot")
            partition = hard_drive_node(2048, ((DISK_MIB - 1) << 20) // 512)
            paths = (partition + file_path_node("\\EFI\\BOOT\\BOOTARM.EFI") + END_INSTANCE +
                     path_node(4, 3, INITRD_MEDIA_GUID.bytes_le) + partition + file_path_node("\\initrd.img") +
                     END_ENTIRE)
            variables = {"Boot0001": load_option("Kelvo", paths, options.encode("utf-16-le")),
                         "BootOrder": struct.pack("<H", 1)}
            files = {"EFI/BOOT/BOOTARM.EFI": IMAGE, "initrd.img": self.initrd_path}
            script = ["virtio scan"]
            for name, data in variables.items():
                source = os.path.join(work, name + ".var")
                with open(source, "wb") as f:
                    f.write(data)
                files[name + ".var"] = source
                script += ["load virtio 0:1 ${loadaddr} %s.var" % name,
                           "setenv -e -nv -bs -rt -i ${loadaddr}:${filesize} %s" % name]
            script += ["bootefi bootmgr", "poweroff"]
            disk = uefi_firmware.esp_disk(os.path.join(work, "esp.img"), files, size_mib=DISK_MIB)
            flash = uefi_firmware.uboot_flash(os.path.join(work, "env.img"), {"bootcmd": "; ".join(script)})
            args = uefi_firmware.uboot_command(flash, disk)
            return harness.run_qemu(args, timeout=uefi_firmware.BOOT_TIMEOUT,
                                    stop_when=uefi_firmware.back_in_firmware)
        return self.run_once("uboot " + options, start)

    def assert_initrd_received(self, run):
        self.assertTrue(run.passed, run.describe())
        r = run.report
        start = int(r["chosen.kelvo,initrd-start"], 16)
        end = int(r["chosen.kelvo,initrd-end"], 16)
        self.assertEqual(end - start, len(self.initrd))
        # The bytes themselves, read by the kernel from where "/chosen" says.
        self.assertEqual(r.hex("initrd-bytes"), start)
        self.assertEqual(r.hex("initrd-bytes.size"), len(self.initrd))
        self.assertEqual(r.hex("initrd-bytes.crc"), zlib.crc32(self.initrd))
        self.assertEqual(start % PAGE, 0, "the pages' first byte")
        entries = uefi_firmware.memory_map(r)
        self.assertTrue(covered_by(entries, start, page_end(end), LOADER_DATA), hex(start))
        output_address = r.hex("entry")
        self.assertLessEqual(page_end(end), (output_address & ~0x3FFFFF) + INITRD_WINDOW)
        self.assertIn(LOADED_LINE, console(run))
        self.assertNotIn("Failed to load initrd", console(run))

    def test_edk2_offers_the_initrd_file_through_load_file_2(self):
        run = self.edk2_initrd_run("efi=debug")
        self.assert_initrd_received(run)
        # EDK2 names the file in the load options it passes on.
        self.assertEqual(run.report["chosen.bootargs"], "efi=debug initrd=initrd")

    def test_noinitrd_asks_for_none(self):
        run = self.edk2_initrd_run("noinitrd")
        self.assertTrue(run.passed, run.describe())
        for prop in ("chosen.kelvo,initrd-start", "chosen.kelvo,initrd-end", "initrd-bytes"):
            self.assertNotIn(prop, run.report)
        self.assertNotIn(LOADED_LINE, console(run))
        self.assertNotIn("Failed to load initrd", console(run))

    def test_uboot_offers_the_file_of_the_boot_options_initrd_path(self):
        run = self.uboot_initrd_run("efi=debug root=/dev/vda2")
        self.assert_initrd_received(run)
        self.assertEqual(run.report["chosen.bootargs"], "efi=debug root=/dev/vda2")

    # --- "dtb=" files ---------------------------------------------------------

    def shell_run(self, name, arguments, tree_files):
        """EDK2 boots its UEFI Shell (the disk has no \\EFI\\BOOT\\BOOTARM.EFI),
        whose startup.nsh starts \\kelvo.efi with the arguments and then shows
        the status it returned."""
        def start():
            work = self.scratch("shell-" + name)
            script = os.path.join(work, "startup.nsh")
            with open(script, "w", newline="") as f:
                f.write("fs0:\r\n\\kelvo.efi %s\r\necho %s%%lasterror%%\r\n" % (arguments, SHELL_STATUS))
            files = {"kelvo.efi": IMAGE, "startup.nsh": script}
            for dest, data in tree_files.items():
                source = os.path.join(work, os.path.basename(dest))
                with open(source, "wb") as f:
                    f.write(data)
                files[dest] = source
            disk = uefi_firmware.esp_disk(os.path.join(work, "esp.img"), files)
            variables = os.path.join(work, "AAVMF32_VARS.fd")
            shutil.copy(uefi_firmware.EDK2_VARS, variables)
            args = harness.qemu_command(machine="virt", cpu="cortex-a15", memory="512", serial="stdio",
                                        pflash=[(uefi_firmware.EDK2_CODE, True), (variables, False)],
                                        extra_args=uefi_firmware.disk_args(disk))
            # A kernel ends the run itself; a failed start ends where the shell shows its status.
            return harness.run_qemu(args, timeout=uefi_firmware.BOOT_TIMEOUT,
                                    stop_when=lambda out, err: SHELL_STATUS + "0x" in out)
        return self.run_once("shell " + name, start)

    def test_dtb_files_are_loaded_back_to_back_as_the_kernels_tree(self):
        tree = compile_tree(FILE_TREE)
        half = len(tree) // 2
        # Only the two halves read back to back make the whole tree.
        arguments = "dtb=\\boards\\a.dtb dtb=/boards/b.dtb efi=debug"
        run = self.shell_run("split", arguments, {"boards/a.dtb": tree[:half], "boards/b.dtb": tree[half:]})
        self.assertTrue(run.passed, run.describe() + console(run)[-3000:])
        r = run.report
        self.assertEqual((r["fdt-root.address-cells"], r["fdt-root.size-cells"]), ("1", "1"))
        self.assertEqual(r["fdt-walk"], "ok")
        self.assertEqual(r["chosen.kelvo-test,origin"], "boards")
        self.assertEqual(r["chosen.kelvo-test,second-half"], "tail")
        self.assertTrue(r["chosen.bootargs"].endswith(arguments), r["chosen.bootargs"])
        self.assertIn("chosen.kelvo,uefi-system-table", r)
        self.assertIn("EFI stub: Using DTB from command line", console(run))

    def test_a_missing_dtb_file_stops_the_boot_with_the_open_status(self):
        tree = compile_tree(FILE_TREE)
        run = self.shell_run("missing", "dtb=\\boards\\a.dtb dtb=\\boards\\missing.dtb",
                             {"boards/a.dtb": tree})
        text = console(run)
        self.assertNotIn("begin", run.report, "the kernel is not entered")
        self.assertIn("EFI stub: ERROR: Failed to open file: boards\\missing.dtb\n"
                      "EFI stub: ERROR: Failed to load device tree!\n", text)
        self.assertIn(SHELL_STATUS + "0x8000000E", text)


if __name__ == "__main__":
    unittest.main()
