#!/usr/bin/python3
"""The build-time image checks refuse what the loaded image could not run:
absolute addresses outside the GOT, data reached through a compiler GOT, a
file whose length differs from the boot header's end address, HYP vector
tables off their 32-byte alignment, boot code out of its order, and a cache
stretch that a self-move's copy could overwrite before it has run."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
OBJECTS = os.path.join(ROOT, "build", "arm", "armv7-a", "objects.list")
CHECK = os.path.join(ROOT, "tools", "check_image.py")

BAD_SOURCES = {
    # A table of pointers: absolute addresses in read-only data.
    "pointer_table": ("pointer_table.cpp",
                      'extern "C" const char *const kelvo_bad_table[] = {"a", "b"};\n'
                      'extern "C" const char *kelvo_bad_pick(int i) { return kelvo_bad_table[i]; }\n',
                      ["-include", "lib/visibility.h"], "absolute address"),
    # Default visibility: the compiler reaches the symbol through its own GOT.
    "default_visibility": ("default_visibility.cpp",
                           'extern "C" int kelvo_bad_counter;\n'
                           'int kelvo_bad_counter;\n'
                           'extern "C" int kelvo_bad_read() { return kelvo_bad_counter; }\n',
                           [], "compiler GOT"),
}


ARM_ASFLAGS = ["-marm", "-march=armv7-a", "-mfloat-abi=soft", "-fpic", "-ffreestanding", "-nostdlib",
               "-include", "lib/visibility.h", "-I", ROOT, "-DKELVO_ARM=1", "-D__ASSEMBLY__"]


def assemble(work, name, text):
    """Assembles source text as the build assembles the image's .S files."""
    path = os.path.join(work, name)
    with open(path, "w") as f:
        f.write(text)
    subprocess.run(["arm-none-eabi-gcc"] + ARM_ASFLAGS + ["-c", path, "-o", path + ".o"], check=True,
                   cwd=ROOT)
    return path + ".o"


def edited(path, old, new):
    """The text of a file of the tree with one piece replaced (which must occur once)."""
    with open(os.path.join(ROOT, path)) as f:
        text = f.read()
    if text.count(old) != 1:
        raise AssertionError(f"{path}: {old!r} occurs {text.count(old)} times")
    return text.replace(old, new)


def link(work, extra_objects, replaced=None, script=None):
    """Links the real image objects plus extras, as the build does. replaced:
    {object path in objects.list: object to link instead}; script: the text
    of a link script to use instead of image/kelvo.ld."""
    with open(os.path.join(work, "kernel_bss.bin"), "wb") as f:
        f.write(bytes(4))
    packed = os.path.join(work, "packed_kernel.bin")
    subprocess.run([os.path.join(ROOT, "build", "bin", "kelvo-image"), "pack",
                    os.path.join(ROOT, "tools", "check_image.py"), "-o", packed], check=True)
    with open(OBJECTS) as f:
        objects = [(replaced or {}).get(o, o) for o in f.read().split()]
    script_path = os.path.join(ROOT, "image", "kelvo.ld")
    if script is not None:
        script_path = os.path.join(work, "kelvo.ld")
        with open(script_path, "w") as f:
            f.write(script)
    for piece in ("boot/packed_kernel.S", "image/size_tag_table.S"):
        out = os.path.join(work, os.path.basename(piece) + ".o")
        subprocess.run(["arm-none-eabi-gcc", "-marm", "-march=armv7-a", "-I", ROOT, "-I", work, "-c",
                        os.path.join(ROOT, piece), "-o", out], check=True)
        objects.append(out)
    elf = os.path.join(work, "kelvo.elf")
    result = subprocess.run(["arm-none-eabi-ld", "-nostdlib", "-static", "--emit-relocs", "-T",
                             script_path, "-o", elf]
                            + [os.path.join(ROOT, o) for o in objects] + extra_objects,
                            capture_output=True, text=True)
    if result.returncode != 0:
        return None, result.stderr
    image = os.path.join(work, "kelvo.img")
    subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", elf, image], check=True)
    return (elf, image), ""


