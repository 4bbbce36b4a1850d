#!/usr/bin/python3
"""Builds the test kernel's body: real A32 code and data, then some text.

The body gives the packer's ARM branch filter and LZMA2 realistic work.  It is
made of the code and data sections of the A32 members of the cross toolchain's
C, maths and compiler-support libraries (in a fixed order, duplicates of
identical archives skipped), followed by the C library's header files as text,
cut or repeated to an exact size.  For a given toolchain installation the
result is the same on every run.

Outputs:
  BODY      the body bytes (exactly --size bytes)
  ASM       an assembler file that includes BODY and records its size and
            CRC-32; with --pad-to, zero bytes follow up to that size and the
            recorded size and CRC-32 cover them too (the "big" variant)
"""

import argparse
import hashlib
import os
import struct
import subprocess
import sys
import zlib

# Libraries whose members hold A32 code (the Thumb multilibs are left out:
# the ARM branch filter works on A32 BL instructions).
ARCHIVES = [
    "/usr/lib/arm-none-eabi/lib/libc.a",
    "/usr/lib/arm-none-eabi/lib/libm.a",
    "/usr/lib/arm-none-eabi/lib/libc_nano.a",
    "/usr/lib/arm-none-eabi/lib/arm/v5te/softfp/libc.a",
    "/usr/lib/arm-none-eabi/lib/arm/v5te/softfp/libm.a",
    "/usr/lib/arm-none-eabi/lib/arm/v5te/hard/libc.a",
    "/usr/lib/arm-none-eabi/lib/arm/v5te/hard/libm.a",
    "/usr/lib/arm-none-eabi/lib/arm/v5te/softfp/libc_nano.a",
    "/usr/lib/arm-none-eabi/lib/arm/v5te/hard/libc_nano.a",
    "{libgcc}/libgcc.a",
    "{libgcc}/arm/v5te/softfp/libgcc.a",
    "{libgcc}/arm/v5te/hard/libgcc.a",
]

TEXT_ROOT = "/usr/lib/arm-none-eabi/include"
SECTION_PREFIXES = (b".text", b".rodata", b".data")
SHT_PROGBITS = 1
EM_ARM = 40


def archive_members(data):
    """Yields (name, bytes) of each member of a System V / GNU ar archive."""
    if not data.startswith(b"!<arch>\n"):
        raise ValueError("not an ar archive")
    pos = 8
    long_names = b""
    while pos + 60 <= len(data):
        header = data[pos:pos + 60]
        name = header[0:16].rstrip(b" ")
        size = int(header[48:58].decode().strip())
        body = data[pos + 60:pos + 60 + size]
        pos += 60 + size + (size & 1)
        if name == b"//":
            long_names = body
            continue
        if name in (b"/", b"/SYM64/"):
            continue
        if name.startswith(b"/") and name[1:].isdigit():
            start = int(name[1:])
            end = long_names.index(b"/\n", start)
            name = long_names[start:end]
        yield name.rstrip(b"/"), body


def elf_sections(obj):
    """Yields the contents of an ELF32 little-endian ARM object's code and
    data sections, in section-header order."""
    if obj[:4] != b"\x7fELF" or obj[4] != 1 or obj[5] != 1:
        return
    machine = struct.unpack_from("<H", obj, 18)[0]
    if machine != EM_ARM:
        return
    shoff = struct.unpack_from("<I", obj, 32)[0]
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", obj, 46)
    headers = [struct.unpack_from("<IIIIIIIIII", obj, shoff + i * shentsize) for i in range(shnum)]
    names_offset = headers[shstrndx][4]
    for sh in headers:
        name_start = names_offset + sh[0]
        name = obj[name_start:obj.index(b"\0", name_start)]
        if sh[1] == SHT_PROGBITS and name.startswith(SECTION_PREFIXES) and sh[5]:
            yield obj[sh[4]:sh[4] + sh[5]]


