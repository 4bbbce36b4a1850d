#!/usr/bin/python3
"""The screen description on real firmware. EDK2 starts a small launcher
(tests/uefi_app), which installs the Graphics Output protocols its scenario
asks for, prints every graphics output and mode the firmware then offers,
and starts the image with the scenario's load options. The kernel must find
the screen-description table that the firmware's own mode values and the
request predict; the prediction is made here, from the launcher's lines,
never from the image's code.

With -device ramfb EDK2 offers two outputs of its own (three modes, 800x600
current, blue-green-red); without it none, and then the image must install
no table and print nothing about graphics."""
import os
import struct
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "qemu"))
import harness  # noqa: E402
import uefi_firmware  # noqa: E402

IMAGE = os.path.join(ROOT, "build", "kelvo.img")
LAUNCHER = os.path.join(ROOT, "build", "test-images", "gop-launcher.efi")
SCREEN_GUID = "e03fc20a-85dc-406e-b90e-4ab502371d95"
MAGIC = b"KELVO-GOPSCENE01"
MAX_OUTPUTS, MAX_MODES, MAX_UNITS = 4, 8, 512
GRAPHICS_LINES = ("Requested mode is invalid", "Couldn't get mode information", "Invalid PixelFormat",
                  "Couldn't find requested mode", "Failed to set requested mode", "graphics modes")

RGB, BGR, BITMASK, BLT = 0, 1, 2, 3
MASKS_565 = (0xF800, 0x07E0, 0x001F, 0)
MASKS_888_HIGH = (0xFF000000, 0x0000FF00, 0x000000FF, 0)


def mode(width, height, pixel_format, masks=(0, 0, 0, 0), pixels_per_line=None, query_status=0):
    return dict(width=width, height=height, format=pixel_format, masks=masks,
                ppsl=width if pixels_per_line is None else pixels_per_line, query_status=query_status)


def output(modes, current=0, framebuffer=0x48000000, console_out=False, set_mode_fails=False):
    return dict(modes=modes, current=current, fb=framebuffer, console_out=console_out,
                set_mode_fails=set_mode_fails)


# ---- The launcher's scenario block -------------------------------------------

