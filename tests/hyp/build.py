#!/usr/bin/python3
"""Builds the bare-metal programs of the HYP-stub tests with the cross tools.

  harness.bin      the HYP stub's harness (harness/), with boot/hyp_stub.S
                   assembled exactly as the image assembles it for armv7-a
  usr_shim.bin     the USR-mode loader shim (usr_shim/shim.S)
  usr_payload.bin  a small program that plays the image's USR-mode entry,
                   for the shim's own test (usr_shim/payload.S)

Usage: build.py --source-dir DIR --out DIR
"""
import argparse
import os
import subprocess
import sys

CROSS = "arm-none-eabi-"
HERE = os.path.dirname(os.path.abspath(__file__))

# The harness's own code: plain bare-metal A32, linked where QEMU loads it.
HARNESS_CXXFLAGS = ["-marm", "-march=armv7-a", "-mfloat-abi=soft", "-std=gnu++17", "-O2",
                    "-ffreestanding", "-nostdlib", "-fno-exceptions", "-fno-rtti",
                    "-fno-threadsafe-statics", "-fno-use-cxa-atexit", "-fno-builtin",
                    "-fno-asynchronous-unwind-tables", "-fno-unwind-tables",
                    "-mno-unaligned-access", "-Wall", "-Wextra", "-Werror"]
HARNESS_ASFLAGS = ["-marm", "-march=armv7-a", "-mfloat-abi=soft", "-Wa,--fatal-warnings"]
SHIM_ASFLAGS = ["-marm", "-march=armv4", "-mfloat-abi=soft", "-Wa,--fatal-warnings"]
LDFLAGS = ["-nostdlib", "-nostartfiles", "-static", "-Wl,--build-id=none",
           "-Wl,--no-warn-rwx-segments"]


def run(cmd, cwd=None, env=None):
    result = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, env=env)
    if result.returncode != 0:
        sys.stderr.write("build.py: %s\n%s%s" % (" ".join(cmd), result.stdout, result.stderr))
        raise SystemExit(1)
    return result.stdout


def image_asflags(source_dir, arch):
    """The assembler flags mk/arm.mk gives the image's .S files for ARCH."""
    # Not under the variables of a make that may have started us.
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    out = run(["make", "--no-print-directory", "-s", "-f", "mk/arm.mk",
               "--eval", "print-image-asflags: ; @echo $(ARM_ASFLAGS)",
               "print-image-asflags", "ARCH=" + arch, "BUILD=build/hyp-flags-query"],
              cwd=source_dir, env=env)
    flags = out.split()
    if "-march=" + arch not in flags:
        sys.stderr.write("build.py: unexpected flags from mk/arm.mk: %s\n" % out)
        raise SystemExit(1)
    return flags


def assemble_stub(source_dir, arch, output, stub_source="boot/hyp_stub.S"):
    """Assembles the stub (or a variant of it) as the image's build would."""
    run([CROSS + "gcc"] + image_asflags(source_dir, arch) +
        ["-c", os.path.abspath(os.path.join(source_dir, stub_source)), "-o",
         os.path.abspath(output)], cwd=source_dir)


def link_binary(objects, script, elf, binary):
    run([CROSS + "gcc"] + LDFLAGS + ["-Wl,-T," + script] + objects + ["-o", elf])
    run([CROSS + "objcopy", "-O", "binary", elf, binary])


def build_harness_objects(out):
    """The harness's own objects, without the stub."""
    src = os.path.join(HERE, "harness")
    start = os.path.join(out, "harness_start.o")
    run([CROSS + "gcc"] + HARNESS_ASFLAGS + ["-c", os.path.join(src, "start.S"), "-o", start])
    checks = os.path.join(out, "harness.o")
    run([CROSS + "g++"] + HARNESS_CXXFLAGS + ["-c", os.path.join(src, "harness.cpp"), "-o", checks])
    return [start, checks]


def link_harness(source_dir, harness_objects, out, stub_source="boot/hyp_stub.S"):
    """harness.bin in OUT, with the stub (or a variant of it) assembled for armv7-a."""
    stub = os.path.join(out, "hyp_stub.armv7-a.o")
    assemble_stub(source_dir, "armv7-a", stub, stub_source)
    binary = os.path.join(out, "harness.bin")
    link_binary(harness_objects + [stub], os.path.join(HERE, "harness", "harness.ld"),
                os.path.join(out, "harness.elf"), binary)
    return binary


def build_shim(source_dir, out):
    src = os.path.join(HERE, "usr_shim")
    for name in ("shim", "payload"):
        obj = os.path.join(out, "usr_%s.o" % name)
        run([CROSS + "gcc"] + SHIM_ASFLAGS + ["-I", source_dir, "-c", os.path.join(src, name + ".S"),
             "-o", obj])
        link_binary([obj], os.path.join(src, name + ".ld"), os.path.join(out, "usr_%s.elf" % name),
                    os.path.join(out, "usr_%s.bin" % name))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    link_harness(args.source_dir, build_harness_objects(args.out), args.out)
    if os.path.exists(os.path.join(HERE, "usr_shim", "shim.S")):
        build_shim(args.source_dir, args.out)


if __name__ == "__main__":
    main()
