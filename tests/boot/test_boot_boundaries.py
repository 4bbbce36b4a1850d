#!/usr/bin/python3
"""The boot's placement decisions at their exact boundaries: whether the
image moves out of the kernel's way, whether the caches come on at once or
just before unpacking, and which sections outside the cacheable window the
flat map keeps executable for the running code. The image is placed
byte-exactly by a trampoline, with a device tree that puts the start of RAM
at 0x48000000."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import boot_probe  # noqa: E402
from boot_probe import harness  # noqa: E402

ROOT = harness.source_dir()
IMAGE = os.path.join(ROOT, "build", "kelvo.img")
RAM_START = boot_probe.TREE_RAM_START
OUTPUT = RAM_START + 0x8000
TREE = boot_probe.TREE_ADDRESS
EARLY_CACHE_WINDOW = 0x103FF8
SECTION = 0x100000
# A 1 MiB boundary below the window (0x48000000 up), where the image runs
# uncached but for the sections the map forces.
BOUNDARY = 0x40300000


class BootBoundaries(boot_probe.ImageBootTest):
    def boot(self, load):
        """Boots with the image at load; returns (moved, r4 at inflate_and_enter, run passed)."""
        facts = self.facts
        here = load + facts["inflate_and_enter"]
        moved = facts.run_address("inflate_and_enter", load, RAM_START)
        with tempfile.TemporaryDirectory() as work:
            args = harness.placed_command([(IMAGE, load), (self.dtb, TREE)], load, work,
                                          r1=0xFFFFFFFF, r2=TREE)
            out = boot_probe.gdb_probe(args, ["break *0x%x" % here, "break *0x%x" % moved, "continue",
                                              "printf \"AT %x %x\\n\", $pc, $r4"])
            run = harness.run_qemu(args)
        line = [l for l in out.splitlines() if l.startswith("AT ")]
        self.assertTrue(line, out)
        pc, r4 = (int(v, 16) for v in line[0].split()[1:])
        self.assertTrue(run.passed, run.stderr[-2000:])
        self.assertEqual(run.report.hex("entry"), OUTPUT)
        return pc == moved and pc != here, r4

    def test_overlap_tests_at_their_boundaries(self):
        facts = self.facts
        heap_room = 0x10000 + 0x4000
        # Output address exactly at heap end + table room: no move; one word
        # lower, the kernel's end decides, and it lies far above the code.
        at_heap_end = OUTPUT - heap_room - facts["_stack_top"]
        # Kernel end exactly at fix_got_clear_bss: no move; one word further, a move.
        at_fixup = OUTPUT + facts.inflated_size - facts["fix_got_clear_bss"]
        cases = [(at_heap_end, False), (at_heap_end + 4, True), (at_fixup, False), (at_fixup - 4, True)]
        for load, expect_move in cases:
            with self.subTest(load=hex(load)):
                self.assertEqual(facts.move_destination(load, RAM_START) is not None, expect_move)
                moved, _ = self.boot(load)
                self.assertEqual(moved, expect_move)

    def test_early_cache_threshold(self):
        facts = self.facts
        # The threshold is BSS end + 0x103FF8 at run address; bit 0 of r4 says
        # the caches were deferred to just before unpacking.
        threshold_at_output = OUTPUT - EARLY_CACHE_WINDOW - facts["_bss_end"]
        cases = [(threshold_at_output + 4, True),   # output 4 bytes below the threshold
                 (threshold_at_output, False),      # output at the threshold
                 (OUTPUT + 0x100000, False)]        # output below the running code
        for load, deferred in cases:
            with self.subTest(load=hex(load)):
                _, r4 = self.boot(load)
                self.assertEqual(r4 & ~1, OUTPUT)
                self.assertEqual(bool(r4 & 1), deferred)

    def test_code_straddling_a_section_boundary_stays_executable(self):
        facts = self.facts
        # Each case puts the boundary just above one piece of the code that
        # runs with the MMU on, so that it lies in the section below the one
        # the map is built from, or (the last two) above that section.
        pieces = ["boot_entry", "move_out_of_the_way", "dispatch_cache_op", "entry_from_uefi",
                  "switch_caches_on", "build_flat_section_map", "unpack_kernel_image"]
        for piece in pieces:
            load = BOUNDARY - facts[piece] - 0x40
            with self.subTest(boundary_above=piece, load=hex(load)):
                self.assertIsNone(facts.move_destination(load, RAM_START))
                run = harness.boot_placed([(IMAGE, load), (self.dtb, TREE)], load, r1=0xFFFFFFFF,
                                          r2=TREE, timeout=5)
                self.assertTrue(run.passed, run.describe())
                self.assertEqual(run.report.hex("entry"), OUTPUT)
                self.assertEqual(run.report["table"], "ok", run.describe())
                forced = facts.forced_sections(load)
                self.assertIn(BOUNDARY // SECTION - 1, forced)
                self.assertEqual(run.report["table.forced"], ",".join("%08x" % (s * SECTION) for s in forced))


if __name__ == "__main__":
    unittest.main()
