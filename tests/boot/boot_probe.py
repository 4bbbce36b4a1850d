"""What a classic boot of an image must do, worked out from the image's own
symbols, and a gdb probe that watches where the boot code runs."""
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "qemu"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "image"))
import harness  # noqa: E402
from image_reader import BuiltImage  # noqa: E402

KERNEL_OFFSET = 0x8000
HEAP_SIZE = 0x10000
TABLE_ROOM = 0x4000
MOVE_GAP = 0x900

# A device tree for placed boots on virt whose only RAM starts at
# 0x48000000, so that the output address lies there, above images placed
# low in virt's RAM; loaded at TREE_ADDRESS, clear of it.
TREE_RAM_START = 0x48000000
TREE_ADDRESS = 0x5F000000
RAM_AT_0X48_TREE = """/dts-v1/;
/ { #address-cells = <1>; #size-cells = <1>;
    memory@48000000 { device_type = "memory"; reg = <0x48000000 0x18000000>; }; };
"""


class ImageBootTest(unittest.TestCase):
    """Boots of one built image (IMAGE) with one device tree compiled from
    TREE_SOURCE: the class has `facts`, `dtb` and `tree_size`."""
    IMAGE = os.path.join(harness.source_dir(), "build", "kelvo.img")
    TREE_SOURCE = RAM_AT_0X48_TREE

    @classmethod
    def setUpClass(cls):
        cls.facts = ImageFacts(cls.IMAGE)
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dtb = os.path.join(cls.tmp.name, "tree.dtb")
        compile_tree(cls.dtb, source=cls.TREE_SOURCE)
        cls.tree_size = os.path.getsize(cls.dtb)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()


class ImageFacts(BuiltImage):
    """An image's symbols (link addresses = file offsets) and its inflated size."""

    def __init__(self, image):
        super().__init__(image)
        self.inflated_size = None
        if "inflated_size_word" in self.symbols:
            self.inflated_size = self.word(self.symbols["inflated_size_word"])

    def halt_loop(self):
        """Link address of the branch to itself that ends halt_with_message."""
        start = self["halt_with_message"]
        end = start + self.sizes["halt_with_message"]
        out = subprocess.run(["arm-none-eabi-objdump", "-d", "--start-address=%d" % start,
                              "--stop-address=%d" % end, self.elf], check=True,
                             capture_output=True, text=True).stdout
        for line in out.splitlines():
            parts = line.split("\t")
            if len(parts) >= 4 and parts[2].strip() == "b":
                address = int(parts[0].strip().rstrip(":"), 16)
                if int(parts[3].split()[0], 16) == address:
                    return address
        raise RuntimeError("no loop in halt_with_message")

    def __getitem__(self, name):
        return self.sym(name)

    def move_destination(self, load, ram_start):
        """Where the image copies itself when loaded at `load`, or None when it stays."""
        output = ram_start + KERNEL_OFFSET
        stack_top = load + self["_stack_top"]
        if output >= stack_top + HEAP_SIZE + TABLE_ROOM:
            return None
        kernel_end = output + self.inflated_size
        if kernel_end <= load + self["fix_got_clear_bss"]:
            return None
        return (kernel_end + MOVE_GAP) & ~0xFF

    def forced_sections(self, load):
        """The sections (numbers) that the flat map, built where the image was
        loaded, keeps cacheable and executable outside its window: every one
        from boot_entry to the end of the code, and the one after the map
        builder's own."""
        first = (load + self["boot_entry"]) >> 20
        last = max((load + self["_code_end"] - 1) >> 20, ((load + self["build_flat_section_map"]) >> 20) + 1)
        return list(range(first, last + 1))

    def run_address(self, name, load, ram_start):
        """Where `name` runs after any self-move."""
        destination = self.move_destination(load, ram_start)
        if destination is None:
            return load + self[name]
        source = (load + self["move_out_of_the_way"]) & ~31
        return destination + (load + self[name] - source)


