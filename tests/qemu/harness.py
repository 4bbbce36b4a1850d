#!/usr/bin/python3
"""Boots images and kernels in qemu-system-arm and reads the test kernel's report.

How to start QEMU (for every test, script and program of this tree):
  Build the command line with qemu_command(...) (or the boot helpers below)
  and run it with run_qemu(...) or start(...); a program that is not Python
  runs `python3 tests/qemu/harness.py exec <qemu arguments>`.  Never start
  qemu-system-arm by its name: the command line starts a private copy of the
  binary in a folder of its own (build/qemu/bin).  QEMU looks for its data
  files (option ROMs, BIOS images, firmware) relative to its own binary, so
  that copy finds none at all, on every machine, just as a machine without
  the optional ROM packages would: a device that needs such a file (as
  `-M virt`'s default network card needs efi-virtio.rom) stops QEMU with
  "failed to find romfile".  Give each run only the devices it uses;
  qemu_command adds `-nic none`, and a hand-made command line must too.
  Firmware (AAVMF32, u-boot.bin) and every other file are passed by
  absolute path.  run_qemu refuses a command that names qemu-system-arm
  itself, and tests/qemu/test_private_qemu.py fails on any other file of the
  tree that does.

Every run is bounded by a timeout; on expiry the whole process group is
killed.  The test kernel (tests/kernel/) reports over semihosting, which QEMU
writes to its stderr, in lines "KELVO-TEST <item>[=<value>] [<field>=<value>]...";
`parse_report` turns them into a `Report`.

Building blocks, so that later runs (U-Boot or EDK2 firmware, pflash,
disks) need only other arguments:
  qemu_binary()                the private copy of qemu-system-arm
  qemu_command(...)            the argument list for one QEMU run
  run_qemu(args, ...)          runs it, returns a RunResult
  start(args)                  starts it and returns at once (gdbstub runs)
  boot_classic(image, ...)     QEMU's own loader: -kernel IMAGE
  boot_placed(blobs, entry)    files put at chosen addresses, entered at
                               `entry` with chosen r0, r1, r2 (a 32-byte
                               trampoline sets them); placed_command gives
                               its arguments alone
  read_registers_after(args, seconds)
                               lets QEMU run, then stops it through its
                               gdbstub and reads the registers (pc of a
                               halted image)
Python 3 standard library only.
"""

import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field

SYSTEM_QEMU = "qemu-system-arm"
GDB = "gdb-multiarch"
DEFAULT_TIMEOUT = 15.0
REPORT_PREFIX = "KELVO-TEST "

# What QEMU 7.2's own loader (-kernel) does on these boards.
RAM_BASE = {"virt": 0x40000000, "versatilepb": 0x0, "integratorcp": 0x0}
MACHINE_NUMBER = {"virt": 0xFFFFFFFF, "versatilepb": 0x183, "integratorcp": 0x113}
DIRECT_LOAD_OFFSET = 0x10000   # -kernel puts any file at RAM + 0x10000
ATAG_ADDRESS = 0x100           # versatilepb and integratorcp pass ATAGs here
KERNEL_OFFSET = 0x8000         # where a boot image inflates the kernel, above RAM start

# Semihosting SYS_EXIT reasons as QEMU's exit status.
EXIT_PASS = 0
EXIT_FAIL = 1


def machine_name(machine):
    """"virt,virtualization=on" -> "virt"."""
    return machine.split(",", 1)[0]


def ram_base(machine):
    return RAM_BASE[machine_name(machine)]


