#!/bin/sh
# Writes the .text of newlib's ARM-mode libc, libm and libstdc++ (the default
# build and both v5te builds), merged per archive by a relocatable link,
# to $1: about 2 MiB of A32 code for the decoder's tests and benchmark.
set -eu
out=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'SECTIONS { .text : { *(.text .text.*) } }\n' > "$dir/merge.ld"
: > "$dir/all.bin"
for variant in '' arm/v5te/hard/ arm/v5te/softfp/; do
  for lib in libc libm libstdc++; do
    archive=/usr/lib/arm-none-eabi/lib/$variant$lib.a
    [ -f "$archive" ] || continue
    arm-none-eabi-ld -r -T "$dir/merge.ld" -z muldefs --whole-archive "$archive" -o "$dir/t.o" 2>/dev/null
    arm-none-eabi-objcopy -O binary -j .text "$dir/t.o" "$dir/t.bin"
    cat "$dir/t.bin" >> "$dir/all.bin"
  done
done
[ -s "$dir/all.bin" ] || { echo "no ARM libraries found" >&2; exit 1; }
mv "$dir/all.bin" "$out"
