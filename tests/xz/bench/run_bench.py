#!/usr/bin/python3
"""`make bench`: the XZ decoder against liblzma, on the host and on ARM.

1. Host throughput: xz-bench (MB/s of inflated data, ours and liblzma's, per
   stream; the zeros apart).
2. Host instructions per inflated byte, ours and liblzma's, counted by
   valgrind's callgrind over the decode call alone (skipped when valgrind is
   not installed).
3. ARM instructions per inflated byte of the image's own ARM builds of the
   decoder and the boot's unpacking code (armv7-a, armv5te, armv4), counted
   under QEMU by the project's TCG plugin (bench/insn_count.c) over each
   stream's decode.
4. A whole classic boot (QEMU start to the kernel's first instruction) of
   images whose kernel is real ARM code, per build, with where its
   instructions go in the armv7-a build.
The last line is xz-bench's "ratio <ours/liblzma>".

  run_bench.py --build BUILD --kernel TEST_KERNEL --boot-kernel KERNEL
"""
import argparse
import lzma
import os
import re
import shutil
import struct
import subprocess
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "qemu"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "boot"))
import arm_profile  # noqa: E402
import boot_probe  # noqa: E402
import harness  # noqa: E402

ARCHES = ["armv7-a", "armv5te", "armv4"]
# Where bench_on_arm.cpp finds its streams.
STREAMS_AT = 0x44000000
RAM = harness.ram_base("virt")
PROGRAM_LOAD = RAM + harness.DIRECT_LOAD_OFFSET
KERNEL_ENTRY = RAM + harness.KERNEL_OFFSET


def fail(message):
    sys.exit("bench: " + message)


def symbol(elf, name):
    out = subprocess.run(["arm-none-eabi-nm", elf], check=True, capture_output=True,
                         text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16)
    fail("%s has no symbol %s" % (elf, name))


def counted_run(plugin, args, mark, stop=0, profile=None, timeout=300):
    """Runs QEMU with the counting plugin; returns (marks, run)."""
    options = "%s,mark=%x" % (plugin, mark)
    if stop:
        options += ",stop=%d" % stop
    if profile:
        options += ",profile=" + profile
    run = harness.run_qemu(harness.qemu_command(memory="256", extra_args=list(args) + [
        "-plugin", options, "-d", "plugin"]), timeout=timeout)
    marks = [int(m) for m in re.findall(r"^mark (\d+)$", run.stderr, re.M)]
    return marks, run


def host_instructions(xz_bench, stream_path):
    """Instructions per call of each decoder over one stream, from callgrind."""
    counts = {}
    for decoder, function in (("ours", "xz_dec_run*"), ("liblzma", "lzma_stream_buffer_decode")):
        out = stream_path + "." + decoder + ".callgrind"
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                        "--collect-atstart=no", "--toggle-collect=" + function, xz_bench,
                        "--file-only", "--only", decoder, "--rounds", "1", stream_path],
                       check=True, capture_output=True)
        with open(out) as f:
            counts[decoder] = int(re.search(r"^summary: (\d+)", f.read(), re.M).group(1))
        os.unlink(out)
    return counts


def write_stream_records(streams, path):
    with open(path, "wb") as f:
        for _, packed, inflated in streams:
            f.write(struct.pack("<II", len(packed), len(inflated)))
            f.write(packed + bytes(-len(packed) % 4))
        f.write(struct.pack("<I", 0xFFFFFFFF))


def arm_stream_counts(plugin, arm_dir, streams, records):
    """Per build, the instructions of each stream's decode."""
    results = {}
    for arch in ARCHES:
        program = os.path.join(arm_dir, "bench-on-arm-%s.bin" % arch)
        mark = PROGRAM_LOAD + symbol(os.path.join(arm_dir, "bench-on-arm-%s.elf" % arch),
                                     "bench_mark")
        marks, run = counted_run(plugin, ["-kernel", program, "-device",
                                          "loader,file=%s,addr=0x%x,force-raw=on" % (records,
                                                                                      STREAMS_AT)],
                                 mark)
        lines = re.findall(r"^stream (\w+) result (\w+) out (\w+) crc (\w+)$", run.stderr, re.M)
        if len(lines) != len(streams) or len(marks) != 2 * len(streams):
            fail("%s: the ARM program did not decode every stream:\n%s" % (arch, run.stderr))
        counts = []
        for (name, _, inflated), (_, result, out, crc), start, end in zip(
                streams, lines, marks[0::2], marks[1::2]):
            if int(result, 16) != 0 or int(out, 16) != len(inflated) or \
                    int(crc, 16) != zlib.crc32(inflated):
                fail("%s: %s inflated wrongly on ARM" % (arch, name))
            counts.append(end - start)
        results[arch] = counts
    return results