def qemu_dtb_address(machine, memory_mib):
    """Where QEMU's -kernel loader puts its device tree on virt."""
    base = ram_base(machine)
    size = int(memory_mib) << 20
    return base + min(size // 2, 128 << 20)


def expected_direct_registers(machine, memory_mib):
    """r0, r1, r2 that QEMU's -kernel loader passes to a raw kernel."""
    name = machine_name(machine)
    if name == "virt":
        return 0, MACHINE_NUMBER[name], qemu_dtb_address(machine, memory_mib)
    return 0, MACHINE_NUMBER[name], ATAG_ADDRESS


# ---------------------------------------------------------------------------
# Paths

def source_dir():
    """The repository: KELVO_SOURCE_DIR (set by CTest) or this file's grandparent."""
    env = os.environ.get("KELVO_SOURCE_DIR")
    if env:
        return env
    return os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def build_path(*parts):
    return os.path.join(source_dir(), "build", *parts)


def test_kernel(variant="bin"):
    """Path of a built test kernel: "bin" (raw), "big" (raw, 24 MiB body) or "elf"."""
    names = {"bin": "test-kernel.bin", "big": "test-kernel-big.bin", "elf": "test-kernel.elf"}
    return build_path("kernel", names[variant])


# ---------------------------------------------------------------------------
# The private copy of QEMU

def _system_qemu():
    found = shutil.which(SYSTEM_QEMU)
    if found is None:
        raise FileNotFoundError(f"{SYSTEM_QEMU} is not installed (tools/install-deps.sh installs it)")
    return os.path.realpath(found)


def qemu_binary():
    """The path of the private copy of qemu-system-arm, made (or renewed when
    the installed binary changed) on first use.  It lies alone in
    build/qemu/bin, with no share/ folder beside it, so QEMU finds none of
    its data files.  A copy, not a link: QEMU resolves its own path through
    /proc/self/exe, which would lead a symbolic link back to the system's
    folders."""
    system = _system_qemu()
    folder = build_path("qemu", "bin")
    private = os.path.join(folder, SYSTEM_QEMU)
    wanted = os.stat(system)
    try:
        have = os.stat(private)
        if have.st_size == wanted.st_size and have.st_mtime_ns == wanted.st_mtime_ns:
            return private
    except FileNotFoundError:
        pass
    os.makedirs(folder, exist_ok=True)
    # Tests run in parallel: each writes its own file and renames it into
    # place, which replaces any other atomically.
    partial = f"{private}.{os.getpid()}.partial"
    shutil.copy2(system, partial)
    os.replace(partial, private)
    return private


def _is_qemu_name(program):
    return os.path.basename(program).startswith("qemu-system-")


# ---------------------------------------------------------------------------
# The report

@dataclass
class ReportItem:
    name: str
    value: str          # "" for an item without "=value"
    fields: dict


def _read_quoted(text, pos):
    """Reads a quoted value starting at text[pos] == '"'; returns (value, next pos)."""
    out = bytearray()
    pos += 1
    while pos < len(text):
        c = text[pos]
        if c == '"':
            return out.decode("utf-8", "surrogateescape"), pos + 1
        if c == "\\" and pos + 1 < len(text):
            nxt = text[pos + 1]
            if nxt == "x" and pos + 3 < len(text):
                out.append(int(text[pos + 2:pos + 4], 16))
                pos += 4
                continue
            out.extend(nxt.encode("utf-8", "surrogateescape"))
            pos += 2
            continue
        out.extend(c.encode("utf-8", "surrogateescape"))
        pos += 1
    raise ValueError("unterminated quoted value")


def tokenize(text):
    """Splits the part of a report line after the prefix into (name, value) pairs;
    value is None for a bare word."""
    tokens = []
    pos = 0
    while pos < len(text):
        if text[pos] == " ":
            pos += 1
            continue
        end = pos
        while end < len(text) and text[end] not in " =":
            end += 1
        name = text[pos:end]
        value = None
        if end < len(text) and text[end] == "=":
            end += 1
            if end < len(text) and text[end] == '"':
                value, end = _read_quoted(text, end)
            else:
                start = end
                while end < len(text) and text[end] != " ":
                    end += 1
                value = text[start:end]
        tokens.append((name, value))
        pos = end
    return tokens


class Report(dict):
    """The test kernel's report.

    As a dict: item name -> its value ("" for an item without a value), and
    "item.field" -> the field's value, each for the item's first line.  Items
    that occur on several lines (fdt-memory, fdt-memrsv, atag-mem, ...) are
    all in `all(name)`.  `complete` is True once the "end" line was seen;
    `status` is "pass", "fail" or None.
    """

    def __init__(self):
        super().__init__()
        self.items = []
        self.errors = []

    @property
    def complete(self):
        return "end" in self

    @property
    def status(self):
        return self.get("end.status")

    def all(self, name):
        return [item for item in self.items if item.name == name]

    def item(self, name):
        for item in self.items:
            if item.name == name:
                return item
        return None

    def hex(self, key, default=None):
        """A hex value (item or item.field) as an int."""
        value = self.get(key)
        if value is None:
            if default is not None:
                return default
            raise KeyError(key)
        return int(value, 16)

    def add(self, item):
        self.items.append(item)
        if item.name not in self:
            self[item.name] = item.value
            for key, value in item.fields.items():
                self[f"{item.name}.{key}"] = value


def parse_report(text):
    """Parses every report line in text (other lines are ignored)."""
    report = Report()
    for line in text.splitlines():
        start = line.find(REPORT_PREFIX)
        if start < 0:
            continue
        try:
            tokens = tokenize(line[start + len(REPORT_PREFIX):].rstrip("\r"))
        except ValueError as error:
            report.errors.append(f"{line!r}: {error}")
            continue
        if not tokens:
            report.errors.append(f"{line!r}: empty")
            continue
        name, value = tokens[0]
        fields = {}
        for key, field_value in tokens[1:]:
            fields.setdefault(key, "" if field_value is None else field_value)
        report.add(ReportItem(name, "" if value is None else value, fields))
    return report


# ---------------------------------------------------------------------------
# Running QEMU

@dataclass
class RunResult:
    args: list
    returncode: object          # int, or None when killed on timeout
    timed_out: bool
    stdout: str
    stderr: str
    duration: float
    report: Report = field(default_factory=Report)

    @property
    def passed(self):
        """QEMU exited 0 through the kernel's SYS_EXIT and the report says pass."""
        return not self.timed_out and self.returncode == EXIT_PASS and self.report.status == "pass"

    def describe(self):
        """A few lines for assertion messages."""
        tail = "\n".join(self.stderr.splitlines()[-40:])
        return (f"command: {' '.join(self.args)}\nexit: {self.returncode} timed_out: {self.timed_out} "
                f"({self.duration:.2f} s)\nstderr (last lines):\n{tail}\nstdout: {self.stdout[-2000:]}")


def qemu_command(machine="virt", cpu="cortex-a15", memory="512", kernel=None, dtb=None, append=None,
                 initrd=None, bios=None, pflash=(), serial="null", semihosting=True, extra_args=()):
    """The argument list of one QEMU run.

    pflash: (file, readonly) pairs, one per pflash unit in order.
    serial: "null", "none", "stdio" (QEMU's stdout, read into RunResult.stdout) or a file path.
    The program is the private copy (qemu_binary()); the default network card is off.
    """
    args = [qemu_binary(), "-M", machine]
    if cpu:
        args += ["-cpu", cpu]
    if memory:
        args += ["-m", str(memory)]
    if bios:
        args += ["-bios", bios]
    for unit, (path, readonly) in enumerate(pflash):
        args += ["-drive", f"if=pflash,format=raw,unit={unit},file={path}" + (",readonly=on" if readonly else "")]
    if kernel:
        args += ["-kernel", kernel]
    if dtb:
        args += ["-dtb", dtb]
    if append is not None:
        args += ["-append", append]
    if initrd:
        args += ["-initrd", initrd]
    if semihosting:
        args += ["-semihosting-config", "enable=on,target=native"]
    serial_arg = serial if serial in ("null", "none", "stdio") else f"file:{serial}"
    args += ["-nographic", "-monitor", "none", "-serial", serial_arg, "-display", "none", "-nic", "none"]
    args += list(extra_args)
    return args


def _environment():
    env = dict(os.environ)
    env["QEMU_AUDIO_DRV"] = "none"
    return env


def _kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


class _Process:
    """A child in its own process group whose stdout and stderr are collected
    by two reader threads."""

    def __init__(self, args, env=None):
        self.args = list(args)
        if _is_qemu_name(self.args[0]) and self.args[0] != qemu_binary():
            raise ValueError(f"{self.args[0]} started by name: build QEMU command lines with "
                             "qemu_command(), which starts the private copy (see this module's doc)")
        self.started = time.monotonic()
        self.proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, start_new_session=True,
                                     env=_environment() if env is None else env)
        self.out = bytearray()
        self.err = bytearray()
        self.lock = threading.Lock()
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.out), daemon=True),
                        threading.Thread(target=self._read, args=(self.proc.stderr, self.err), daemon=True)]
        for reader in self.readers:
            reader.start()

    def _read(self, pipe, buffer):
        while True:
            chunk = pipe.read1(65536) if hasattr(pipe, "read1") else pipe.read(65536)
            if not chunk:
                break
            with self.lock:
                buffer.extend(chunk)

    def text(self):
        with self.lock:
            return (self.out.decode("utf-8", "replace"), self.err.decode("utf-8", "replace"))

    def wait(self, timeout, stop_when=None):
        """Waits for the exit, for stop_when(stdout, stderr) to be true (then
        kills the group), or for the timeout (kills the group). Returns
        (returncode or None, timed_out)."""
        deadline = self.started + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                _kill_group(self.proc)
                self.proc.wait()
                return None, True
            try:
                code = self.proc.wait(timeout=min(remaining, 0.05))
                # The group may hold helpers that outlive QEMU.
                _kill_group(self.proc)
                return code, False
            except subprocess.TimeoutExpired:
                pass
            if stop_when is not None and stop_when(*self.text()):
                _kill_group(self.proc)
                self.proc.wait()
                return None, False

    def kill(self):
        _kill_group(self.proc)
        self.proc.wait()

    def finish(self, returncode, timed_out):
        for reader in self.readers:
            reader.join(timeout=5)
        for pipe in (self.proc.stdout, self.proc.stderr):
            pipe.close()
        stdout, stderr = self.text()
        result = RunResult(self.args, returncode, timed_out, stdout, stderr,
                           time.monotonic() - self.started)
        result.report = parse_report(stderr)
        return result