def gdb_probe(qemu_args, commands, timeout=30):
    """Starts QEMU stopped with a gdbstub, runs gdb-multiarch in batch mode
    with `commands` (after connecting), then kills QEMU. Returns gdb's output."""
    port = harness.free_tcp_port()
    qemu = harness.start(list(qemu_args) + ["-S", "-gdb", "tcp:127.0.0.1:%d" % port])
    try:
        with tempfile.NamedTemporaryFile("w", suffix=".gdb", delete=False) as script:
            script.write("set pagination off\nset confirm off\nset architecture arm\n")
            script.write("target remote 127.0.0.1:%d\n" % port)
            script.write("\n".join(commands) + "\n")
            path = script.name
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not harness._port_listening(port):
            time.sleep(0.02)
        try:
            result = subprocess.run([harness.GDB, "-nx", "-batch", "-x", path], capture_output=True,
                                    text=True, timeout=timeout)
            return result.stdout + result.stderr
        except subprocess.TimeoutExpired as expired:
            out = expired.stdout or b""
            return (out.decode() if isinstance(out, bytes) else out) + "\n<gdb timed out>"
        finally:
            os.unlink(path)
    finally:
        qemu.kill()
        qemu.finish(None, False)


def first_stop(qemu_args, addresses, timeout=30):
    """Sets a breakpoint at each address and returns the pc where the CPU first stops."""
    commands = ["break *0x%x" % a for a in addresses] + ["continue", "printf \"STOP %x\\n\", $pc"]
    out = gdb_probe(qemu_args, commands, timeout)
    for line in out.splitlines():
        if line.startswith("STOP "):
            return int(line.split()[1], 16), out
    return None, out


def text_until_halt(qemu_args, hook_address, loop_address, timeout=20):
    """Every byte the boot passes to its character-output hook until it reaches
    the halt loop, and whether it reached it."""
    commands = ["break *0x%x" % hook_address, "commands", "silent", "printf \"CHAR %d\\n\", $r0",
                "continue", "end", "break *0x%x" % loop_address, "continue",
                "printf \"HALTED %x\\n\", $pc"]
    out = gdb_probe(qemu_args, commands, timeout)
    text = "".join(chr(int(l.split()[1])) for l in out.splitlines() if l.startswith("CHAR "))
    halted = any(l.startswith("HALTED %x" % loop_address) for l in out.splitlines())
    return text, halted


def trace(qemu_args, watches, stop_address, at_stop=(), timeout=30):
    """Runs the boot under gdb until the CPU reaches stop_address. Each arrival
    at an address of `watches` ({address: tag}) is recorded with r0, r1, r4 and
    the CPSR of that moment; `at_stop` are gdb commands run at the stop (their
    output is returned too). Returns (hits: [(tag, r0, r1, r4, cpsr)],
    stopped: bool, gdb output)."""
    commands = []
    for address, tag in watches.items():
        commands += ["break *0x%x" % address, "commands", "silent",
                     "printf \"HIT %s %%x %%x %%x %%x\\n\", $r0, $r1, $r4, $cpsr" % tag, "continue", "end"]
    commands += ["break *0x%x" % stop_address, "continue", "printf \"STOPPED %x\\n\", $pc"]
    commands += list(at_stop)
    out = gdb_probe(qemu_args, commands, timeout)
    hits = []
    for line in out.splitlines():
        if line.startswith("HIT "):
            parts = line.split()
            hits.append((parts[1],) + tuple(int(v, 16) for v in parts[2:]))
    stopped = any(line == "STOPPED %x" % stop_address for line in out.splitlines())
    return hits, stopped, out


def read_words_command(label, address, count):
    """gdb commands that print `count` words from address between two marker
    lines named by label (one word)."""
    return ["printf \"WORDS %s\\n\"" % label, "x/%dxw 0x%x" % (count, address),
            "printf \"END WORDS\\n\""]


def parse_words(out, label):
    """The words printed by read_words_command(label, ...) in gdb's output."""
    words = []
    inside = False
    for line in out.splitlines():
        if line == "WORDS %s" % label:
            inside = True
        elif line == "END WORDS":
            inside = False
        elif inside and ":" in line:
            words += [int(w, 16) for w in line.split(":", 1)[1].split()]
    return words


def compile_tree(dtb_path, source=None, source_file=None):
    """Compiles a device tree with dtc, from source text or a .dts file."""
    input_name = source_file if source_file else "-"
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", dtb_path, input_name],
                   input=source.encode() if source else None, check=True)
    return dtb_path
