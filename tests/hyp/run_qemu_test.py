#!/usr/bin/python3
"""Boots one of the HYP-stub test programs under QEMU and judges the run.

  run_qemu_test.py harness --binary harness.bin --machine M --cpu C --gic none|sre
      The stub's harness; passes when QEMU exits 0 after "hyp harness: PASS"
      with no FAIL line, and the GIC system-register step was (sre) or was not
      (none) reached, as ID_PFR1 of the machine says it must be.

  run_qemu_test.py usr-shim --shim usr_shim.bin --payload usr_payload.bin
                   --machine M --cpu C [--loader-r1 X --loader-r2 Y]
      The USR-mode shim with its test payload; passes on "usr payload: PASS"
      and exit 0.

Every QEMU run is bounded by --timeout seconds.
"""
import argparse
import os
import re
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "usr_shim"))
sys.path.insert(0, os.path.join(HERE, "..", "qemu"))
import harness  # noqa: E402
import usr_boot  # noqa: E402


def run_qemu(machine, cpu, memory, kernel, timeout, echo=True):
    """(exit code or None on timeout, output) of one QEMU boot of KERNEL."""
    cmd = harness.qemu_command(machine=machine, cpu=cpu, memory=memory, kernel=kernel, serial="stdio")
    if echo:
        print("$ " + " ".join(cmd))
    result = harness.run_qemu(cmd, timeout=timeout)
    out = result.stdout + result.stderr
    if echo:
        print(out)
    if result.timed_out:
        if echo:
            print("FAIL: no exit within %g s (a hang: an exception into a branch-to-self vector?)"
                  % timeout)
        return None, out
    return result.returncode, out


def judge_harness(args):
    rc, out = run_qemu(args.machine, args.cpu, args.memory, args.binary, args.timeout)
    problems = []
    if rc is None:
        return 1
    if rc != 0:
        problems.append("QEMU exited %d" % rc)
    if "hyp harness: PASS" not in out:
        problems.append("no PASS line")
    failed = [line for line in out.splitlines() if "FAIL" in line]
    if failed:
        problems.append("%d FAIL lines" % len(failed))
    gic = re.search(r"^hyp: fact ID_PFR1\.GIC = 0x([0-9a-f]{8})$", out, re.M)
    sre = re.findall(r"^hyp: fact ICC_HSRE\.SRE after = 0x([0-9a-f]{8})$", out, re.M)
    if not gic:
        problems.append("ID_PFR1.GIC not reported")
    elif args.gic == "none":
        if int(gic.group(1), 16) != 0 or sre:
            problems.append("expected no GIC system-register interface on this machine")
    else:
        if int(gic.group(1), 16) == 0:
            problems.append("expected ID_PFR1.GIC non-zero on this machine")
        if len(sre) != 2 or any(int(v, 16) != 1 for v in sre):
            problems.append("expected ICC_HSRE.SRE to read 1 after both calls, got %s" % sre)
    for p in problems:
        print("FAIL: " + p)
    if not problems:
        print("harness run on %s / %s passed" % (args.machine, args.cpu))
    return 1 if problems else 0


def judge_usr_shim(args):
    with tempfile.TemporaryDirectory() as tmp:
        combined = os.path.join(tmp, "usr-boot.bin")
        usr_boot.make_usr_boot(args.shim, args.payload, combined)
        rc, out = run_qemu(args.machine, args.cpu, args.memory, combined, args.timeout)
    if rc is None:
        return 1
    problems = []
    if rc != 0:
        problems.append("QEMU exited %d" % rc)
    if "usr payload: PASS" not in out:
        problems.append("no PASS line")
    if "FAIL" in out:
        problems.append("FAIL reported")
    for name, want in (("r1", args.loader_r1), ("r2", args.loader_r2)):
        if want is None:
            continue
        m = re.search(r"^usr payload: %s = 0x([0-9a-f]{8})$" % name, out, re.M)
        if not m or int(m.group(1), 16) != int(want, 0):
            problems.append("payload's %s is not the loader's %s" % (name, want))
    for p in problems:
        print("FAIL: " + p)
    if not problems:
        print("USR-mode shim run on %s / %s passed" % (args.machine, args.cpu))
    return 1 if problems else 0


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="what", required=True)
    h = sub.add_parser("harness")
    h.add_argument("--binary", required=True)
    h.add_argument("--gic", choices=("none", "sre"), required=True)
    u = sub.add_parser("usr-shim")
    u.add_argument("--shim", required=True)
    u.add_argument("--payload", required=True)
    u.add_argument("--loader-r1")
    u.add_argument("--loader-r2")
    for p in (h, u):
        p.add_argument("--machine", required=True)
        p.add_argument("--cpu", required=True)
        p.add_argument("--memory", default="512", help="QEMU's -m (versatilepb takes at most 256)")
        p.add_argument("--timeout", type=float, default=20)
    args = parser.parse_args()
    return judge_harness(args) if args.what == "harness" else judge_usr_shim(args)


if __name__ == "__main__":
    sys.exit(main())
