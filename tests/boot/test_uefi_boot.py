#!/usr/bin/python3
"""UEFI boots of the image on real firmware, judged by what the test kernel
finds: EDK2 starting it with -kernel and -append, U-Boot starting
\\EFI\\BOOT\\BOOTARM.EFI from a FAT disk by distro boot with bootargs as its
load options, in SVC mode and, with virtualization=on, in HYP mode."""
import os
import re
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "qemu"))
import boot_probe  # noqa: E402
from boot_probe import harness  # noqa: E402
import uefi_firmware  # noqa: E402

ROOT = harness.source_dir()
IMAGE = os.path.join(ROOT, "build", "kelvo.img")
HEAP_SIZE = 0x10000
LOADER_DATA = 2
PSR_MODE = 0x1F
SVC, HYP = 0x13, 0x1A
MMU, DATA_CACHE = 1, 4

IN_PLACE = re.compile(r"EFI stub: Decompressor heap held at 0x([0-9a-f]{8})-0x([0-9a-f]{8}), above the loaded image")
COPY = re.compile(r"EFI stub: Running from a copy at 0x([0-9a-f]{8})-0x([0-9a-f]{8}): "
                  r"the pages above the loaded image are taken")
LOADER_CODE = 1


def covered_by(entries, start, end, memory_type):
    """Whether descriptors of memory_type cover [start, end) without a gap."""
    spans = sorted((e["phys"], e["phys"] + e["pages"] * 4096) for e in entries if e["type"] == memory_type)
    at = start
    for first, last in spans:
        if first <= at < last:
            at = last
            if at >= end:
                return True
    return False