def run_qemu(args, timeout=DEFAULT_TIMEOUT, stop_when=None, env=None):
    """Runs QEMU (or any command) bounded by timeout seconds.

    stop_when(stdout, stderr) -> bool ends the run early once true (e.g. when
    a firmware prompt appears); such a run has returncode None and
    timed_out False.
    """
    process = _Process(args, env)
    returncode, timed_out = process.wait(timeout, stop_when)
    return process.finish(returncode, timed_out)


def start(args, env=None):
    """Starts QEMU (or any command) in its own process group and returns at
    once; the caller ends it with .kill() or collects it with
    .wait(timeout) and .finish(...)."""
    return _Process(args, env)


def report_ended(stdout, stderr):
    """A stop_when that ends a run once the report's end line is out."""
    return (REPORT_PREFIX + "end ") in stderr


def boot_classic(image, machine="virt", cpu="cortex-a15", memory="512", extra_args=(),
                 timeout=DEFAULT_TIMEOUT, **options):
    """Boots `image` with QEMU's own loader (-kernel), as a classic boot loader would.
    Further qemu_command options (dtb, append, initrd, serial, bios, pflash) pass through."""
    args = qemu_command(machine=machine, cpu=cpu, memory=memory, kernel=image, extra_args=extra_args,
                        **options)
    return run_qemu(args, timeout=timeout)


