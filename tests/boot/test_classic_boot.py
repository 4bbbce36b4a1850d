#!/usr/bin/python3
"""Classic boots of the image with the test kernel: QEMU's own loader (the
image must move out of the kernel's way), U-Boot's bootz (no move), a kernel
whose end passes the image, loader registers passed through, and damaged
packed kernels that must halt in halt_with_message."""
import copy
import os
import struct
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(__file__))
import boot_probe  # noqa: E402
import uboot_env  # noqa: E402
from boot_probe import harness  # noqa: E402

ROOT = harness.source_dir()
IMAGE = os.path.join(ROOT, "build", "kelvo.img")
BIG_IMAGE = os.path.join(ROOT, "build", "test-images", "big.img")
RAM = 0x40000000
QEMU_LOAD = RAM + 0x10000
UBOOT_LOAD = 0x40400000
OUTPUT = RAM + 0x8000


def uboot_flash():
    path = os.path.join(ROOT, "build", "test-images", "uboot-env-flash.img")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    return uboot_env.make_flash(path)


def uboot_args(image):
    return harness.qemu_command(kernel=image, bios=uboot_env.UBOOT_BIN,
                                extra_args=["-drive", "if=pflash,unit=1,format=raw,snapshot=on,file="
                                            + uboot_flash()])


class ClassicBoot(unittest.TestCase):
    def assert_handed_over(self, run, r1, r2):
        report = run.report
        self.assertTrue(run.passed, run.stderr[-3000:])
        self.assertEqual(report.hex("entry"), OUTPUT)
        self.assertEqual(report.hex("r0"), 0)
        self.assertEqual(report.hex("r1"), r1)
        self.assertEqual(report.hex("r2"), r2)
        self.assertEqual(report["cpsr.mode"], "svc")
        self.assertEqual(report["cpsr.irq"], "masked")
        self.assertEqual(report["cpsr.fiq"], "masked")
        self.assertEqual(report["body"], "ok")

    def test_qemu_loader_boot_moves_the_image_once(self):
        facts = boot_probe.ImageFacts(IMAGE)
        run = harness.boot_classic(IMAGE)
        self.assert_handed_over(run, 0xFFFFFFFF, harness.qemu_dtb_address("virt", 512))
        # The kernel's output overlaps the image, so the unpacking runs in the copy.
        destination = facts.move_destination(QEMU_LOAD, RAM)
        self.assertIsNotNone(destination)
        here = QEMU_LOAD + facts["unpack_kernel_image"]
        moved = facts.run_address("unpack_kernel_image", QEMU_LOAD, RAM)
        pc, out = boot_probe.first_stop(harness.qemu_command(kernel=IMAGE), [here, moved])
        self.assertEqual(pc, moved, out)

    def test_uboot_bootz_needs_no_move(self):
        facts = boot_probe.ImageFacts(IMAGE)
        self.assertIsNone(facts.move_destination(UBOOT_LOAD, RAM))
        run = harness.run_qemu(uboot_args(IMAGE), timeout=30)
        report = run.report
        self.assertTrue(run.passed, run.stderr[-3000:])
        # U-Boot passes its own device tree, which the kernel must receive unchanged.
        self.assertEqual(report["boot-info"], "fdt")
        self.assert_handed_over(run, 0, report.hex("fdt"))
        self.assertNotEqual(report.hex("r2"), harness.qemu_dtb_address("virt", 512))
        here = UBOOT_LOAD + facts["unpack_kernel_image"]
        pc, out = boot_probe.first_stop(uboot_args(IMAGE), [here], timeout=40)
        self.assertEqual(pc, here, out)

    def test_kernel_ending_past_the_image(self):
        facts = boot_probe.ImageFacts(BIG_IMAGE)
        self.assertGreater(OUTPUT + facts.inflated_size, QEMU_LOAD + len(facts.data))
        run = harness.boot_classic(BIG_IMAGE, timeout=60)
        self.assert_handed_over(run, 0xFFFFFFFF, harness.qemu_dtb_address("virt", 512))
        moved = facts.run_address("unpack_kernel_image", QEMU_LOAD, RAM)
        self.assertGreater(moved, QEMU_LOAD + len(facts.data))
        pc, out = boot_probe.first_stop(harness.qemu_command(kernel=BIG_IMAGE),
                                        [QEMU_LOAD + facts["unpack_kernel_image"], moved], timeout=60)
        self.assertEqual(pc, moved, out)

    def test_loader_registers_reach_the_kernel_unchanged(self):
        # r2 = 0, and r2 pointing at data that is no device tree.
        load = RAM + 0x200000
        junk_address = RAM + 0x8000000
        junk = bytes(range(256)) * 16
        for r1, r2 in ((0x1234, 0), (0xFFFFFFFF, junk_address)):
            with self.subTest(r1=hex(r1), r2=hex(r2)):
                run = harness.boot_placed([(IMAGE, load), (junk, junk_address)], load, r1=r1, r2=r2)
                self.assert_handed_over(run, r1, r2)
                self.assertNotEqual(run.report["boot-info"], "fdt")


    def test_calls_into_cxx_get_an_8_byte_aligned_stack(self):
        # The image may lie at any 4-byte aligned address; the procedure-call
        # standard wants sp 8-byte aligned at every call.
        facts = boot_probe.ImageFacts(IMAGE)
        load = RAM + 0x200004
        entries = [load + facts["fix_memory_start"],
                   facts.run_address("unpack_kernel_image", load, RAM)]
        with tempfile.TemporaryDirectory() as work:
            args = harness.placed_command([(IMAGE, load)], load, work, r1=0xFFFFFFFF, r2=0)
            commands = ["break *0x%x" % a for a in entries]
            commands += ["continue", "printf \"SP %x %x\\n\", $pc, $sp"] * 2
            out = boot_probe.gdb_probe(args, commands)
            run = harness.run_qemu(args)
        stops = [tuple(int(v, 16) for v in l.split()[1:]) for l in out.splitlines()
                 if l.startswith("SP ")]
        self.assertEqual([pc for pc, _ in stops], entries, out)
        for pc, sp in stops:
            self.assertEqual(sp % 8, 0, "sp 0x%x at 0x%x" % (sp, pc))
        self.assert_handed_over(run, 0xFFFFFFFF, 0)


