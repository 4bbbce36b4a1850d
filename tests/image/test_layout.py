#!/usr/bin/python3
"""Reads built images back and checks every header word, PE field, section
entry, the size-tag table, the GOT and the stub's data against the layout
rules, and has independent PE readers accept the file."""
import os
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from image_reader import BuiltImage, align_up  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
# "path[=zero-initialised size of its kernel]", separated by colons.
IMAGES = [(p.split("=")[0], int(p.split("=")[1], 0) if "=" in p else 0)
          for p in os.environ.get("KELVO_IMAGES", "build/kelvo.img").split(":") if p]

BSS_SIZE = 0x418
STACK_SIZE = 0x1000


class LayoutTest(unittest.TestCase):
    def each_image(self):
        for path, kernel_bss in IMAGES:
            with self.subTest(image=path):
                img = BuiltImage(os.path.join(ROOT, path))
                img.kernel_bss = kernel_bss
                yield img

    def test_boot_header_words(self):
        for img in self.each_image():
            self.assertEqual(img.data[:2], b"MZ")
            self.assertEqual(img.word(0x00), 0xE2255A4D)
            self.assertEqual(img.word(0x04), 0xE2255A4D)
            for off in range(0x08, 0x20, 4):
                self.assertEqual(img.word(off), 0xE1A00000, hex(off))
            self.assertEqual(img.word(0x20), 0xEA0003F6)
            self.assertEqual(img.sym("boot_entry"), 0x1000)
            self.assertEqual(img.word(0x24), 0x016F2818)
            self.assertEqual(img.word(0x28), 0)
            self.assertEqual(img.word(0x2C), len(img.data), "end address is the file's length")
            self.assertEqual(img.word(0x30), 0x04030201)
            self.assertEqual(img.word(0x34), 0x45454545)
            self.assertEqual(img.word(0x38), img.sym("size_tag_table"))
            self.assertEqual(img.word(0x3C), 0x40)
            self.assertEqual(img.word(0x138), 0xE320F000)
            self.assertEqual(img.word(0x13C), 0xE320F000)
            self.assertEqual(img.data[0x140:0x1000], bytes(0x1000 - 0x140))

    def test_regions_follow_one_another(self):
        for img in self.each_image():
            tags = img.sym("size_tag_table")
            self.assertEqual(tags % 4, 0)
            self.assertEqual(tags, align_up(img.sym("_code_end"), 4))
            size_word = img.sym("inflated_size_word")
            self.assertEqual(img.sym("packed_kernel_end"), size_word + 4)
            # The stream starts at the byte after the last read-only input section.
            sections = img.input_sections()
            packed = [s for s in sections if s[2] == ".packed_kernel"]
            self.assertEqual(len(packed), 1)
            before = [s for s in sections if s[0] + s[1] <= packed[0][0] and s[1] > 0]
            self.assertEqual(max(s[0] + s[1] for s in before), img.sym("packed_kernel_start"))
            self.assertEqual(img.data[img.sym("packed_kernel_start"):][:6], b"\xfd7zXZ\x00")
            self.assertEqual(img.data[size_word - 2:size_word], b"YZ")
            data_start = align_up(size_word + 4, 0x1000)
            self.assertEqual(img.sym("GOT"), data_start)
            self.assertEqual(img.data[size_word + 4:data_start], bytes(data_start - size_word - 4))
            self.assertEqual(len(img.data), data_start + 0x200)
            self.assertEqual(img.data[data_start + 0x7A:], bytes(0x200 - 0x7A))
            self.assertEqual(img.sym("_bss_start"), len(img.data))
            self.assertEqual(img.sym("_bss_end"), len(img.data) + BSS_SIZE)
            self.assertEqual(img.sym("_stack_top"), len(img.data) + BSS_SIZE + STACK_SIZE)

    def test_vector_tables_are_aligned_after_no_op_fill(self):
        for img in self.each_image():
            for name in ("handover_hyp_vectors", "hyp_vector_table"):
                at = img.sym(name)
                self.assertEqual(at % 32, 0, name)
                gap_start = img.end_of_code_before(at)
                for off in range(gap_start, at, 4):
                    self.assertEqual(img.word(off), 0xE320F000, "%s: fill at 0x%x" % (name, off))

    def test_pe_headers(self):
        for img in self.each_image():
            data_start = img.sym("GOT")
            stack_top = len(img.data) + BSS_SIZE + STACK_SIZE
            data_vsize = align_up(stack_top - data_start, 0x200)
            text_size = data_start - 0x1000
            self.assertEqual(img.data[0x40:0x44], b"PE\0\0")
            coff = struct.unpack_from("<HHIIIHH", img.data, 0x44)
            self.assertEqual(coff, (0x01C2, 2, 0, 0, 0, 0x90, 0x0306))
            expected = {
                0x58: ("<H", 0x010B), 0x5A: ("<B", 2), 0x5B: ("<B", 20),
                0x5C: ("<I", text_size), 0x60: ("<I", data_vsize), 0x64: ("<I", 0),
                0x68: ("<I", img.sym("uefi_image_entry")), 0x6C: ("<I", 0x1000),
                0x70: ("<I", data_start), 0x74: ("<I", 0), 0x78: ("<I", 0x1000),
                0x7C: ("<I", 0x200), 0x80: ("<HH", (0, 0)), 0x84: ("<HH", (1, 0)),
                0x88: ("<HH", (0, 0)), 0x8C: ("<I", 0), 0x90: ("<I", data_start + data_vsize),
                0x94: ("<I", 0x1000), 0x98: ("<I", 0), 0x9C: ("<H", 10), 0x9E: ("<H", 0),
                0xA0: ("<IIIII", (0, 0, 0, 0, 0)), 0xB4: ("<I", 6),
            }
            for off, (fmt, value) in expected.items():
                got = struct.unpack_from(fmt, img.data, off)
                self.assertEqual(got if len(got) > 1 else got[0], value, hex(off))
            self.assertEqual(img.data[0xB8:0xE8], bytes(0x30), "no data directories")
            self.assertNotEqual(img.sym("uefi_image_entry") & ~0xFFF, 0, "entry beyond the header page")
            text = struct.unpack_from("<8sIIIIIIHHI", img.data, 0xE8)
            self.assertEqual(text, (b".text\0\0\0", text_size, 0x1000, text_size, 0x1000, 0, 0, 0, 0,
                                    0x60000020))
            data = struct.unpack_from("<8sIIIIIIHHI", img.data, 0x110)
            self.assertEqual(data, (b".data\0\0\0", data_vsize, data_start, 0x200, data_start, 0, 0,
                                    0, 0, 0xC0000040))

    def test_size_tag_table(self):
        for img in self.each_image():
            at = img.word(0x38)
            self.assertEqual(img.word(at), 6)
            self.assertEqual(img.data[at + 4:at + 8], b"QTVB")
            self.assertEqual(img.word(at + 8), img.sym("inflated_size_word"))
            self.assertEqual(img.word(at + 12), img.kernel_bss)
            self.assertEqual(img.word(at + 16), 0x8000)
            self.assertEqual(img.word(at + 20), 0x10000)
            self.assertEqual(img.word(at + 24), 0, "one tag, then the zero word")

    def test_got_and_stub_data(self):
        slots = ["packed_kernel_end", "heap_cursor", "packed_kernel_start", "heap_live_count",
                 "crc32_byte_table", "heap_limit", "halt_with_message", "output_address",
                 "machine_number", "heap_base"]
        bss = {"heap_limit": 0, "heap_base": 4, "output_address": 8, "machine_number": 12,
               "crc32_byte_table": 16, "heap_live_count": 0x410, "heap_cursor": 0x414}
        for img in self.each_image():
            got = img.sym("GOT")
            for i, name in enumerate(slots):
                self.assertEqual(img.word(got + 4 * i), img.sym(name), name)
            for name, off in bss.items():
                self.assertEqual(img.sym(name), len(img.data) + off, name)
            d = got
            self.assertEqual(struct.unpack_from("<Q", img.data, d + 0x28)[0], 0x20000000)
            offsets = {"runtime_virtual_base": 0x28, "system_table_ptr": 0x30,
                       "identity_runtime_map": 0x34, "graphics_request": 0x38,
                       "processor_state_table_guid": 0x4C, "screen_description_guid": 0x5C,
                       "processor_state_table": 0x6C, "log_level": 0x70, "nokaslr_flag": 0x74,
                       "initrd_disabled": 0x76, "virtual_map_disabled": 0x78, "pci_dma_stop": 0x79}
            for name, off in offsets.items():
                self.assertEqual(img.sym(name), d + off, name)
            self.assertEqual(img.word(d + 0x30), 0)
            self.assertEqual(img.data[d + 0x34], 0)
            self.assertEqual(img.data[d + 0x38:d + 0x4C], bytes(20))
            self.assertEqual(img.data[d + 0x4C:d + 0x5C].hex(), "aae479ef3d3c8949b90207a943e550d2")
            self.assertEqual(img.data[d + 0x5C:d + 0x6C].hex(), "0ac23fe0dc856e40b90e4ab502371d95")
            self.assertEqual(img.word(d + 0x6C), 0)
            self.assertEqual(img.word(d + 0x70), 7)
            self.assertEqual(img.data[d + 0x74], 1)
            self.assertEqual(img.data[d + 0x75:d + 0x7A], bytes(5))

    def test_layout_words(self):
        for img in self.each_image():
            at = img.sym("image_layout_words")
            words = struct.unpack_from("<9I", img.data, at)
            self.assertEqual(words[:5], (at, img.sym("_bss_start"), img.sym("_bss_end"),
                                         img.sym("GOT"), img.sym("GOT_end")))
            self.assertEqual(at + words[5], img.sym("_stack_top"))
            self.assertEqual(at + words[6], len(img.data))
            self.assertEqual(at + words[7], img.sym("inflated_size_word"))
            self.assertEqual((at + words[8]) & 0xFFFFFFFF, img.sym("_bss_end") + 0x103FF8)

    def test_independent_pe_readers_accept_it(self):
        import pefile
        for img in self.each_image():
            pe = pefile.PE(img.path)
            self.assertEqual(pe.FILE_HEADER.Machine, 0x1C2)
            self.assertEqual(pe.OPTIONAL_HEADER.Subsystem, 10)
            self.assertEqual(pe.OPTIONAL_HEADER.ImageBase, 0)
            self.assertFalse(hasattr(pe, "DIRECTORY_ENTRY_BASERELOC"))
            self.assertEqual([s.Name.rstrip(b"\0") for s in pe.sections], [b".text", b".data"])
            self.assertEqual(pe.get_warnings(), [])
            result = subprocess.run(["sbverify", "--list", img.path], capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
