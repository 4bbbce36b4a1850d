"""UEFI firmware runs of the image under QEMU: EDK2 (AAVMF32) starting it with
-kernel, and U-Boot starting it from a FAT disk by distro boot; what the
test kernel then reports, and the rules its report is judged by.

Every run goes through harness.run_qemu, so it has the harness's bounds and
its QEMU."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "boot"))
import uboot_env  # noqa: E402

EDK2_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
EDK2_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"
UBOOT_BIN = "/usr/lib/u-boot/qemu_arm/u-boot.bin"

PROCESSOR_STATE_GUID = "ef79e4aa-3c3d-4989-b902-07a943e550d2"
MEMRESERVE_GUID = "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2"
RUNTIME_VIRTUAL_BASE = 0x20000000
MEMORY_RUNTIME = 1 << 63

# EDK2 prints its first line after about a second; a whole boot of the test
# kernel takes a few seconds under TCG.
BOOT_TIMEOUT = 90


def esp_disk(path, files, size_mib=32):
    """A disk image with an MBR and one EFI system partition (type 0xEF) at
    1 MiB, FAT, holding files: {path on the disk: source file}."""
    part = path + ".part"
    with open(part, "wb") as f:
        f.truncate((size_mib - 1) << 20)
    subprocess.run(["mkfs.vfat", part], check=True, capture_output=True)
    made = set()
    for dest in files:
        folders = dest.strip("/").split("/")[:-1]
        for i in range(1, len(folders) + 1):
            folder = "/".join(folders[:i])
            if folder not in made:
                subprocess.run(["mmd", "-i", part, "::/" + folder], check=True)
                made.add(folder)
    for dest, source in files.items():
        subprocess.run(["mcopy", "-i", part, source, "::/" + dest.strip("/")], check=True)
    sectors = os.path.getsize(part) // 512
    mbr = bytearray(512)
    mbr[446:462] = struct.pack("<B3sB3sII", 0, b"\0\0\0", 0xEF, b"\0\0\0", 2048, sectors)
    mbr[510:512] = b"\x55\xaa"
    with open(path, "wb") as out, open(part, "rb") as fat:
        out.write(mbr)
        out.write(bytes((1 << 20) - 512))
        shutil.copyfileobj(fat, out)
    os.remove(part)
    return path


def disk_args(disk):
    return ["-drive", "if=none,id=esp,format=raw,snapshot=on,file=" + disk,
            "-device", "virtio-blk-device,drive=esp"]


def edk2_command(workdir, image=None, append=None, initrd=None, machine="virt", memory="512", extra_args=()):
    """EDK2 with its code and a fresh copy of its variable store; the image,
    when given, started with -kernel and the load options of -append."""
    variables = os.path.join(workdir, "AAVMF32_VARS.fd")
    shutil.copy(EDK2_VARS, variables)
    return harness.qemu_command(machine=machine, cpu="cortex-a15", memory=memory, kernel=image,
                                append=append, initrd=initrd, serial="stdio",
                                pflash=[(EDK2_CODE, True), (variables, False)],
                                extra_args=["-boot", "menu=on,splash-time=0"] + list(extra_args))


def uboot_flash(path, overrides):
    """U-Boot's environment on pflash unit 1: its default environment with
    bootdelay=0 and the overrides (for example bootargs, bootcmd)."""
    return uboot_env.write_flash(path, overrides)


def uboot_command(flash, disk, virtualization=False, memory="512", extra_args=()):
    """U-Boot as UEFI firmware, finding \\EFI\\BOOT\\BOOTARM.EFI on the disk."""
    machine = "virt,virtualization=on" if virtualization else "virt"
    return harness.qemu_command(machine=machine, cpu="cortex-a15", memory=memory, bios=UBOOT_BIN,
                                serial="stdio",
                                extra_args=["-drive", "if=pflash,format=raw,unit=1,file=" + flash]
                                + disk_args(disk) + list(extra_args))


def back_in_firmware(stdout, stderr):
    """A stop_when for a boot that did not reach the kernel: the firmware
    went on to its next boot option, its shell or its prompt. A boot that
    reaches the kernel ends by itself (the kernel's SYS_EXIT)."""
    text = stdout.replace("\r", "")
    return "BdsDxe: failed to" in text or "Shell>" in text or "\n=> " in text


def boot_edk2(image, append, extra_args=(), timeout=BOOT_TIMEOUT):
    with tempfile.TemporaryDirectory() as work:
        args = edk2_command(work, image=image, append=append, extra_args=extra_args)
        return harness.run_qemu(args, timeout=timeout, stop_when=back_in_firmware)


def boot_uboot(image, bootargs, virtualization=False, extra_args=(), timeout=BOOT_TIMEOUT):
    with tempfile.TemporaryDirectory() as work:
        disk = esp_disk(os.path.join(work, "esp.img"), {"EFI/BOOT/BOOTARM.EFI": image})
        flash = uboot_flash(os.path.join(work, "env.img"), {"bootargs": bootargs})
        args = uboot_command(flash, disk, virtualization=virtualization, extra_args=extra_args)
        return harness.run_qemu(args, timeout=timeout, stop_when=back_in_firmware)


def console_lines(run):
    """The firmware console's lines (carriage returns dropped)."""
    return [line for line in run.stdout.replace("\r", "").split("\n")]


def memory_map(report):
    """The final memory map the kernel found: a list of dicts."""
    entries = []
    for item in report.all("uefi-mmap-entry"):
        f = item.fields
        entries.append({"type": int(f["type"]), "phys": int(f["phys"], 16), "virt": int(f["virt"], 16),
                        "pages": int(f["pages"], 16), "attr": int(f["attr"], 16)})
    return entries


def expected_virtual_starts(entries):
    """VirtualStart of each runtime descriptor, in map order, by the runtime
    map's rule: 64 KiB units packed from 0x20000000, 2 MiB-aligned regions of
    2 MiB or more kept 2 MiB-aligned."""
    base = RUNTIME_VIRTUAL_BASE
    result = []
    for entry in entries:
        if not entry["attr"] & MEMORY_RUNTIME:
            continue
        unit = entry["phys"] & ~0xFFFF
        size = entry["phys"] + entry["pages"] * 4096 - unit
        align = 0x200000 if entry["phys"] % 0x200000 == 0 and size >= 0x200000 else 0x10000
        base = ((base - 1) | (align - 1)) + 1
        result.append(base + entry["phys"] - unit)
        base += size
    return result


def config_tables(report):
    """{guid: (address, first 64 bytes or None)} of the system table's
    configuration tables; a table in RAM has its bytes line right after it."""
    tables = {}
    last = None
    for item in report.items:
        if item.name == "uefi-config-table":
            last = item.fields["guid"]
            tables[last] = (int(item.fields["addr"], 16), None)
        elif item.name == "uefi-config-table-bytes" and last is not None:
            tables[last] = (tables[last][0], bytes.fromhex(item.value))
            last = None
    return tables