def check(elf, image):
    return subprocess.run(["/usr/bin/python3", CHECK, elf, image], capture_output=True, text=True)


class BuildChecks(unittest.TestCase):
    def test_the_real_image_passes(self):
        with tempfile.TemporaryDirectory() as work:
            linked, error = link(work, [])
            self.assertIsNotNone(linked, error)
            result = check(*linked)
            self.assertEqual(result.returncode, 0, result.stderr)

    def test_faults_fail_the_check(self):
        for name, (filename, source, flags, message) in BAD_SOURCES.items():
            with self.subTest(fault=name), tempfile.TemporaryDirectory() as work:
                path = os.path.join(work, filename)
                with open(path, "w") as f:
                    f.write(source)
                obj = path + ".o"
                subprocess.run(["arm-none-eabi-g++", "-marm", "-march=armv7-a", "-fpic", "-O2",
                                "-ffreestanding", "-fno-exceptions", "-fno-rtti", "-I", ROOT]
                               + flags + ["-c", path, "-o", obj], check=True, cwd=ROOT)
                linked, error = link(work, [obj])
                if linked is None:
                    # The link script refuses a compiler GOT on its own.
                    self.assertIn("compiler GOT", error)
                    continue
                result = check(*linked)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)

    def test_file_length_must_match_the_end_address(self):
        with tempfile.TemporaryDirectory() as work:
            linked, error = link(work, [])
            self.assertIsNotNone(linked, error)
            elf, image = linked
            with open(image, "ab") as f:
                f.write(b"\0" * 512)
            result = check(elf, image)
            self.assertNotEqual(result.returncode, 0)
            self.assertIn("end address", result.stderr)

    def test_layout_faults_fail_the_check(self):
        objdir = os.path.relpath(os.path.dirname(OBJECTS), ROOT)
        aligned = ".balignl 32, 0xE320F000\n"
        stretch = "    KEEP(*(.text.cache_stretch))\n    KEEP(*(.text.handover))\n"
        faults = {
            # A word slipped in between the alignment and a vector table.
            "handover vectors off their alignment": (
                {"boot/handover.S": edited("boot/handover.S", aligned, aligned + "\tnop\n")}, None, None,
                "handover_hyp_vectors at 0x"),
            "stub vectors off their alignment": (
                {"boot/hyp_stub.S": edited("boot/hyp_stub.S", aligned, aligned + "\tnop\n")}, None, None,
                "hyp_vector_table at 0x"),
            # The hand-over code linked before the cache routines.
            "stretch out of order": (
                {}, None, edited("image/kelvo.ld", stretch,
                                 "    KEEP(*(.text.handover))\n    KEEP(*(.text.cache_stretch))\n"),
                "must come before handover_hyp_vectors"),
            # The stretch grown so far that the self-move's copy, which
            # starts at move_out_of_the_way, could reach its end.
            "cache stretch past the self-move's spare": (
                {}, '\t.section .text.cache_stretch, "ax"\n\t.space 0x800\n', None,
                "a self-move may overwrite it"),
        }
        for name, (sources, stretch_padding, script, message) in faults.items():
            with self.subTest(fault=name), tempfile.TemporaryDirectory() as work:
                replaced = {os.path.join(objdir, source + ".o"): assemble(work, os.path.basename(source), text)
                            for source, text in sources.items()}
                extra = [assemble(work, "padding.S", stretch_padding)] if stretch_padding else []
                linked, error = link(work, extra, replaced, script)
                self.assertIsNotNone(linked, error)
                result = check(*linked)
                self.assertNotEqual(result.returncode, 0, name)
                self.assertIn(message, result.stderr)


if __name__ == "__main__":
    unittest.main()
