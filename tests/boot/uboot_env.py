"""U-Boot's environment for quick classic boots under QEMU: the default
environment of the packaged U-Boot with bootdelay=0 and a boot command that
fetches the -kernel file over fw_cfg and runs bootz on it, nothing else (no
fall-through to network boot). Written to a 64 MiB image for pflash unit 1."""
import os
import subprocess

UBOOT_BIN = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
ENV_SIZE = 0x40000
FLASH_SIZE = 64 << 20

BOOT_COMMAND = ("qfw load ${kernel_addr_r} ${ramdisk_addr_r}; "
                "bootz ${kernel_addr_r} - ${fdtcontroladdr}; "
                "echo KELVO-UBOOT bootz returned; poweroff")


def default_environment():
    """The NUL-separated default environment compiled into u-boot.bin."""
    with open(UBOOT_BIN, "rb") as f:
        data = f.read()
    start = data.find(b"bootcmd=run distro_bootcmd\0")
    if start < 0:
        raise RuntimeError("no default environment found in " + UBOOT_BIN)
    end = data.find(b"\0\0", start)
    return [kv.decode() for kv in data[start:end].split(b"\0") if b"=" in kv]


def make_flash(path):
    if os.path.exists(path) and os.path.getmtime(path) > os.path.getmtime(__file__):
        return path
    return write_flash(path, {"bootcmd": BOOT_COMMAND})


def write_flash(path, overrides):
    """The default environment with bootdelay=0 and the overrides, as a
    pflash image at path."""
    env = dict(kv.split("=", 1) for kv in default_environment())
    env["bootdelay"] = "0"
    env.update(overrides)
    text = path + ".txt"
    with open(text, "w") as f:
        for key, value in env.items():
            f.write("%s=%s\n" % (key, value))
    envimg = path + ".env"
    subprocess.run(["mkenvimage", "-s", hex(ENV_SIZE), "-o", envimg, text], check=True)
    with open(envimg, "rb") as f:
        blob = f.read()
    tmp = path + ".partial"
    with open(tmp, "wb") as f:
        f.write(blob)
        f.truncate(FLASH_SIZE)
    os.replace(tmp, path)
    return path