def scenario_block(outputs, options):
    units = options.encode("utf-16-le")
    assert len(outputs) <= MAX_OUTPUTS and len(units) // 2 <= MAX_UNITS
    block = MAGIC + struct.pack("<II", len(outputs), len(units) // 2) + units.ljust(2 * MAX_UNITS, b"\0")
    for out in outputs + [None] * (MAX_OUTPUTS - len(outputs)):
        if out is None:
            block += bytes(312)
            continue
        flags = (1 if out["console_out"] else 0) | (2 if out["set_mode_fails"] else 0)
        block += struct.pack("<IIIIQ", flags, out["current"], len(out["modes"]), 0, out["fb"])
        for m in out["modes"] + [None] * (MAX_MODES - len(out["modes"])):
            if m is None:
                block += bytes(36)
            else:
                block += struct.pack("<IIi4III", m["width"], m["height"], m["format"], *m["masks"], m["ppsl"],
                                     m["query_status"])
    return block


def launcher_with(outputs, options):
    with open(LAUNCHER, "rb") as f:
        data = bytearray(f.read())
    at = data.find(MAGIC)
    assert at >= 0 and data.find(MAGIC, at + 1) < 0, "one scenario block in the launcher"
    block = scenario_block(outputs, options)
    data[at:at + len(block)] = block
    return bytes(data)


# ---- What the launcher printed -------------------------------------------------

def fields_of(line):
    return {key: int(value, 16) for key, value in (part.split("=", 1) for part in line.split()[1:])}


def information(f):
    fmt = f["format"] - (1 << 32) if f["format"] & 0x80000000 else f["format"]
    return dict(width=f["width"], height=f["height"], format=fmt,
                masks=(f["red"], f["green"], f["blue"], f["reserved"]), ppsl=f["ppsl"])


def probe(stdout):
    """The firmware's outputs, in the order LocateHandle gave them."""
    outputs = []
    for line in stdout.replace("\r", "\n").splitlines():
        words = line.split()
        if not words:
            continue
        if words[0] == "KELVO-GOP":
            f = fields_of(line)
            outputs.append(dict(console_out=f["console-out"] == 1, max_mode=f["max-mode"], current=f["mode"],
                                fb=f["fb"], info=None, modes={}, fb_after={}))
        elif words[0] == "KELVO-GOP-INFO":
            f = fields_of(line)
            outputs[f["index"]]["info"] = information(f)
        elif words[0] == "KELVO-GOP-MODE":
            f = fields_of(line)
            outputs[f["index"]]["modes"][f["mode"]] = information(f) if f["status"] == 0 else None
        elif words[0] == "KELVO-GOP-FB":
            f = fields_of(line)
            if f["status"] == 0:
                outputs[f["index"]]["fb_after"][f["mode"]] = f["fb"]
    return outputs


# ---- The prediction -------------------------------------------------------------

def usable(info):
    return info is not None and info["format"] <= BITMASK


def span(mask):
    if mask == 0:
        return 0, 0
    low = (mask & -mask).bit_length() - 1
    return low, mask.bit_length() - low


def depth(info):
    if info["format"] != BITMASK:
        return 32
    m = 0
    for mask in info["masks"]:
        m |= mask
    return span(m)[1]


def chosen_output(outputs):
    first = None
    for out in outputs:
        if not usable(out["info"]):
            continue
        if out["console_out"]:
            return out
        if first is None:
            first = out
    return first


def chosen_mode(out, request):
    """request: ("keep",), ("mode", n), ("size", w, h) or ("auto",)."""
    current = out["current"]
    modes = out["modes"]
    if request[0] == "mode":
        n = request[1]
        if n == current or n >= out["max_mode"] or not usable(modes.get(n)):
            return current
        return n
    if request[0] == "size":
        def match(info):
            return info["width"] == request[1] and info["height"] == request[2]
        if match(out["info"]):
            return current
        for n in range(out["max_mode"]):
            if n != current and usable(modes.get(n)) and match(modes[n]):
                return n
        return current
    if request[0] == "auto":
        best, best_info = current, out["info"]
        best_area = (best_info["width"] * best_info["height"]) & 0xFFFFFFFF
        best_depth = depth(best_info)
        for n in range(out["max_mode"]):
            info = modes.get(n)
            if n == current or not usable(info):
                continue
            area = (info["width"] * info["height"]) & 0xFFFFFFFF
            if area < best_area:
                continue
            if depth(info) > best_depth or area > best_area:
                best, best_area, best_depth = n, area, depth(info)
        return best
    return current


def screen_description(info, framebuffer):
    record = bytearray(64)
    record[0x0f] = 0x70
    if info["format"] == BITMASK:
        fields = [span(mask) for mask in info["masks"]]
        bits = sum(size for _, size in fields)
        line = ((info["ppsl"] * bits) >> 3) & 0xFFFF
        colours = [v for shift, size in fields for v in (size, shift)]
    else:
        bits = 32
        line = (info["ppsl"] * 4) & 0xFFFF
        colours = [8, 0, 8, 8, 8, 16, 8, 24] if info["format"] == RGB else [8, 16, 8, 8, 8, 0, 8, 24]
    height = info["height"] & 0xFFFF
    high = framebuffer >> 32
    struct.pack_into("<HHHII", record, 0x12, info["width"] & 0xFFFF, height, bits, framebuffer & 0xFFFFFFFF,
                     line * height)
    struct.pack_into("<H8B", record, 0x24, line, *colours)
    record[0x32] = 1
    struct.pack_into("<II", record, 0x36, 3 if high else 1, high)
    return bytes(record)


def predicted(outputs, request):
    out = chosen_output(outputs)
    if out is None:
        return None
    n = chosen_mode(out, request)
    if n == out["current"]:
        return screen_description(out["info"], out["fb"])
    return screen_description(out["modes"][n], out["fb_after"][n])


# ---- Booting ----------------------------------------------------------------------

def boot(outputs, options, ramfb=False):
    """EDK2 starting the launcher from a disk."""
    with tempfile.TemporaryDirectory() as work:
        launcher = os.path.join(work, "launcher.efi")
        with open(launcher, "wb") as f:
            f.write(launcher_with(outputs, options))
        disk = uefi_firmware.esp_disk(os.path.join(work, "esp.img"), {"EFI/BOOT/BOOTARM.EFI": launcher})
        extra = uefi_firmware.disk_args(disk) + (["-device", "ramfb"] if ramfb else [])
        args = uefi_firmware.edk2_command(work, extra_args=extra)
        # The kernel ends the run itself; a launcher line means the image returned.
        return harness.run_qemu(args, timeout=uefi_firmware.BOOT_TIMEOUT,
                                stop_when=lambda out, err: "KELVO-LAUNCH" in out)


def installed_table(report):
    """The screen description's 64 bytes as the kernel found them, or None."""
    return uefi_firmware.config_tables(report).get(SCREEN_GUID, (None, None))[1]


class Graphics(unittest.TestCase):
    def boot_and_check(self, outputs, options, request, ramfb=False):
        run = boot(outputs, options, ramfb)
        self.assertTrue(run.passed, run.describe())
        offered = probe(run.stdout)
        self.assertEqual(len(offered), len(outputs) + (2 if ramfb else 0), run.stdout[-3000:])
        expected = predicted(offered, request)
        self.assertEqual(installed_table(run.report), expected)
        return run, offered

    # -- EDK2's own outputs ---------------------------------------------------------

    def test_ramfb_modes(self):
        cases = [("", ("keep",)), ("video=efifb:mode=0", ("mode", 0)), ("video=efifb:1024x768", ("size", 1024, 768)),
                 ("video=efifb:auto", ("auto",))]
        seen = set()
        for options, request in cases:
            with self.subTest(options=options):
                run, offered = self.boot_and_check([], options, request, ramfb=True)
                # What this test relies on of EDK2: two outputs, three modes, 800x600 current, bgr.
                self.assertEqual([o["max_mode"] for o in offered], [3, 3])
                self.assertEqual([(o["info"]["width"], o["info"]["height"]) for o in offered],
                                 [(800, 600), (800, 600)])
                self.assertEqual(offered[0]["modes"][0]["format"], BGR)
                seen.add(installed_table(run.report)[0x12:0x16])
                for text in GRAPHICS_LINES:
                    self.assertNotIn(text, run.stdout)
        self.assertEqual(len(seen), 3, "keep, mode 0 and 1024x768 describe three different modes")

    def test_ramfb_with_the_image_started_by_the_firmware(self):
        # The firmware's modes as the launcher reads them; then the image
        # alone, started with -kernel and its load options from -append.
        run = boot([], "", ramfb=True)
        self.assertTrue(run.passed, run.describe())
        offered = probe(run.stdout)
        for append, request in (("", ("keep",)), ("video=efifb:mode=2", ("mode", 2))):
            with self.subTest(append=append):
                started = uefi_firmware.boot_edk2(IMAGE, append, extra_args=["-device", "ramfb"])
                self.assertTrue(started.passed, started.describe())
                self.assertEqual(installed_table(started.report), predicted(offered, request))

    def test_without_a_graphics_output_no_table_and_no_line(self):
        run = boot([], "video=efifb:mode=1")
        self.assertTrue(run.passed, run.describe())
        self.assertEqual(probe(run.stdout), [])
        self.assertIsNone(installed_table(run.report))
        for text in GRAPHICS_LINES:
            self.assertNotIn(text, run.stdout)

    # -- The launcher's outputs -------------------------------------------------------

    def test_bit_mask_formats(self):
        for masks in (MASKS_565, MASKS_888_HIGH, (0x00F0F000, 0x00000F00, 0x000000F0, 0xF0000000)):
            with self.subTest(masks=[hex(m) for m in masks]):
                out = output([mode(640, 480, RGB), mode(1024, 768, BITMASK, masks, pixels_per_line=1056)],
                             console_out=True)
                run, _ = self.boot_and_check([out], "video=efifb:mode=1", ("mode", 1))
                self.assertEqual(installed_table(run.report)[0x12:0x14], struct.pack("<H", 1024))

    def test_framebuffer_above_4_gib(self):
        out = output([mode(800, 600, BGR)], framebuffer=0x812345000)
        run, _ = self.boot_and_check([out], "", ("keep",))
        table = installed_table(run.report)
        self.assertEqual(struct.unpack_from("<II", table, 0x36), (3, 8))
        self.assertEqual(struct.unpack_from("<I", table, 0x18)[0], 0x12345000)

    def test_several_outputs_with_the_console_on_one(self):
        outs = [output([mode(640, 480, RGB)]), output([mode(800, 600, BGR)], console_out=True, framebuffer=0x49000000),
                output([mode(1024, 768, RGB)], console_out=True)]
        run, _ = self.boot_and_check(outs, "", ("keep",))
        self.assertEqual(installed_table(run.report)[0x12:0x14], struct.pack("<H", 800))

    def test_blt_only_modes(self):
        outs = [output([mode(640, 480, BLT), mode(800, 600, RGB)], console_out=True), output([mode(1280, 1024, BGR)])]
        run, _ = self.boot_and_check(outs, "", ("keep",))
        self.assertEqual(installed_table(run.report)[0x12:0x14], struct.pack("<H", 1280))
        outs = [output([mode(640, 480, BLT), mode(800, 600, RGB)], console_out=True)]
        run, _ = self.boot_and_check(outs, "video=efifb:mode=1", ("mode", 1))
        self.assertIsNone(installed_table(run.report))

    def test_a_failing_query_mode(self):
        modes = [mode(640, 480, RGB), mode(800, 600, RGB, query_status=0x80000007), mode(1024, 768, BGR)]
        run, _ = self.boot_and_check([output(modes)], "video=efifb:mode=1", ("mode", 1))
        self.assertIn("EFI stub: ERROR: Couldn't get mode information", run.stdout)
        run, _ = self.boot_and_check([output(modes)], "video=efifb:auto", ("auto",))
        self.assertEqual(installed_table(run.report)[0x12:0x14], struct.pack("<H", 1024))

    def test_a_failing_set_mode_describes_the_current_mode(self):
        modes = [mode(640, 480, RGB), mode(1024, 768, BGR)]
        run, _ = self.boot_and_check([output(modes, set_mode_fails=True)], "video=efifb:mode=1", ("keep",))
        self.assertIn("EFI stub: ERROR: Failed to set requested mode", run.stdout)


if __name__ == "__main__":
    unittest.main()
