#!/usr/bin/python3
"""Writes the cases file of the decoder's ARM check (see decode_report.h):
streams made by xz from ARM code, text, noise and zeros, and damaged or
refused ones, each with its input size and output room.

usage: make_arm_cases.py ARM_TEXT OUTPUT"""
import random
import struct
import subprocess
import sys


def xz(data, *args):
    return subprocess.run(['xz', '-z', '-c', '-T1'] + list(args), input=data,
                          capture_output=True, check=True).stdout


def text(size, seed):
    rng = random.Random(seed)
    words = (b'the kernel image is inflated to its base and then entered with caches '
             b'off memory of a device tree boot loader stream block check').split()
    out = b''
    while len(out) < size:
        out += rng.choice(words) + (b'\n' if rng.random() < 0.1 else b' ')
    return out[:size]


def main():
    arm_text, output = sys.argv[1], sys.argv[2]
    arm = open(arm_text, 'rb').read()[:96 * 1024]
    rng = random.Random(7)
    noise = bytes(rng.getrandbits(8) for _ in range(40000))
    kernel_like = xz(arm, '--check=crc32', '--arm', '--lzma2=preset=9,dict=32MiB')

    cases = []  # (input, output room)
    cases.append((kernel_like, len(arm)))
    cases.append((xz(arm, '--check=crc32', '--arm', '--lzma2=preset=9e', '--block-size=20001'),
                  len(arm)))
    cases.append((xz(text(60000, 1), '--check=none', '-T2', '--block-size=9000'), 60000))
    cases.append((xz(noise + text(30000, 2) + noise, '--check=crc32'), 110000))
    cases.append((xz(text(50000, 3), '--check=crc32', '--lzma2=lc=0,lp=2,pb=0'), 50000))
    cases.append((xz(text(50000, 4), '--check=crc32', '--lzma2=lc=4,lp=0,pb=4,dict=4KiB'), 50000))
    cases.append((xz(bytes(300000), '--check=crc32'), 300000))
    cases.append((xz(b'', '--check=crc32'), 16))
    # The boot's input: the stream, then the 4-byte inflated size.
    cases.append((kernel_like + struct.pack('<I', len(arm)), len(arm)))
    # Refused and damaged streams.
    cases.append((kernel_like[:-10], len(arm)))
    flipped = bytearray(kernel_like)
    flipped[len(flipped) // 2] ^= 0x08
    cases.append((bytes(flipped), len(arm)))
    cases.append((xz(arm[:5000], '--check=crc64', '--arm', '--lzma2'), 5000))
    cases.append((xz(arm[:5000], '--check=crc32', '--x86', '--lzma2'), 5000))
    cases.append((b'\xfd7zXY\x00' + kernel_like[6:], len(arm)))
    # Damage through the LZMA data, where the range coder goes astray and
    # may run past its chunk: the ARM build must stop where the host's does.
    for k in range(1, 9):
        damaged = bytearray(kernel_like)
        damaged[len(damaged) * k // 10] ^= 0x80 >> (k % 8)
        cases.append((bytes(damaged), len(arm)))
    cases.append((kernel_like, len(arm) - 1))

    with open(output, 'wb') as f:
        for data, room in cases:
            f.write(struct.pack('<II', len(data), room))
            f.write(data + bytes(-len(data) % 4))
        f.write(struct.pack('<I', 0xFFFFFFFF))
    return 0


if __name__ == '__main__':
    sys.exit(main())
