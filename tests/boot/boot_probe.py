"""What a classic boot of an image must do, worked out from the image's own
symbols, and a gdb probe that watches where the boot code runs."""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "qemu"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "image"))
import harness  # noqa: E402
from image_reader import BuiltImage  # noqa: E402

KERNEL_OFFSET = 0x8000
HEAP_SIZE = 0x10000
TABLE_ROOM = 0x4000
MOVE_GAP = 0x900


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


def compile_tree(dtb_path, source=None, source_file=None):
    """Compiles a device tree with dtc, from source text or a .dts file."""
    input_name = source_file if source_file else "-"
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", dtb_path, input_name],
                   input=source.encode() if source else None, check=True)
    return dtb_path
