#!/usr/bin/python3
"""Classic boots of the image on every core of the QEMU matrix, judged by
what the test kernel finds after the hand-over: a correct hand-over with the
body intact, the control register as the core's cache routines leave it (MMU
and data cache off, the bits their on routine set still set), and the
translation table below the output address (or none, on the cores without
an MMU).

Two boots per core:
- QEMU's own loader (-kernel): the image runs in the window it maps
  cacheable, so no section outside the window is forced cacheable;
- the image placed with a device tree that puts RAM (and so the output
  address and the window) away from the image: the two sections of the
  running code are then the only cacheable ones outside the window.

The ARMv7 cores boot the default (armv7-a) image, the others the armv5te or
armv4 build of the same image (make test-images)."""

import concurrent.futures
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "cache"))
import harness  # noqa: E402
import processor_rows  # noqa: E402

ROOT = harness.source_dir()
IMAGES = {
    "armv7-a": os.path.join(ROOT, "build", "kelvo.img"),
    "armv5te": os.path.join(ROOT, "build", "test-images", "armv5te.img"),
    "armv4": os.path.join(ROOT, "build", "test-images", "armv4.img"),
}
IMAGE_ARCH = {
    "cortex-a15": "armv7-a", "cortex-a7": "armv7-a", "cortex-r5": "armv7-a",
    "arm1136": "armv5te", "arm1176": "armv5te", "arm11mpcore": "armv5te",
    "arm926": "armv5te", "arm1026": "armv5te", "arm946": "armv5te", "pxa270": "armv5te",
    "ti925t": "armv4", "sa1110": "armv4", "sa1100": "armv4",
}
MEMORY = {"virt": "1024", "versatilepb": "128", "integratorcp": "128"}

# Placed boots: (image load address, tree address, tree's RAM base, size).
# On virt the image runs 640 MiB above the only RAM the tree describes; on
# the other boards the tree's RAM starts at 64 MiB, above the image.
PLACED = {
    "virt": (0x68000000, 0x70000000, 0x40000000, 0x10000000),
    "versatilepb": (0x00010000, 0x07000000, 0x04000000, 0x04000000),
    "integratorcp": (0x00010000, 0x07000000, 0x04000000, 0x04000000),
}

# Control register bits after the hand-over, by the row's on routine:
# (bits that must be set, bits that must be clear). Every off routine
# clears M and C and leaves the rest of what the on routine set.
SCTLR_BITS = {
    "v4_caches_on": (0x00005030, 0x0000000D),
    "v6_caches_on": (0x00405030, 0x0000000F),
    "v7_caches_on": (0x00405038, 0x10000007),   # I, RR, U, CP15BEN, bits 3-4; TRE, A, M, C
    "mpu940_caches_on": (0x00001020, 0x0000000D),
}


def symbol_address(image, name):
    elf = os.path.splitext(image)[0] + ".elf"
    out = subprocess.run(["arm-none-eabi-nm", elf], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16)
    raise KeyError(f"{name} not in {elf}")


def tree_source(base, size):
    return f"""/dts-v1/;
/ {{
	#address-cells = <1>;
	#size-cells = <1>;
	model = "kelvo test: RAM away from the image";
	chosen {{
	}};
	memory@{base:x} {{
		device_type = "memory";
		reg = <{base:#x} {size:#x}>;
	}};
}};
"""


def classic_boot(cpu):
    machine = processor_rows.MATRIX[cpu][0]
    image = IMAGES[IMAGE_ARCH[cpu]]
    return harness.boot_classic(image, machine=machine, cpu=cpu, memory=MEMORY[machine], timeout=30)


def placed_boot(cpu, workdir):
    machine = processor_rows.MATRIX[cpu][0]
    image = IMAGES[IMAGE_ARCH[cpu]]
    load, tree, base, size = PLACED[machine]
    dts = os.path.join(workdir, f"{cpu}.dts")
    dtb = os.path.join(workdir, f"{cpu}.dtb")
    with open(dts, "w") as f:
        f.write(tree_source(base, size))
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", dtb, dts], check=True)
    r1 = harness.MACHINE_NUMBER[machine]
    blobs = [(image, load), (dtb, tree)]
    if machine != "virt":
        # These boards start the core at its reset vector, 0, whatever start
        # address the loader sets: a copy of the trampoline goes there too.
        blobs.append((harness.trampoline(load, 0, r1, tree), 0))
    return harness.boot_placed(blobs, load, r1=r1, r2=tree, machine=machine, cpu=cpu,
                               memory=MEMORY[machine], timeout=30)


