#!/usr/bin/python3
"""The HYP stub's object file, as the image build assembles it for each -march.

For armv7-a, armv5te and armv4: it assembles; its global symbols are there
with their types; no relocation is absolute (the image runs anywhere and the
PE file carries no relocations); the vector table is 32-byte aligned in a
32-byte aligned section, padded with the A32 no-op word, and holds eight
branches, seven to themselves and the HYP trap entry to hyp_trap_handler;
hyp_call_unknown is the absolute value 0x0BADCA11.
"""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import build  # noqa: E402

SOURCE_DIR = os.environ.get("KELVO_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
ARCHES = ("armv7-a", "armv5te", "armv4")
NOP = 0xE320F000
BRANCH_TO_SELF = 0xEAFFFFFE
# Relocation types that are relative to the place: anything else would need
# fixing up at run time.
PC_RELATIVE = {"R_ARM_JUMP24", "R_ARM_CALL", "R_ARM_PC24", "R_ARM_REL32", "R_ARM_PREL31"}


def tool(name, *args):
    return subprocess.run([build.CROSS + name] + list(args), check=True, capture_output=True,
                          text=True).stdout


def symbols(obj):
    """name -> (value, type, section index) from readelf -s."""
    table = {}
    for line in tool("readelf", "-sW", obj).splitlines():
        parts = line.split()
        if len(parts) == 8 and parts[0].endswith(":") and parts[0] != "Num:":
            table[parts[7]] = (int(parts[1], 16), parts[3], parts[4], parts[6])
    return table


def relocations(obj):
    out = []
    for line in tool("readelf", "-rW", obj).splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[2].startswith("R_ARM_"):
            out.append((int(parts[0], 16), parts[2], parts[4] if len(parts) > 4 else ""))
    return out


def section_of(obj, name):
    """(alignment, bytes) of a section."""
    for line in tool("readelf", "-SW", obj).splitlines():
        parts = line.replace("[ ", "[").split()
        if len(parts) > 2 and parts[1] == name:
            align = int(parts[-1])
            with tempfile.NamedTemporaryFile() as f:
                tool("objcopy", "-O", "binary", "--only-section=" + name, obj, f.name)
                with open(f.name, "rb") as data:
                    return align, data.read()
    raise AssertionError("no section " + name)


class StubObjectTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.objects = {}
        for arch in ARCHES:
            obj = os.path.join(cls.tmp.name, "hyp_stub.%s.o" % arch)
            build.assemble_stub(SOURCE_DIR, arch, obj)
            cls.objects[arch] = obj

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_global_symbols(self):
        want = {"hyp_mode_prepare": "FUNC", "hyp_trap_handler": "FUNC",
                "hvc_set_vector_base": "FUNC", "hyp_vector_table": "OBJECT"}
        for arch, obj in self.objects.items():
            syms = symbols(obj)
            for name, kind in want.items():
                with self.subTest(arch=arch, symbol=name):
                    self.assertIn(name, syms)
                    self.assertEqual(syms[name][1], kind)
                    self.assertEqual(syms[name][2], "GLOBAL")
            with self.subTest(arch=arch, symbol="hyp_call_unknown"):
                value, _, bind, ndx = syms["hyp_call_unknown"]
                self.assertEqual((value, bind, ndx), (0x0BADCA11, "GLOBAL", "ABS"))

    def test_no_absolute_relocation(self):
        for arch, obj in self.objects.items():
            with self.subTest(arch=arch):
                for offset, kind, sym in relocations(obj):
                    self.assertIn(kind, PC_RELATIVE, "%s at 0x%x (%s)" % (kind, offset, sym))

    def test_vector_table(self):
        for arch, obj in self.objects.items():
            with self.subTest(arch=arch):
                syms = symbols(obj)
                align, text = section_of(obj, ".text.hyp")
                self.assertGreaterEqual(align, 32)
                table = syms["hyp_vector_table"][0]
                prepare_end = syms["hyp_mode_prepare"][0] + self.size_of(obj, "hyp_mode_prepare")
                self.assertEqual(table % 32, 0)
                padding = struct.unpack_from("<%dI" % ((table - prepare_end) // 4), text, prepare_end)
                self.assertTrue(all(w == NOP for w in padding), [hex(w) for w in padding])
                words = struct.unpack_from("<8I", text, table)
                relocs = {off: sym for off, _, sym in relocations(obj)}
                handler = syms["hyp_trap_handler"][0]
                for i, word in enumerate(words):
                    place = table + 4 * i
                    self.assertEqual(word >> 24, 0xEA, "entry 0x%02x is no branch" % (4 * i))
                    if i != 5:
                        self.assertEqual(word, BRANCH_TO_SELF, "entry 0x%02x" % (4 * i))
                        self.assertNotIn(place, relocs)
                    elif place in relocs:  # left to the linker
                        self.assertEqual(relocs[place], "hyp_trap_handler")
                    else:
                        imm = word & 0xFFFFFF
                        imm -= (imm & 0x800000) << 1
                        self.assertEqual(place + 8 + 4 * imm, handler)

    @staticmethod
    def size_of(obj, name):
        for line in tool("readelf", "-sW", obj).splitlines():
            parts = line.split()
            if len(parts) == 8 and parts[7] == name:
                return int(parts[2])
        raise AssertionError(name)


if __name__ == "__main__":
    unittest.main()
