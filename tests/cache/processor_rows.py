"""The processor table as the cache layer must hold it, written out
independently of the assembly, and the first-match rule over it.

Rows are numbered from 1; None is a slot that returns
at once."""

ROWS = [
    # value,     mask,       on,                 off,                 clean
    (0x41000000, 0xFF00F000, None, None, None),
    (0x41007000, 0xFFF8FE00, None, None, None),
    (0x41807200, 0xFFFFFF00, "v4_caches_on", "v4_caches_off", None),
    (0x41007400, 0xFF00FF00, "mpu740_caches_on", "mpu740_caches_off", "mpu740_caches_clean"),
    (0x41009400, 0xFF00FF00, "mpu940_caches_on", "mpu940_caches_off", "mpu940_caches_clean"),
    (0x41069260, 0xFF0FFFF0, "v4_caches_on", "v4_caches_off", "v5tej_caches_clean"),
    (0x00007000, 0x0000F000, None, None, None),
    (0x4401A100, 0xFFFFFFE0, "v4_caches_on", "v4_caches_off", "v4_caches_clean"),
    (0x6901B110, 0xFFFFFFF0, "v4_caches_on", "v4_caches_off", "v4_caches_clean"),
    (0x56056900, 0xFFFFFF00, "v4_caches_on", "v4_caches_off", "v4_caches_clean"),
    (0x56158000, 0xFFFFF000, "v4_caches_on", "v4_caches_off", "v5tej_caches_clean"),
    (0x56050000, 0xFF0F0000, "v4_caches_on", "v4_caches_off", "v5tej_caches_clean"),
    (0x66015261, 0xFF01FFF1, "fa526_caches_on", "v4_caches_off", "fa526_caches_clean"),
    (0x00020000, 0x000F0000, "v4_caches_on", "v4_caches_off", "v4_caches_clean"),
    (0x00050000, 0x000F0000, "v4_caches_on", "v4_caches_off", "v4_caches_clean"),
    (0x00060000, 0x000F0000, "v4_caches_on", "v4_caches_off", "v5tej_caches_clean"),
    (0x0007B000, 0x000FF000, "v6_caches_on", "v4_caches_off", "v6_caches_clean"),
    (0x000F0000, 0x000F0000, "v7_caches_on", "v7_caches_off", "v7_caches_clean"),
    (0x00000000, 0x00000000, None, None, None),
]

ROW_BYTES = 20


def first_match(midr, rows):
    """Number (from 1) of the first row whose masked value matches."""
    for number, row in enumerate(rows, 1):
        value, mask = row[0], row[1]
        if (midr ^ value) & mask == 0:
            return number
    return None


def routines(row_number):
    """(on, off, clean) routine names of a row."""
    return ROWS[row_number - 1][2:]


# The row each core of the QEMU matrix must get, worked out by hand from its
# MIDR. arm1176 and arm11mpcore report architecture 0xF (CPUID scheme), so
# row 18 takes them before row 17, which needs architecture 7.
MATRIX = {
    # cpu: (machine, MIDR QEMU reports, row)
    "cortex-a15": ("virt", 0x414FC0F0, 18),
    "cortex-a7": ("virt", 0x410FC075, 18),
    "cortex-r5": ("versatilepb", 0x411FC153, 18),
    "arm1136": ("versatilepb", 0x4117B363, 17),
    "arm1176": ("versatilepb", 0x410FB767, 18),
    "arm11mpcore": ("versatilepb", 0x410FB022, 18),
    "arm926": ("versatilepb", 0x41069265, 6),
    "arm1026": ("versatilepb", 0x4106A262, 16),
    "arm946": ("versatilepb", 0x41059461, 5),
    "pxa270": ("integratorcp", 0x69054110, 15),
    "ti925t": ("integratorcp", 0x54029252, 14),
    "sa1110": ("integratorcp", 0x6901B119, 9),
    "sa1100": ("integratorcp", 0x4401A11B, 8),
}

# Cores QEMU does not model, with the row their MIDR must select.
UNMODELLED = {
    "ARM6-era identification (MIDR[15:12] = 0)": (0x41560600, 1),
    "ARM7 with the old identification layout": (0x41007100, 2),
    "ARM720T": (0x41807202, 3),
    "ARM740T (also matches row 7)": (0x41807400, 4),
    "another 0x41xx74xx part": (0x41AB74CD, 4),
    "Marvell 0x560569xx": (0x56056901, 10),
    "Marvell variant 1, MIDR[15:12] = 8": (0x56158131, 11),
    "other Marvell ARMv5TE": (0x56251311, 12),
    "FA526": (0x66015261, 13),
    "ARM1136 r2": (0x4107B362, 17),
    "ARM7-numbered part of another implementer": (0x12347ABC, 7),
    "CPUID scheme, other implementer": (0x510F04D0, 18),
    "architecture 4 (ARMv5T), unknown part": (0x12041230, 19),
}
