#!/usr/bin/python3
"""Writes the fuzz target's seed corpus (tests/xz/corpus/) with xz: small
streams inside and outside the accepted subset, and LZMA2 data for the
target's wrapping mode (two leading bytes, then the LZMA2 data) that mixes
every kind of chunk. Run it again only to change the seeds."""
import glob
import os
import random
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
out_dir = os.path.join(here, 'corpus')


def xz(data, *args):
    return subprocess.run(['xz', '-z', '-c'] + list(args), input=data,
                          capture_output=True, check=True).stdout


def raw(data, *args):
    return xz(data, '-T1', '--format=raw', *args)


def newlib_arm_text(size):
    # A little ARM code from newlib's ARM-mode libm.
    tmp = subprocess.run(['mktemp', '-d'], capture_output=True, text=True).stdout.strip()
    subprocess.run(['arm-none-eabi-ar', 'x', '/usr/lib/arm-none-eabi/lib/libm.a'],
                   cwd=tmp, check=True)
    code = b''
    for obj in sorted(glob.glob(os.path.join(tmp, '*.o'))):
        subprocess.run(['arm-none-eabi-objcopy', '-O', 'binary', '-j', '.text', obj,
                        obj + '.bin'], check=True)
        code += open(obj + '.bin', 'rb').read()
        if len(code) >= size:
            break
    subprocess.run(['rm', '-rf', tmp])
    return code[:size]


def chunks(data):
    """Splits raw LZMA2 data into its chunks (the end marker left out)."""
    pos, out = 0, []
    while data[pos] != 0:
        c = data[pos]
        if c < 0x80:
            n = 3 + ((data[pos + 1] << 8) | data[pos + 2]) + 1
        else:
            n = 5 + (1 if c >= 0xC0 else 0) + ((data[pos + 3] << 8) | data[pos + 4]) + 1
        out.append(data[pos:pos + n])
        pos += n
    return out


def with_control(chunk, control):
    """An LZMA chunk made with new properties, given another reset level."""
    body = bytearray(chunk)
    size_bits = body[0] & 0x1F
    if control < 0xC0:
        del body[5]  # no properties byte below reset level 2
    body[0] = control | size_bits
    return bytes(body)


def main():
    os.makedirs(out_dir, exist_ok=True)
    random.seed(5)
    words = (b'the kernel image is inflated to its base and then entered with caches off '
             b'memory of a device tree').split()
    text = b' '.join(random.choice(words) for _ in range(120))
    noise = bytes(random.getrandbits(8) for _ in range(400))
    arm = newlib_arm_text(1500)
    seeds = {
        'text_crc32.xz': xz(text, '--check=crc32'),
        'text_none.xz': xz(text, '--check=none', '-0'),
        'arm_crc32.xz': xz(arm, '--check=crc32', '--arm', '--lzma2=preset=6'),
        'empty.xz': xz(b'', '--check=crc32'),
        'blocks.xz': xz(text + noise[:100], '--check=crc32', '-T1', '--block-size=200'),
        'blocks_with_sizes.xz': xz(text[:300], '--check=crc32', '-T2', '--block-size=100'),
        'noise.xz': xz(noise, '--check=none'),
        'crc64.xz': xz(text[:100], '--check=crc64'),
        'x86.xz': xz(arm[:300], '--check=crc32', '--x86', '--lzma2'),
        'dict4k_lp2.xz': xz(text * 8, '--check=crc32', '--lzma2=dict=4KiB,lc=0,lp=2,pb=1'),
        'concatenated.xz': (xz(text[:50], '--check=crc32') + xz(text[50:90], '--check=none') +
                            b'\0\0\0\0junk'),
    }
    seeds['lzma2_text.bin'] = bytes([0x02, 0x10]) + raw(text, '--lzma2=preset=6')
    seeds['lzma2_arm.bin'] = bytes([0x03, 0x14]) + raw(arm, '--arm', '--lzma2=preset=6')
    seeds['lzma2_lc4_pb4_two_blocks.bin'] = (bytes([0x1e, 0x05]) +
                                             raw(text[:200], '--lzma2=lc=4,lp=0,pb=4'))
    # Every kind of chunk in one LZMA2 stream: uncompressed with and without a
    # dictionary reset, LZMA with new properties and a dictionary reset, with
    # new properties only, with a state reset only, and with no reset.
    a = chunks(raw(text[:150], '--lzma2=preset=1'))[0]
    b = chunks(raw(text[150:300], '--lzma2=preset=1,lc=0,lp=1'))[0]
    c = chunks(raw(text[300:420], '--lzma2=preset=1,lc=0,lp=1'))[0]
    uncompressed = chunks(raw(noise[:90]))[0]
    mixed = (uncompressed + bytes([0x02]) + uncompressed[1:] + with_control(a, 0xC0) +
             with_control(b, 0xC0) + with_control(c, 0xA0) + with_control(c, 0x80) +
             with_control(a, 0xE0) + b'\x00')
    seeds['lzma2_every_chunk_kind.bin'] = bytes([0x06, 0x00]) + mixed
    for name, data in sorted(seeds.items()):
        with open(os.path.join(out_dir, name), 'wb') as f:
            f.write(data)
        print(name, len(data))
    return 0


if __name__ == '__main__':
    sys.exit(main())
