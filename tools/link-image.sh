#!/usr/bin/env bash
# Links one image: packs the kernel, assembles the two pieces that depend on
# it, links them with the objects of one -march build and checks the result.
# Writes OUTPUT (the image), OUTPUT's .elf and .map beside it, or nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

arch=armv7-a kernel= output= bss_size=
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) arch=$2; shift 2 ;;
    --kernel) kernel=$2; shift 2 ;;
    --output) output=$2; shift 2 ;;
    --bss-size) bss_size=$2; shift 2 ;;
    *) echo "link-image: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
fail() { echo "make image: $*" >&2; exit 1; }
[ -n "$kernel" ] || fail "no kernel given (KERNEL=<raw kernel file>)"
[ -n "$output" ] || fail "no output file given"
[ -e "$kernel" ] || fail "kernel file '$kernel' does not exist"
[ -f "$kernel" ] || fail "kernel file '$kernel' is not a regular file"
[ -r "$kernel" ] || fail "kernel file '$kernel' cannot be read"
[ -s "$kernel" ] || fail "kernel file '$kernel' is empty"

objdir=build/arm/$arch
[ -f "$objdir/objects.list" ] || fail "no objects for -march=$arch (run: make arm-objs ARCH=$arch)"
: "${KELVO_ARM_ASFLAGS:?set by make: the assembler flags of mk/arm.mk}"

mkdir -p build/tmp
work=$(mktemp -d build/tmp/image.XXXXXX)
trap 'rm -rf "$work"' EXIT

build/bin/kelvo-image pack "$kernel" -o "$work/packed_kernel.bin" --bss-out "$work/kernel_bss.bin" \
  ${bss_size:+--bss-size "$bss_size"}
for piece in boot/packed_kernel.S image/size_tag_table.S; do
  # shellcheck disable=SC2086
  arm-none-eabi-gcc $KELVO_ARM_ASFLAGS -I"$work" -c "$piece" -o "$work/$(basename "$piece" .S).o"
done
# --emit-relocs keeps every relocation in the ELF for the check below.
# shellcheck disable=SC2046
arm-none-eabi-ld -nostdlib -static --no-undefined --emit-relocs -T image/kelvo.ld \
  -Map "$work/kelvo.map" -o "$work/kelvo.elf" \
  $(cat "$objdir/objects.list") "$work/packed_kernel.o" "$work/size_tag_table.o"
arm-none-eabi-objcopy -O binary "$work/kelvo.elf" "$work/kelvo.img"
/usr/bin/python3 tools/check_image.py "$work/kelvo.elf" "$work/kelvo.img"

base=${output%.img}
mkdir -p "$(dirname "$output")"
mv "$work/kelvo.elf" "$base.elf"
mv "$work/kelvo.map" "$base.map"
mv "$work/kelvo.img" "$output"
echo "image: $output ($(stat -c %s "$output") bytes, -march=$arch, kernel $kernel)"
