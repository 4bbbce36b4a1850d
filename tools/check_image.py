#!/usr/bin/python3
"""Build-time checks of a linked image; any failure fails the build.

- no absolute address outside the GOT and the few words that hold link
  addresses on purpose (headers, size-tag table, image_layout_words): the
  loaded image would need a relocation there, and the PE file carries none;
- no code reaches data through a compiler-made GOT;
- the HYP vector tables are 32-byte aligned;
- the code that runs after a self-move's copy lies where the copy spares it;
- the file ends exactly at the boot header's end address.
"""
import struct
import subprocess
import sys

ABSOLUTE = {"R_ARM_ABS32", "R_ARM_ABS16", "R_ARM_ABS12", "R_ARM_ABS8", "R_ARM_TARGET1",
            "R_ARM_MOVW_ABS_NC", "R_ARM_MOVT_ABS", "R_ARM_THM_MOVW_ABS_NC",
            "R_ARM_THM_MOVT_ABS", "R_ARM_ABS32_NOI"}
GOT_USING = {"R_ARM_GOT_BREL", "R_ARM_GOT_PREL", "R_ARM_GOTOFF32", "R_ARM_BASE_PREL",
             "R_ARM_GOT32", "R_ARM_GOT_ABS", "R_ARM_GOT_BREL12", "R_ARM_GOTOFF12",
             "R_ARM_TLS_GD32", "R_ARM_TLS_LDM32", "R_ARM_TLS_IE32", "R_ARM_TLS_LE32"}

# Copying from move_out_of_the_way starts at least this far above
# fix_got_clear_bss, so the old clean code it calls afterwards still stands.
MOVE_SPARED_BYTES = 0x800


def symbols(elf):
    out = subprocess.run(["arm-none-eabi-nm", elf], check=True, capture_output=True, text=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            table[parts[2]] = int(parts[0], 16)
    return table


def relocations(elf):
    """(offset, type, symbol, section) of every relocation kept by --emit-relocs."""
    out = subprocess.run(["arm-none-eabi-readelf", "-rW", elf], check=True, capture_output=True,
                         text=True).stdout
    section = None
    for line in out.splitlines():
        if line.startswith("Relocation section"):
            section = line.split("'")[1]
            continue
        parts = line.split()
        if len(parts) >= 3 and parts[2].startswith("R_ARM_"):
            yield int(parts[0], 16), parts[2], (parts[4] if len(parts) > 4 else ""), section


def describe(offset, syms):
    best = max(((v, n) for n, v in syms.items() if v <= offset and not n.startswith("$")),
               default=(0, "?"))
    return "%s+0x%x (offset 0x%x)" % (best[1], offset - best[0], offset)


def main(elf, image):
    syms = symbols(elf)
    data = open(image, "rb").read()
    errors = []

    def need(name):
        if name not in syms:
            errors.append("symbol %s is missing" % name)
            return None
        return syms[name]

    got, got_end = need("GOT"), need("GOT_end")
    layout = need("image_layout_words")
    tags = need("size_tag_table")
    allowed = [(0, 0x1000, "headers")]
    if got is not None and got_end is not None:
        allowed.append((got, got_end, "GOT"))
    if layout is not None:
        allowed.append((layout, layout + 20, "image_layout_words"))
    if tags is not None:
        allowed.append((tags + 8, tags + 12, "size_tag_table"))

    for offset, kind, sym, section in relocations(elf):
        if kind in GOT_USING:
            errors.append("%s reaches %s through a compiler GOT (%s): declare it hidden"
                          % (describe(offset, syms), sym, kind))
        elif kind in ABSOLUTE and not any(lo <= offset < hi for lo, hi, _ in allowed):
            errors.append("absolute address of %s at %s (%s in %s): the loaded image would need "
                          "a relocation" % (sym, describe(offset, syms), kind, section))

    for name in ("handover_hyp_vectors", "hyp_vector_table"):
        if name in syms and syms[name] % 32:
            errors.append("%s at 0x%x is not 32-byte aligned" % (name, syms[name]))

    if need("boot_entry") is not None and syms["boot_entry"] != 0x1000:
        errors.append("boot_entry is at 0x%x, not 0x1000" % syms["boot_entry"])
    order = ["boot_entry", "choose_output_address", "move_out_of_the_way", "fix_got_clear_bss",
             "inflate_and_enter", "image_layout_words", "dispatch_cache_op", "processor_type_table",
             "switch_caches_off", "clean_caches", "handover_hyp_vectors", "jump_to_kernel",
             "hyp_mmu_off_and_jump", "entry_from_uefi"]
    present = [n for n in order if n in syms]
    for a, b in zip(present, present[1:]):
        if syms[a] >= syms[b]:
            errors.append("%s (0x%x) must come before %s (0x%x)" % (a, syms[a], b, syms[b]))
    if "fix_got_clear_bss" in syms and "handover_hyp_vectors" in syms:
        if syms["handover_hyp_vectors"] > syms["fix_got_clear_bss"] + MOVE_SPARED_BYTES:
            errors.append("the cache stretch ends 0x%x bytes after fix_got_clear_bss; a self-move "
                          "may overwrite it before it has run (at most 0x%x)"
                          % (syms["handover_hyp_vectors"] - syms["fix_got_clear_bss"],
                             MOVE_SPARED_BYTES))

    if "_data_other_end" in syms and "_data_content_end" in syms and \
            syms["_data_other_end"] != syms["_data_content_end"]:
        errors.append("initialised data beyond the GOT and the stub's globals (%d bytes): the image "
                      "has no room for it" % (syms["_data_other_end"] - syms["_data_content_end"]))

    end_address = struct.unpack_from("<I", data, 0x2C)[0]
    if len(data) != end_address:
        errors.append("file is %d bytes but the boot header's end address is %d"
                      % (len(data), end_address))

    for e in errors:
        print("check_image: %s: %s" % (image, e), file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print("usage: check_image.py <image.elf> <image.bin>", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2]))