class CacheMatrix(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for arch, path in IMAGES.items():
            if not os.path.isfile(path):
                raise AssertionError(f"{path} is missing: make test builds it")
        cls.workdir = tempfile.TemporaryDirectory(prefix="kelvo-cache-matrix-")
        cpus = list(processor_rows.MATRIX)
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            classic = {cpu: pool.submit(classic_boot, cpu) for cpu in cpus}
            placed = {cpu: pool.submit(placed_boot, cpu, cls.workdir.name) for cpu in cpus}
            cls.classic = {cpu: f.result() for cpu, f in classic.items()}
            cls.placed = {cpu: f.result() for cpu, f in placed.items()}

    @classmethod
    def tearDownClass(cls):
        cls.workdir.cleanup()

    def check_boot(self, cpu, run, output, r1, r2, forced):
        machine, midr, row = processor_rows.MATRIX[cpu]
        on = processor_rows.routines(row)[0]
        report = run.report
        what = f"{cpu} on {machine}\n{run.describe()}"
        # The hand-over.
        self.assertTrue(run.passed, what)
        self.assertEqual(report["body"], "ok", what)
        self.assertEqual(report.hex("entry"), output, what)
        self.assertEqual(report.hex("r0"), 0, what)
        self.assertEqual(report.hex("r1"), r1, what)
        self.assertEqual(report.hex("r2"), r2, what)
        self.assertEqual(report["cpsr.mode"], "svc", what)
        self.assertEqual(report.hex("midr"), midr, what)
        self.assertEqual(processor_rows.first_match(midr, processor_rows.ROWS), row)

        # The control register as the off routine leaves it.
        sctlr = report.hex("sctlr")
        must_set, must_clear = SCTLR_BITS[on]
        self.assertEqual(sctlr & must_set, must_set, f"SCTLR {sctlr:#010x}: {what}")
        self.assertEqual(sctlr & must_clear, 0, f"SCTLR {sctlr:#010x}: {what}")

        # The translation table, where the core has an MMU.
        t = (output - 0x4000) & ~0x3FFF
        vmsa = on != "mpu940_caches_on" and not (
            on == "v7_caches_on" and report.hex("id_mmfr0") & 0xF == 0)
        if not vmsa:
            self.assertEqual(report["table"], "absent", what)
            self.assertEqual(report["table.v7-matches"], "0", what)
            self.assertEqual(report["table.v4-matches"], "0", what)
            if on == "mpu940_caches_on":
                self.assertEqual({k: report.hex("mpu." + k) for k in
                                  ("region7-d", "region7-i", "cacheable-d", "cacheable-i",
                                   "bufferable", "ap-d", "ap-i")},
                                 {"region7-d": 0x3F, "region7-i": 0x3F, "cacheable-d": 0x80,
                                  "cacheable-i": 0x80, "bufferable": 0x80, "ap-d": 0xC000,
                                  "ap-i": 0xC000}, what)
            else:
                # No VMSA: the translation registers do not exist to read;
                # the kernel reports none, and none may have been set up.
                self.assertEqual(report["cpu.memory-system"], "pmsa", what)
                self.assertEqual(sctlr & 1, 0, what)
            return
        self.assertEqual(report["table"], "ok", what)
        self.assertEqual(report.hex("table.addr"), t, what)
        self.assertEqual(report.hex("table.window"), t & ~0x3FFFF, what)
        self.assertEqual(report["table.rule"], "v7" if on == "v7_caches_on" else "v4", what)
        if forced:
            self.assertEqual(report["table.forced"], ",".join(f"{s << 20:08x}" for s in forced), what)
            self.assertEqual(report["table.forced-count"], str(len(forced)), what)
        else:
            self.assertEqual(report["table.forced"], "none", what)
        self.assertEqual(report.hex("ttbr0"), t, what)
        self.assertEqual(report.hex("dacr"), 0xFFFFFFFD if on == "v7_caches_on" else 0xFFFFFFFF, what)
        if on == "v7_caches_on":
            self.assertEqual(report.hex("ttbcr") & 0x80000017, 0, what)

    def test_qemu_loader_boot(self):
        for cpu in processor_rows.MATRIX:
            with self.subTest(cpu=cpu):
                machine = processor_rows.MATRIX[cpu][0]
                r0, r1, r2 = harness.expected_direct_registers(machine, MEMORY[machine])
                output = harness.ram_base(machine) + harness.KERNEL_OFFSET
                self.check_boot(cpu, self.classic[cpu], output, r1, r2, forced=[])

    def test_window_away_from_the_running_code(self):
        for cpu in processor_rows.MATRIX:
            with self.subTest(cpu=cpu):
                machine = processor_rows.MATRIX[cpu][0]
                load, tree, base, size = PLACED[machine]
                image = IMAGES[IMAGE_ARCH[cpu]]
                # The map is built where the image was loaded: it does not
                # move, the kernel lying far below it or above it.
                code = (load + symbol_address(image, "build_flat_section_map")) >> 20
                self.check_boot(cpu, self.placed[cpu], base + harness.KERNEL_OFFSET,
                                harness.MACHINE_NUMBER[machine], tree, forced=[code, code + 1])


if __name__ == "__main__":
    unittest.main()
