"""Every QEMU run starts the harness's private copy of qemu-system-arm, which
sees none of the system's data files: a command line that asks for a device
needing an optional ROM fails on every machine, not only on one that lacks
the ROM package."""

import os
import unittest

import harness

# Files that may name the system binary: the harness (the one place that
# starts it), the package list, documentation, and this test.
ALLOWED = {os.path.join("tests", "qemu", "harness.py"), os.path.join("tools", "install-deps.sh"),
           os.path.join("tests", "qemu", "test_private_qemu.py")}
SKIPPED_FOLDERS = {"build", ".git"}


def tree_files(root):
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = [d for d in subfolders
                         if not (folder == root and d in SKIPPED_FOLDERS) and d != "__pycache__"]
        for name in files:
            yield os.path.relpath(os.path.join(folder, name), root)


def direct_kernel_command(**options):
    return harness.qemu_command(machine="virt", cpu="cortex-a15", memory="512",
                                kernel=harness.test_kernel(), **options)


class PrivateQemu(unittest.TestCase):
    def test_command_lines_start_a_copy_in_a_folder_of_its_own(self):
        private = harness.qemu_binary()
        self.assertEqual(harness.qemu_command()[0], private)
        self.assertFalse(os.path.islink(private))
        system = harness._system_qemu()
        self.assertNotEqual(os.path.dirname(os.path.realpath(private)), os.path.dirname(system))
        self.assertEqual(os.path.getsize(private), os.path.getsize(system))
        self.assertEqual(os.listdir(os.path.dirname(os.path.dirname(private))), ["bin"])

    def test_a_default_network_card_stops_qemu(self):
        args = direct_kernel_command()
        self.assertIn("-nic none", " ".join(args))
        good = harness.run_qemu(args)
        self.assertTrue(good.passed, good.describe())
        at = args.index("-nic")
        bad = harness.run_qemu(args[:at] + args[at + 2:])
        self.assertFalse(bad.passed, bad.describe())
        self.assertIn('failed to find romfile "efi-virtio.rom"', bad.stderr)

    def test_the_systems_data_files_are_not_found(self):
        data = os.path.join(os.path.dirname(harness._system_qemu()), "..", "share", "qemu")
        name = "kvmvapic.bin"
        # qemu-system-data, on which the QEMU packages depend, ships it.
        self.assertTrue(os.path.isfile(os.path.join(data, name)), data)
        run = harness.run_qemu(harness.qemu_command(bios=name, semihosting=False), timeout=5)
        self.assertIn(f"Could not find ROM image '{name}'", run.stderr)

    def test_starting_the_system_binary_by_name_is_refused(self):
        for program in (harness.SYSTEM_QEMU, harness._system_qemu()):
            with self.subTest(program=program):
                with self.assertRaises(ValueError):
                    harness.run_qemu([program, "-M", "virt", "-nic", "none"], timeout=5)

    def test_no_other_file_of_the_tree_starts_qemu_by_name(self):
        root = harness.source_dir()
        offenders = []
        for path in tree_files(root):
            if path in ALLOWED or path.endswith(".md"):
                continue
            try:
                with open(os.path.join(root, path), encoding="utf-8") as f:
                    text = f.read()
            except (UnicodeDecodeError, OSError):
                continue
            for number, line in enumerate(text.splitlines(), 1):
                if "qemu-system-" in line:
                    offenders.append(f"{path}:{number}: {line.strip()}")
        self.assertEqual(offenders, [], "start QEMU through tests/qemu/harness.py (see its doc)")


if __name__ == "__main__":
    unittest.main()
