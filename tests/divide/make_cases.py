#!/usr/bin/python3
"""Writes the division cases with their expected quotients and remainders."""
import random
import sys

rng = random.Random(20261227)
cases = [(0, 1), (1, 1), (7, 2), (0xFFFFFFFF, 1), (0xFFFFFFFF, 0xFFFFFFFF), (0xFFFFFFFE, 0xFFFFFFFF),
         (0x80000000, 1), (0x80000000, 0x80000000), (0xFFFFFFFF, 0x80000000), (0x7FFFFFFF, 0x80000000),
         (1, 0xFFFFFFFF), (100, 10), (101, 10), (4096, 4096), (4095, 4096), (0x12345678, 0x1000),
         (0xDEADBEEF, 3), (0xDEADBEEF, 0x10001), (40, 48), (0x1234000, 48)]
for _ in range(200):
    n = rng.getrandbits(rng.choice((8, 16, 24, 32)))
    d = rng.getrandbits(rng.choice((4, 8, 16, 31, 32))) or 1
    cases.append((n, d))
with open(sys.argv[1], "w") as out:
    out.write("\t.section .rodata\n\t.balign 4\n\t.globl division_cases, division_case_count\n")
    out.write("division_case_count:\n\t.word %d\ndivision_cases:\n" % len(cases))
    for n, d in cases:
        out.write("\t.word 0x%08x, 0x%08x, 0x%08x, 0x%08x\n" % (n, d, n // d, n % d))