def libgcc_dir(cross):
    try:
        out = subprocess.run([cross + "gcc", "-marm", "-print-libgcc-file-name"], check=True,
                             capture_output=True, text=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None
    return os.path.dirname(out)


def code_and_data(cross):
    seen = set()
    gcc_dir = libgcc_dir(cross)
    for pattern in ARCHIVES:
        if "{libgcc}" in pattern and not gcc_dir:
            continue
        path = pattern.format(libgcc=gcc_dir)
        if not os.path.exists(path):
            continue
        with open(path, "rb") as f:
            data = f.read()
        digest = hashlib.sha256(data).digest()
        if digest in seen:
            continue
        seen.add(digest)
        for _, member in archive_members(data):
            for section in elf_sections(member):
                yield section


def header_text():
    paths = []
    for root, dirs, files in os.walk(TEXT_ROOT, followlinks=True):
        rel_root = os.path.relpath(root, TEXT_ROOT)
        # The C++ library's headers belong to another package.
        dirs[:] = sorted(d for d in dirs if not (rel_root == "." and d == "c++"))
        for name in files:
            if name.endswith(".h"):
                paths.append(os.path.join(rel_root, name))
    for rel in sorted(paths):
        with open(os.path.join(TEXT_ROOT, rel), "rb") as f:
            yield f.read()


def build_body(size, cross):
    parts = []
    total = 0
    code_total = 0
    for chunk in code_and_data(cross):
        parts.append(chunk)
        total += len(chunk)
        if total >= size:
            break
    code_total = total
    if code_total == 0:
        raise SystemExit("make_body: no A32 library found under /usr/lib/arm-none-eabi")
    if total < size:
        for chunk in header_text():
            parts.append(chunk)
            total += len(chunk)
            if total >= size:
                break
    body = b"".join(parts)
    while len(body) < size:
        body += body[:size - len(body)]
    return body[:size], min(code_total, size)


def crc_with_zeros(data, zeros):
    crc = zlib.crc32(data)
    block = bytes(1 << 20)
    while zeros:
        n = min(zeros, len(block))
        crc = zlib.crc32(block[:n], crc)
        zeros -= n
    return crc


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=lambda s: int(s, 0), default=3 << 20)
    parser.add_argument("--cross", default="arm-none-eabi-", help="cross toolchain prefix")
    parser.add_argument("--body", required=True, help="body file to write")
    parser.add_argument("--asm", action="append", default=[], metavar="FILE[:PAD_TO]",
                        help="assembler file to write; PAD_TO pads the body with zeros to that size")
    args = parser.parse_args()
    if args.size <= 0 or args.size % 16:
        parser.error("--size must be a positive multiple of 16")

    body, code_bytes = build_body(args.size, args.cross)
    tmp = args.body + ".tmp"
    with open(tmp, "wb") as f:
        f.write(body)
    os.replace(tmp, args.body)

    for entry in args.asm:
        path, _, pad = entry.partition(":")
        total = int(pad, 0) if pad else len(body)
        if total < len(body) or total % 16:
            parser.error(f"{entry}: pad size must be at least the body size and a multiple of 16")
        crc = crc_with_zeros(body, total - len(body))
        text = f"""\
@ Generated by tests/kernel/make_body.py: the body and its expected size and CRC-32.
@ {code_bytes} bytes of library code and data, {len(body) - code_bytes} bytes of text, {total - len(body)} zero bytes.
\t.section .body, "a"
\t.balign 16
\t.global body_start
\t.global body_end
body_start:
\t.incbin "{os.path.abspath(args.body)}"
\t.zero {total - len(body)}
body_end:

\t.section .rodata.body_info, "a"
\t.balign 4
\t.global body_expected_crc
\t.global body_expected_size
body_expected_crc:
\t.word 0x{crc:08x}
body_expected_size:
\t.word 0x{total:08x}
"""
        if total == len(body):
            text = text.replace("\t.zero 0\n", "")
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