# ---------------------------------------------------------------------------
# Placing files at chosen addresses

def trampoline(entry, r0=0, r1=0, r2=0):
    """32 bytes of A32 code (valid from ARMv4 on) that load r0, r1, r2 and jump to entry."""
    code = [0xE59F0008,   # ldr r0, [pc, #8]
            0xE59F1008,   # ldr r1, [pc, #8]
            0xE59F2008,   # ldr r2, [pc, #8]
            0xE59FF008]   # ldr pc, [pc, #8]
    return struct.pack("<8I", *code, r0 & 0xFFFFFFFF, r1 & 0xFFFFFFFF, r2 & 0xFFFFFFFF,
                       entry & 0xFFFFFFFF)


def default_trampoline_address(machine, memory_mib):
    return ram_base(machine) + (int(memory_mib) << 20) - 0x1000


def placed_args(blobs, entry, r0=0, r1=0, r2=0, trampoline_address=None, workdir=None):
    """QEMU arguments (generic loader devices) that put each (file or bytes,
    address) of blobs into memory and start the first CPU at a trampoline
    that enters `entry` with r0, r1, r2. Bytes are written to files in workdir.
    The trampoline lies at trampoline_address (required)."""
    if trampoline_address is None:
        raise ValueError("trampoline_address is required")
    args = []
    blobs = list(blobs) + [(trampoline(entry, r0, r1, r2), trampoline_address)]
    for index, (content, address) in enumerate(blobs):
        path = content
        if isinstance(content, (bytes, bytearray)):
            path = os.path.join(workdir, f"blob{index}.bin")
            with open(path, "wb") as f:
                f.write(content)
        args += ["-device", f"loader,file={path},addr=0x{address:x},force-raw=on"]
    args += ["-device", f"loader,addr=0x{trampoline_address:x},cpu-num=0"]
    return args


def placed_command(blobs, entry, workdir, r0=0, r1=0, r2=0, machine="virt", cpu="cortex-a15", memory="512",
                   trampoline_address=None, extra_args=(), **options):
    """The QEMU arguments of boot_placed; bytes among the blobs are written to
    files in workdir, which must outlive the run."""
    if trampoline_address is None:
        trampoline_address = default_trampoline_address(machine, memory)
    loader = placed_args(blobs, entry, r0, r1, r2, trampoline_address, workdir)
    return qemu_command(machine=machine, cpu=cpu, memory=memory, extra_args=loader + list(extra_args), **options)