class UefiBoot(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.facts = boot_probe.ImageFacts(IMAGE)
        cls.runs = {}

    @classmethod
    def boot(cls, name):
        """Each firmware boot runs once and serves every test that reads it."""
        if name not in cls.runs:
            if name == "edk2":
                run = uefi_firmware.boot_edk2(IMAGE, "efi=debug console=ttyAMA0 \"quoted text\"")
            elif name == "edk2-novamap":
                run = uefi_firmware.boot_edk2(IMAGE, "efi=novamap,debug")
            elif name == "uboot":
                run = uefi_firmware.boot_uboot(IMAGE, "efi=debug root=/dev/vda2")
            elif name == "uboot-hyp":
                run = uefi_firmware.boot_uboot(IMAGE, "efi=debug", virtualization=True)
            elif name.startswith("edk2-pci-"):
                # A PCI-to-PCI bridge with a device behind it, bus mastering on.
                run = uefi_firmware.boot_edk2(IMAGE, name[len("edk2-pci-"):],
                                              extra_args=["-device", "pci-bridge,chassis_nr=1,id=bridge",
                                                          "-device", "virtio-rng-pci,bus=bridge,addr=1"])
            cls.runs[name] = run
        return cls.runs[name]

    def checked(self, name):
        run = self.boot(name)
        self.assertTrue(run.passed, run.describe())
        return run

    def assert_kernel_entry(self, run, mode):
        r = run.report
        self.assertEqual(r.hex("entry") & 0x1FFFFF, 0x8000, "2 MiB-aligned base + 0x8000")
        self.assertEqual(r.hex("r0"), 0)
        self.assertEqual(r.hex("r1"), 0xFFFFFFFF)
        self.assertEqual(r.hex("r2"), r.hex("fdt"))
        self.assertEqual(r.hex("cpsr") & PSR_MODE, mode)
        control = r.hex("hsctlr") if mode == HYP else r.hex("sctlr")
        self.assertEqual(control & (MMU | DATA_CACHE), 0, "MMU and data cache off")

    def assert_tree_and_tables(self, run, bootargs, descriptor_size, virtual_map=True):
        r = run.report
        self.assertEqual(r.get("chosen.bootargs"), bootargs)
        self.assertEqual(r.get("fdt-memrsv-count"), "0")
        system_table = int(r["chosen.kelvo,uefi-system-table"], 16)
        self.assertEqual(r.hex("uefi-system-table"), system_table)
        self.assertEqual(r.get("uefi-system-table.signature"), "ok")
        for prop in ("kelvo,uefi-mmap-size", "kelvo,uefi-mmap-desc-size", "kelvo,uefi-mmap-desc-ver"):
            self.assertNotEqual(r["chosen." + prop], "ffffffff", prop)
        self.assertEqual(r.get("uefi-mmap.desc-size"), str(descriptor_size))
        entries = uefi_firmware.memory_map(r)
        self.assertEqual(len(entries), int(r["uefi-mmap.count"]))
        self.assertGreater(len(entries), 3)
        mmap_start = int(r["chosen.kelvo,uefi-mmap-start"], 16)
        self.assertTrue(covered_by(entries, mmap_start, mmap_start + int(r["uefi-mmap.size"]), LOADER_DATA),
                        "the final map lies in the image's own pool memory")
        # The kernel window: 32 MiB held from kernel_base + 0x3000.
        kernel_base = r.hex("entry") - 0x8000
        self.assertTrue(covered_by(entries, kernel_base + 0x3000, kernel_base + 0x2003000, LOADER_DATA))
        # The runtime descriptors carry the virtual addresses of the runtime map,
        # or their physical addresses without one.
        runtime = [e for e in entries if e["attr"] & uefi_firmware.MEMORY_RUNTIME]
        self.assertTrue(runtime, "the firmware has runtime regions")
        if virtual_map:
            self.assertEqual([e["virt"] for e in runtime], uefi_firmware.expected_virtual_starts(entries))
        else:
            self.assertEqual([e["virt"] for e in runtime], [e["phys"] for e in runtime])

        tables = uefi_firmware.config_tables(r)
        self.assertIn(uefi_firmware.PROCESSOR_STATE_GUID, tables)
        self.assertIn(uefi_firmware.MEMRESERVE_GUID, tables)
        self.assertEqual(tables[uefi_firmware.MEMRESERVE_GUID][1][:16], bytes(16))
        return struct.unpack("<4I", tables[uefi_firmware.PROCESSOR_STATE_GUID][1][:16]), entries

    def assert_heap_held(self, run, entries, copied):
        """The decompressor's heap above the run address was the image's in the
        final map: the pages above the loaded image as loader data, or the
        whole copy, heap included, as loader code."""
        console = "\n".join(uefi_firmware.console_lines(run))
        found = (COPY if copied else IN_PLACE).search(console)
        self.assertIsNotNone(found, console[-3000:])
        self.assertIsNone((IN_PLACE if copied else COPY).search(console))
        start, end = int(found.group(1), 16), int(found.group(2), 16)
        run_base = start if copied else start - ((self.facts["_image_size"] + 0xFFF) & ~0xFFF)
        self.assertEqual(end, (run_base + self.facts["_stack_top"] + HEAP_SIZE + 0xFFF) & ~0xFFF)
        self.assertTrue(covered_by(entries, start, end, LOADER_CODE if copied else LOADER_DATA),
                        "%x-%x" % (start, end))

    def test_edk2_boots_the_kernel_with_its_tree_and_tables(self):
        run = self.checked("edk2")
        self.assert_kernel_entry(run, SVC)
        state, entries = self.assert_tree_and_tables(run, "efi=debug console=ttyAMA0 \"quoted text\"", 48)
        cpsr_in, sctlr_in, cpsr_out, sctlr_out = state
        self.assertEqual(cpsr_in & PSR_MODE, SVC)
        self.assertEqual(sctlr_in & MMU, MMU, "EDK2 runs the image with the MMU on")
        self.assertEqual(cpsr_out & PSR_MODE, SVC)
        self.assertEqual(sctlr_out & MMU, MMU)
        self.assert_heap_held(run, entries, copied=False)
        console = "\n".join(uefi_firmware.console_lines(run))
        for line in ("EFI stub: Entering in SVC mode with MMU enabled", "EFI stub: Booting Kelvo Kernel...",
                     "EFI stub: Using DTB from configuration table", "EFI stub: Exiting boot services..."):
            self.assertIn(line, console)

    def test_edk2_with_novamap_keeps_physical_runtime_addresses(self):
        run = self.checked("edk2-novamap")
        self.assert_kernel_entry(run, SVC)
        self.assert_tree_and_tables(run, "efi=novamap,debug", 48, virtual_map=False)

    def test_uboot_boots_the_kernel_from_a_copy_with_room_for_the_heap(self):
        run = self.checked("uboot")
        self.assert_kernel_entry(run, SVC)
        _, entries = self.assert_tree_and_tables(run, "efi=debug root=/dev/vda2", 40)
        self.assert_heap_held(run, entries, copied=True)

    def test_uboot_in_hyp_mode_enters_the_kernel_in_hyp_mode(self):
        run = self.checked("uboot-hyp")
        self.assert_kernel_entry(run, HYP)
        state, _ = self.assert_tree_and_tables(run, "efi=debug", 40)
        self.assertEqual(state[0] & PSR_MODE, HYP)
        self.assertEqual(state[1] & MMU, MMU, "U-Boot keeps its HYP translation on")
        console = "\n".join(uefi_firmware.console_lines(run))
        self.assertIn("EFI stub: Entering in HYP mode with MMU enabled", console)

    def test_early_pci_dma_stop_clears_bus_mastering_on_bridges(self):
        for command_line, bus_master in (("efi=disable_early_pci_dma", False), ("quiet", True),
                                         ("efi=disable_early_pci_dma,no_disable_early_pci_dma", True)):
            with self.subTest(command_line):
                run = self.checked("edk2-pci-" + command_line)
                bridges = run.report.all("pci-bridge")
                self.assertEqual(len(bridges), 1, run.stderr[-2000:])
                command = int(bridges[0].fields["command"], 16)
                self.assertEqual(bool(command & 4), bus_master, hex(command))
                self.assertEqual(command & 3, 3, "memory and I/O decoding stay on")


if __name__ == "__main__":
    unittest.main()
