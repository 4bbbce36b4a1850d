"""Reads a built image and its ELF back, for the image checks."""
import os
import re
import struct
import subprocess


class BuiltImage:
    def __init__(self, image_path):
        self.path = image_path
        base = os.path.splitext(image_path)[0]
        self.elf = base + ".elf"
        self.map = base + ".map"
        with open(image_path, "rb") as f:
            self.data = f.read()
        self.symbols = {}
        self.sizes = {}
        out = subprocess.run(["arm-none-eabi-nm", "-S", self.elf], check=True, capture_output=True,
                             text=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 4:
                self.sizes[parts[3]] = int(parts[1], 16)
            if len(parts) in (3, 4):
                self.symbols[parts[-1]] = int(parts[0], 16)

    def end_of_code_before(self, address):
        """End of the last sized symbol that ends at or below address."""
        return max(self.symbols[n] + size for n, size in self.sizes.items()
                   if size and self.symbols[n] + size <= address)

    def word(self, offset):
        return struct.unpack_from("<I", self.data, offset)[0]

    def half(self, offset):
        return struct.unpack_from("<H", self.data, offset)[0]

    def sym(self, name):
        return self.symbols[name]

    def input_sections(self):
        """(address, size, output-relative name) of every input section in the link map."""
        with open(self.map) as f:
            text = f.read()
        found = []
        for m in re.finditer(r"^ (\.[\w.]+)\s*\n?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)$", text,
                             re.M):
            found.append((int(m.group(2), 16), int(m.group(3), 16), m.group(1), m.group(4)))
        return found


def align_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment
