#!/usr/bin/python3
"""Steps of the boot that leave nothing the kernel could see, watched through
QEMU's gdbstub: the cache cleans (QEMU models no caches, so the ranges that
reach clean_caches are checked, in order), the BSS clearing (over junk put
above the image), the interrupt and abort masks once the image has settled
its mode, and the text passed to the character-output hook."""
import os
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import boot_probe  # noqa: E402
from boot_probe import harness  # noqa: E402

ROOT = harness.source_dir()
IMAGE = os.path.join(ROOT, "build", "kelvo.img")
RAM = 0x40000000
OUTPUT = RAM + 0x8000
QEMU_LOAD = RAM + 0x10000
HIGH_LOAD = RAM + 0x400000          # far above the kernel: no move
# The tree that puts RAM, and so the output address, at 0x48000000.
TREE = boot_probe.TREE_ADDRESS
TREE_RAM = boot_probe.TREE_RAM_START
# The UEFI entry called directly, as the EFI stub calls it.
UEFI_LOAD = 0x40100000
UEFI_OUTPUT = 0x40208000
UEFI_TREE = 0x48000000
MASKS_OPENER = 0x4F000000
HEAP_SIZE = 0x10000
PSR_A, PSR_I, PSR_F = 0x100, 0x80, 0x40
PSR_MODE_SVC = 0x13
CPSIE_AIF = 0xF10801C0


def masks_opened(entry, r0=0, r1=0, r2=0):
    """Code that clears the A, I and F masks, then sets r0-r2 and enters entry."""
    return struct.pack("<I", CPSIE_AIF) + harness.trampoline(entry, r0, r1, r2)


