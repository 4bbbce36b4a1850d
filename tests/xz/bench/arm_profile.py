#!/usr/bin/python3
"""Where the ARM instructions of a counted run go: reads the counting
plugin's profile (per translated block: start address, length in
instructions, times run), maps every A32 instruction onto the functions of
an ELF file whose code ran `delta` bytes above its link address, and prints
the functions by their share; with --annotate NAME, the disassembly of the
function whose name starts so, with the times each instruction ran.

  arm_profile.py ELF PROFILE [--delta HEX] [--annotate NAME] [--top N]
"""
import argparse
import bisect
import collections
import subprocess


def functions(elf):
    out = subprocess.run(["arm-none-eabi-nm", "-S", "--defined-only", "-C", elf], check=True,
                         capture_output=True, text=True).stdout
    funcs = []
    for line in out.splitlines():
        parts = line.split(None, 3)
        if len(parts) == 4 and parts[2] in "tTwW":
            funcs.append((int(parts[0], 16), int(parts[1], 16), parts[3]))
    funcs.sort()
    return funcs


def instruction_runs(profile, delta):
    runs = collections.Counter()
    with open(profile) as f:
        for line in f:
            vaddr, length, times = (int(x, 16) if i == 0 else int(x)
                                    for i, x in enumerate(line.split()))
            for k in range(length):
                runs[vaddr - delta + 4 * k] += times
    return runs


def function_shares(funcs, runs):
    """Instructions executed per function (a Counter by name)."""
    starts = [f[0] for f in funcs]
    by_func = collections.Counter()
    for address, times in runs.items():
        i = bisect.bisect_right(starts, address) - 1
        inside = i >= 0 and address < funcs[i][0] + max(funcs[i][1], 4)
        by_func[funcs[i][2] if inside else "(outside the ELF's functions)"] += times
    return by_func


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("elf")
    ap.add_argument("profile")
    ap.add_argument("--delta", default="0")
    ap.add_argument("--annotate")
    ap.add_argument("--top", type=int, default=15)
    args = ap.parse_args()
    funcs = functions(args.elf)
    runs = instruction_runs(args.profile, int(args.delta, 16))
    total = sum(runs.values())
    by_func = function_shares(funcs, runs)
    print("%d instructions" % total)
    for name, times in by_func.most_common(args.top):
        print("%6.2f%% %12d  %s" % (100.0 * times / total, times, name))
    if args.annotate:
        start, size, name = next(f for f in funcs if f[2].startswith(args.annotate))
        dis = subprocess.run(["arm-none-eabi-objdump", "-d", "--no-show-raw-insn", "-C",
                              "--start-address=%d" % start, "--stop-address=%d" % (start + size),
                              args.elf], check=True, capture_output=True, text=True).stdout
        print("\n%s" % name)
        for line in dis.splitlines():
            if ":\t" in line:
                address = int(line.split(":")[0], 16)
                print("%10d %s" % (runs.get(address, 0), line))


if __name__ == "__main__":
    main()
