#!/usr/bin/python3
"""`make image` with a kernel that cannot be used: one clear line naming the
file, a non-zero exit, and no output file."""
import os
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


class MakeImageErrors(unittest.TestCase):
    def make_image(self, kernel, output):
        # "-o host": other tests run from the host build at the same time, so
        # this one must not rebuild it (make test has built it already).
        return subprocess.run(["make", "-s", "--no-print-directory", "-o", "host", "image",
                               "KERNEL=" + kernel,
                               "IMAGE=" + output], cwd=ROOT, capture_output=True, text=True,
                              timeout=240)

    def test_unusable_kernels(self):
        with tempfile.TemporaryDirectory() as tmp:
            empty = os.path.join(tmp, "empty.bin")
            open(empty, "wb").close()
            unreadable = os.path.join(tmp, "directory.bin")
            os.mkdir(unreadable)
            cases = [(os.path.join(tmp, "missing.bin"), "does not exist"),
                     (empty, "is empty"),
                     (unreadable, "is not a regular file")]
            for kernel, reason in cases:
                with self.subTest(kernel=kernel):
                    output = os.path.join(tmp, "out.img")
                    result = self.make_image(kernel, output)
                    self.assertNotEqual(result.returncode, 0)
                    lines = [l for l in result.stderr.splitlines()
                             if not l.startswith(("make[", "make: ***"))]
                    self.assertEqual(len(lines), 1, result.stderr)
                    self.assertIn(kernel, lines[0])
                    self.assertIn(reason, lines[0])
                    self.assertFalse(os.path.exists(output))
                    self.assertFalse(os.path.exists(os.path.join(tmp, "out.elf")))


if __name__ == "__main__":
    unittest.main()