class BootSteps(boot_probe.ImageBootTest):
    def placed(self, blobs, entry, **options):
        work = tempfile.mkdtemp(dir=self.tmp.name)
        return harness.placed_command(blobs, entry, work, **options)

    def cache_calls(self, args, load, ram):
        """The clean and off calls up to the kernel's entry: ("clean", start,
        end, r4) and ("off",), wherever the image runs when it makes them."""
        facts = self.facts
        watches = {}
        for name, tag in (("clean_caches", "clean"), ("switch_caches_off", "off")):
            watches[load + facts[name]] = tag
            watches[facts.run_address(name, load, ram)] = tag
        hits, stopped, out = boot_probe.trace(args, watches, ram + 0x8000)
        self.assertTrue(stopped, out)
        return [(tag, r0, r1, r4) if tag == "clean" else (tag,) for tag, r0, r1, r4, _ in hits]

    def test_classic_cleans(self):
        facts = self.facts
        size = facts.inflated_size
        tree_output = TREE_RAM + 0x8000
        # Loaded so that the output address lies inside its own heap: the
        # image moves, with the caches still to come on.
        deferred_load = tree_output - facts["_stack_top"] - HEAP_SIZE // 2
        cases = [
            ("QEMU's loader: moves, caches on at once", harness.qemu_command(kernel=IMAGE),
             QEMU_LOAD, RAM, OUTPUT),
            ("placed below the output address: moves, caches deferred",
             self.placed([(IMAGE, deferred_load), (self.dtb, TREE)], deferred_load, r1=0xFFFFFFFF, r2=TREE),
             deferred_load, TREE_RAM, tree_output | 1),
            ("placed high: no move", self.placed([(IMAGE, HIGH_LOAD)], HIGH_LOAD, r1=0xFFFFFFFF),
             HIGH_LOAD, RAM, OUTPUT),
        ]
        for what, args, load, ram, r4_at_move in cases:
            with self.subTest(what):
                output = ram + 0x8000
                want = []
                destination = facts.move_destination(load, ram)
                self.assertEqual(destination is None, load == HIGH_LOAD)
                if destination is not None:
                    # The copy with the room of its BSS and stack, up to the copy's stack top.
                    distance = destination - ((load + facts["move_out_of_the_way"]) & ~31)
                    want.append(("clean", destination, load + facts["_stack_top"] + distance, r4_at_move))
                want += [("clean", output, output + size, output), ("off",)]
                self.assertEqual(self.cache_calls(args, load, ram), want)

    def test_uefi_entry_cleans(self):
        facts = self.facts
        args = self.placed([(IMAGE, UEFI_LOAD), (self.dtb, UEFI_TREE)], UEFI_LOAD + facts["entry_from_uefi"],
                           r0=UEFI_OUTPUT, r1=UEFI_TREE, r2=self.tree_size)
        want = [("clean", UEFI_LOAD + facts["dispatch_cache_op"], UEFI_LOAD + facts["entry_from_uefi_end"],
                 UEFI_OUTPUT),
                # The MMU is off: the caches are still to come on.
                ("clean", UEFI_TREE, UEFI_TREE + self.tree_size, UEFI_OUTPUT | 1),
                ("clean", UEFI_OUTPUT, UEFI_OUTPUT + facts.inflated_size, UEFI_OUTPUT),
                ("off",)]
        self.assertEqual(self.cache_calls(args, UEFI_LOAD, UEFI_OUTPUT - 0x8000), want)

    def test_bss_is_cleared_over_junk(self):
        facts = self.facts
        junk_start = HIGH_LOAD + facts["_image_end"]
        junk = b"\xA5" * (facts["_stack_top"] + HEAP_SIZE - facts["_image_end"])
        args = self.placed([(IMAGE, HIGH_LOAD), (junk, junk_start)], HIGH_LOAD, r1=0xFFFFFFFF)
        bss = HIGH_LOAD + facts["_bss_start"]
        words = (facts["_bss_end"] - facts["_bss_start"]) // 4
        at_stop = boot_probe.read_words_command("before", bss, words)
        at_stop += ["break *0x%x" % (HIGH_LOAD + facts["inflate_and_enter"]), "continue"]
        at_stop += boot_probe.read_words_command("after", bss, words)
        _, stopped, out = boot_probe.trace(args, {}, HIGH_LOAD + facts["boot_entry"], at_stop)
        self.assertTrue(stopped, out)
        self.assertEqual(boot_probe.parse_words(out, "before"), [0xA5A5A5A5] * words, out[-3000:])
        self.assertEqual(boot_probe.parse_words(out, "after"), [0] * words, out[-3000:])
        run = harness.run_qemu(args)
        self.assertTrue(run.passed, run.describe())
        self.assertEqual(run.report.hex("entry"), OUTPUT)

    def test_masks_once_the_mode_is_settled(self):
        facts = self.facts
        classic = HIGH_LOAD
        uefi = UEFI_LOAD + facts["entry_from_uefi"]
        uefi_registers = dict(r0=UEFI_OUTPUT, r1=UEFI_TREE, r2=self.tree_size)
        # (what, machine, load, entry, registers, where the mode is settled, masks there)
        cases = [
            ("classic, HYP: leaves HYP with A, I and F masked", "virt,virtualization=on", classic, classic,
             {}, "choose_output_address", PSR_A | PSR_I | PSR_F),
            ("classic, SVC: I and F masked, A left open", "virt", classic, classic, {},
             "choose_output_address", PSR_I | PSR_F),
            ("UEFI, HYP with the translation off: leaves HYP with A, I and F masked",
             "virt,virtualization=on", UEFI_LOAD, uefi, uefi_registers, "fix_got_clear_bss",
             PSR_A | PSR_I | PSR_F),
            ("UEFI, SVC: the firmware's masks stay", "virt", UEFI_LOAD, uefi, uefi_registers,
             "fix_got_clear_bss", 0),
        ]
        for what, machine, load, entry, registers, settled, masks in cases:
            with self.subTest(what):
                blobs = [(IMAGE, load), (self.dtb, UEFI_TREE),
                         (masks_opened(entry, **registers), MASKS_OPENER)]
                args = self.placed(blobs, MASKS_OPENER, machine=machine)
                watches = {MASKS_OPENER + 4: "opened", load + facts[settled]: "settled"}
                hits, stopped, out = boot_probe.trace(args, watches, load + facts["inflate_and_enter"])
                self.assertTrue(stopped, out)
                self.assertEqual([hit[0] for hit in hits], ["opened", "settled"], out)
                self.assertEqual(hits[0][4] & (PSR_A | PSR_I | PSR_F), 0, "masks open at the entry")
                cpsr = hits[1][4]
                self.assertEqual(cpsr & 0x1F, PSR_MODE_SVC, what)
                self.assertEqual(cpsr & (PSR_A | PSR_I | PSR_F), masks, "CPSR 0x%x" % cpsr)

    def test_progress_text_through_the_output_hook(self):
        facts = self.facts
        hook = facts.run_address("char_output_hook", QEMU_LOAD, RAM)
        hits, stopped, out = boot_probe.trace(harness.qemu_command(kernel=IMAGE), {hook: "char"}, OUTPUT)
        self.assertTrue(stopped, out)
        self.assertEqual("".join(chr(hit[1]) for hit in hits),
                         "Uncompressing Kelvo... done, booting the kernel.\n")


if __name__ == "__main__":
    unittest.main()
