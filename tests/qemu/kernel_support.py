"""What the QEMU tests share about the test kernel and the emulated cores."""

import os
import zlib

import harness

# Cores of the matrix on versatilepb and integratorcp, with the MIDR QEMU
# gives them and the memory system the kernel should find.
CLASSIC_CORES = {
    "cortex-r5": (0x411FC153, "pmsa"),
    "arm1136": (0x4117B363, "vmsa"),
    "arm1176": (0x410FB767, "vmsa"),
    "arm11mpcore": (0x410FB022, "vmsa"),
    "arm926": (0x41069265, "vmsa"),
    "arm1026": (0x4106A262, "vmsa"),
    "arm946": (0x41059461, "pmsa"),
    "pxa270": (0x69054110, "vmsa"),
    "ti925t": (0x54029252, "vmsa"),
    "sa1110": (0x6901B119, "vmsa"),
    "sa1100": (0x4401A11B, "vmsa"),
}
VIRT_CORES = ("cortex-a15", "cortex-a7")
CLASSIC_MEMORY = "128"


def require_kernel(test, variant="bin"):
    """The path of a built test kernel; fails the test when it is missing
    (`make test` builds it before ctest runs)."""
    path = harness.test_kernel(variant)
    if not os.path.isfile(path):
        test.fail(f"{path} is missing: build it with `make test-kernel` (make test does)")
    return path


def body_crc_in_file(path, report):
    """CRC-32 of the body as it lies in the kernel file, found through the
    body address and entry address that the kernel reported."""
    offset = report.hex("body.addr") - report.hex("entry")
    size = report.hex("body.size")
    with open(path, "rb") as f:
        f.seek(offset)
        data = f.read(size)
    if len(data) != size:
        return None
    return zlib.crc32(data)


def assert_kernel_passed(test, result):
    test.assertFalse(result.timed_out, result.describe())
    test.assertTrue(result.report.complete, result.describe())
    test.assertEqual(result.report.errors, [], result.describe())
    test.assertEqual(result.report.status, "pass", result.describe())
    test.assertEqual(result.returncode, harness.EXIT_PASS, result.describe())