class DamagedKernel(unittest.TestCase):
    """A packed kernel that fails to inflate halts the boot in halt_with_message,
    after passing the boot's texts to its character-output hook."""

    def damaged(self, facts, change):
        data = bytearray(facts.data)
        change(data, facts["packed_kernel_start"], facts["inflated_size_word"])
        return bytes(data)

    def test_failures_halt_with_the_boots_message(self):
        facts = boot_probe.ImageFacts(IMAGE)

        def flip_compressed(data, start, end):
            data[(start + end) // 2] ^= 0x40

        def flip_magic(data, start, end):
            data[start] ^= 0x01

        def check_crc64(data, start, end):
            data[start + 7] = 0x04   # stream flags: CRC-64, with a header CRC that matches
            data[start + 8:start + 12] = struct.pack("<I", zlib.crc32(bytes(data[start + 6:start + 8])))

        def truncate_index(data, start, end):
            data[end - 20] ^= 0xFF

        def size_word_one_short(data, start, end):
            struct.pack_into("<I", data, end, struct.unpack_from("<I", data, end)[0] - 1)

        def size_word_half(data, start, end):
            # Unbounded, the inflating would run over the moved image.
            struct.pack_into("<I", data, end, struct.unpack_from("<I", data, end)[0] // 2)

        cases = [(flip_compressed, "XZ-compressed data is corrupt"),
                 (flip_magic, "Input is not in the XZ format (wrong magic bytes)"),
                 (check_crc64, "Input was encoded with settings that are not supported by this XZ decoder"),
                 (truncate_index, "XZ-compressed data is corrupt"),
                 (size_word_one_short, "XZ-compressed data is corrupt"),
                 (size_word_half, "XZ-compressed data is corrupt")]
        with tempfile.TemporaryDirectory() as tmp:
            for change, message in cases:
                with self.subTest(damage=change.__name__):
                    path = os.path.join(tmp, change.__name__ + ".img")
                    data = self.damaged(facts, change)
                    with open(path, "wb") as f:
                        f.write(data)
                    # The boot places itself by the size word it finds, damaged or not.
                    placed = copy.copy(facts)
                    placed.inflated_size = struct.unpack_from("<I", data, facts["inflated_size_word"])[0]
                    hook = placed.run_address("char_output_hook", QEMU_LOAD, RAM)
                    loop = placed.run_address("halt_with_message", QEMU_LOAD, RAM) + facts.halt_loop() \
                        - facts["halt_with_message"]
                    args = harness.qemu_command(kernel=path)
                    text, halted = boot_probe.text_until_halt(args, hook, loop)
                    self.assertTrue(halted, text)
                    self.assertEqual(text, "Uncompressing Kelvo...\n\n" + message + "\n\n -- System halted")
                    # And it stays there: the kernel never reports.
                    snapshot = harness.read_registers_after(args, 1.0)
                    self.assertEqual(snapshot.pc, loop)
                    self.assertNotIn("KELVO-TEST", snapshot.run.stderr)


if __name__ == "__main__":
    unittest.main()