def whole_boot(plugin, image, profile=None):
    facts = boot_probe.ImageFacts(image)
    marks, run = counted_run(plugin, ["-kernel", image], KERNEL_ENTRY, stop=1, profile=profile)
    if len(marks) != 1:
        fail("%s: the boot did not reach the kernel:\n%s" % (image, run.stderr[-2000:]))
    return marks[0], facts


def where_they_go(image, facts, profile, total, top=8):
    """The functions of the armv7-a boot by their share of its instructions."""
    name = "xz_dec_run"
    mangled = next(n for n in facts.symbols if name in n)
    delta = facts.run_address(mangled, harness.DIRECT_LOAD_OFFSET + RAM, RAM) - facts[mangled]
    funcs = arm_profile.functions(facts.elf)
    shares = arm_profile.function_shares(funcs, arm_profile.instruction_runs(profile, delta))
    print("  where the armv7-a boot's instructions go:")
    for func, count in shares.most_common(top):
        print("    %6.2f%%  %6.2f per byte  %s" % (100.0 * count / total, count / facts.inflated_size,
                                                  func))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--kernel", required=True, help="the test kernel")
    ap.add_argument("--boot-kernel", required=True, help="the ARM-code kernel of the boot images")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    bench_dir = os.path.join(build, "bench")
    stream_dir = os.path.join(bench_dir, "streams")
    os.makedirs(stream_dir, exist_ok=True)
    xz_bench = os.path.join(build, "bin", "xz-bench")
    host_xz = os.path.join(build, "host", "tests", "xz")
    plugin = os.path.join(host_xz, "bench", "insn_count.so")
    arm_dir = os.path.join(host_xz, "arm")

    # 1. Host throughput.
    out = subprocess.run([xz_bench, args.kernel, "--save", stream_dir], check=True,
                         capture_output=True, text=True).stdout.splitlines()
    ratio = out.pop()
    if not ratio.startswith("ratio "):
        fail("xz-bench ended with %r" % ratio)
    print("host throughput:")
    for line in out:
        print("  " + line)

    names = ["arm-code", "text", os.path.basename(args.kernel), "zeros"]
    streams = []
    for name in names:
        with open(os.path.join(stream_dir, name + ".xz"), "rb") as f:
            packed = f.read()
        streams.append((name, packed, lzma.decompress(packed)))

    # 2. Host instructions.
    print("host instructions per inflated byte (callgrind, the decode call alone):")
    if shutil.which("valgrind") is None:
        print("  (valgrind is not installed: not counted)")
    else:
        print("  %-24s %10s %10s" % ("stream", "ours", "liblzma"))
        for name, _, inflated in streams:
            counts = host_instructions(xz_bench, os.path.join(stream_dir, name + ".xz"))
            print("  %-24s %10.2f %10.2f" % (name, counts["ours"] / len(inflated),
                                            counts["liblzma"] / len(inflated)))

    # 3. ARM instructions of the decode, per stream and build.
    records = os.path.join(bench_dir, "streams.bin")
    write_stream_records(streams, records)
    counts = arm_stream_counts(plugin, arm_dir, streams, records)
    print("ARM instructions per inflated byte of the decode (QEMU, virt, cortex-a15; the armv7-a")
    print("  build with the MMU on, as in the boot):")
    print("  %-24s" % "stream" + "".join("%10s" % a for a in ARCHES))
    for i, (name, _, inflated) in enumerate(streams):
        print("  %-24s" % name + "".join("%10.2f" % (counts[a][i] / len(inflated))
                                         for a in ARCHES))

    # 4. Whole classic boots.
    size = os.path.getsize(args.boot_kernel)
    print("whole classic boot, QEMU start to kernel entry, ARM instructions per inflated byte")
    print("  (kernel %s, %d bytes of ARM code):" % (os.path.basename(args.boot_kernel), size))
    v7 = None
    for arch in ARCHES:
        image = os.path.join(bench_dir, "boot-%s.img" % arch)
        profile = os.path.join(bench_dir, "boot-%s.profile" % arch)
        total, facts = whole_boot(plugin, image, profile)
        packed = facts["inflated_size_word"] - facts["packed_kernel_start"]
        print("  %-8s %8.2f   (%d instructions, packed to %.3f)" % (
            arch, total / facts.inflated_size, total, packed / facts.inflated_size))
        if arch == "armv7-a":
            v7 = (image, facts, profile, total)
    where_they_go(*v7)
    print(ratio)


if __name__ == "__main__":
    main()