def boot_placed(blobs, entry, r0=0, r1=0, r2=0, machine="virt", cpu="cortex-a15", memory="512",
                trampoline_address=None, extra_args=(), timeout=DEFAULT_TIMEOUT, **options):
    """Boots without QEMU's kernel loader: blobs ((path or bytes, address)
    pairs) are put into RAM and the CPU starts, in its reset mode (SVC; HYP
    on virt with virtualization=on) with the MMU off, at a trampoline that
    enters `entry` with r0, r1 and r2. The trampoline lies at
    trampoline_address, by default 4 KiB below the end of RAM.
    Without -kernel, QEMU's virt board puts its own device tree in the first
    MiB of RAM; blobs must not overlap it (QEMU refuses to start)."""
    with tempfile.TemporaryDirectory(prefix="kelvo-qemu-") as workdir:
        args = placed_command(blobs, entry, workdir, r0, r1, r2, machine, cpu, memory, trampoline_address,
                              extra_args, **options)
        return run_qemu(args, timeout=timeout)


# ---------------------------------------------------------------------------
# The gdbstub

def free_tcp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _port_listening(port):
    """Whether something listens on the TCP port, read from /proc/net/tcp
    (a probing connection would itself stop the CPU at QEMU's gdbstub)."""
    try:
        with open("/proc/net/tcp") as f:
            lines = f.readlines()[1:]
    except OSError:
        return True
    for line in lines:
        parts = line.split()
        if len(parts) > 3 and parts[3] == "0A" and int(parts[1].rsplit(":", 1)[1], 16) == port:
            return True
    return False


def _wait_for_port(port, deadline, proc):
    while time.monotonic() < deadline and proc.poll() is None:
        if _port_listening(port):
            return True
        time.sleep(0.02)
    return False


_REGISTER_LINE = re.compile(r"^(\w+)\s+0x([0-9a-fA-F]+)")


def parse_gdb_registers(text):
    """'info registers' output -> {name: int}."""
    registers = {}
    for line in text.splitlines():
        match = _REGISTER_LINE.match(line.strip())
        if match:
            registers[match.group(1)] = int(match.group(2), 16)
    return registers


@dataclass
class GdbSnapshot:
    registers: dict             # empty when QEMU ended before gdb could attach
    gdb_output: str
    run: RunResult              # the QEMU run, killed after the read

    @property
    def pc(self):
        return self.registers.get("pc")

    @property
    def cpsr(self):
        return self.registers.get("cpsr")


def read_registers_after(args, seconds, timeout=DEFAULT_TIMEOUT, gdb_timeout=10.0):
    """Runs QEMU (args from qemu_command or the boot helpers' arguments) with
    a gdbstub, lets it run for `seconds`, then attaches gdb-multiarch in batch
    mode, which stops the CPU and reads its registers; QEMU is killed
    afterwards. Use it to confirm where a halted image loops."""
    port = free_tcp_port()
    full = list(args) + ["-gdb", f"tcp:127.0.0.1:{port}"]
    process = _Process(full)
    deadline = process.started + timeout
    ready = _wait_for_port(port, min(deadline, time.monotonic() + 5.0), process.proc)
    # The wait counts from the start of the run.
    end_of_wait = process.started + seconds
    while time.monotonic() < end_of_wait and process.proc.poll() is None:
        time.sleep(0.02)
    registers = {}
    gdb_text = ""
    if ready and process.proc.poll() is None:
        gdb = [GDB, "-nx", "-batch", "-ex", "set pagination off", "-ex", "set confirm off",
               "-ex", "set architecture arm", "-ex", f"target remote 127.0.0.1:{port}",
               "-ex", "info registers", "-ex", "detach"]
        try:
            done = subprocess.run(gdb, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  timeout=gdb_timeout, start_new_session=True)
            gdb_text = done.stdout + done.stderr
        except subprocess.TimeoutExpired as expired:
            gdb_text = f"gdb timed out: {expired}"
        registers = parse_gdb_registers(gdb_text)
    returncode = process.proc.poll()
    timed_out = False
    if returncode is None:
        process.kill()
    else:
        _kill_group(process.proc)
    run = process.finish(returncode, timed_out)
    return GdbSnapshot(registers, gdb_text, run)


def main(argv):
    """`harness.py exec <qemu arguments>`: runs the private copy with them,
    for programs that cannot call qemu_command."""
    if len(argv) < 2 or argv[1] != "exec":
        print("usage: harness.py exec <qemu-system-arm arguments>", file=sys.stderr)
        return 2
    binary = qemu_binary()
    os.execv(binary, [binary] + argv[2:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
