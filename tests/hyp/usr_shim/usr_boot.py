#!/usr/bin/python3
"""Joins the USR-mode shim and a program into one file for QEMU's -kernel.

The shim finds the program IMAGE_OFFSET bytes after its own first byte, so
the program lands at the loader's address + 0x1000 (0x40011000 on -M virt,
0x11000 on versatilepb and integratorcp): 4 KiB aligned.

  usr_boot.py SHIM PROGRAM OUTPUT
"""
import sys

IMAGE_OFFSET = 0x1000


def make_usr_boot(shim_path, program_path, output_path):
    shim = open(shim_path, "rb").read()
    if len(shim) > IMAGE_OFFSET:
        raise ValueError("%s: %d bytes, more than the %d before the program"
                         % (shim_path, len(shim), IMAGE_OFFSET))
    program = open(program_path, "rb").read()
    with open(output_path, "wb") as out:
        out.write(shim + bytes(IMAGE_OFFSET - len(shim)) + program)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    make_usr_boot(*sys.argv[1:])
