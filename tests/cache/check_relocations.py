#!/usr/bin/python3
"""Fails when an object of the cache layer carries a relocation that is not
relative to the program counter: the layer runs before the GOT is fixed up
and at any address, so it may hold no absolute address."""

import subprocess
import sys

RELATIVE = {"R_ARM_CALL", "R_ARM_JUMP24", "R_ARM_REL32"}


def main(readelf, objects):
    bad = []
    for obj in objects:
        out = subprocess.run([readelf, "-rW", obj], check=True,
                             stdout=subprocess.PIPE).stdout.decode()
        kinds = [line.split()[2] for line in out.splitlines()
                 if len(line.split()) > 2 and line.split()[2].startswith("R_ARM_")]
        if not kinds:
            bad.append(f"{obj}: no relocations at all (is this the right object?)")
        bad += [f"{obj}: {k}" for k in kinds if k not in RELATIVE]
        print(f"{obj}: {len(kinds)} relocations, kinds {sorted(set(kinds))}")
    for b in bad:
        print("FAIL:", b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
