#!/usr/bin/env python3
"""`cmake --install` into a scratch DESTDIR lays out what the desktop expects.

Run: python3 tests/packaging/install_layout_test.py <cmake> <build folder>
Needs desktop-file-validate (Debian: desktop-file-utils).
"""
import os
import plistlib
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CMAKE, BUILD = sys.argv[1], sys.argv[2]
SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)
MAIN_CATEGORIES = {"AudioVideo", "Audio", "Video", "Development", "Education", "Game", "Graphics",
                   "Network", "Office", "Science", "Settings", "System", "Utility"}


def png_size(data):
    """Width, height and colour type from the IHDR chunk."""
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise AssertionError("not a PNG")
    w, h, _depth, colour = struct.unpack(">IIBB", data[16:26])
    return w, h, colour


def desktop_entry(path):
    entry, group = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                group = line
                continue
            if group == "[Desktop Entry]":
                key, _, value = line.partition("=")
                entry[key] = value
    return entry


class InstallLayout(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dest = tempfile.mkdtemp(prefix="velmora-install-")
        env = dict(os.environ, DESTDIR=cls.dest)
        subprocess.run([CMAKE, "--install", BUILD, "--prefix", "/usr"], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        cls.usr = os.path.join(cls.dest, "usr")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dest, ignore_errors=True)

    def test_exactly_the_expected_files(self):
        want = {"bin/velmora", "share/applications/velmora.desktop",
                "share/icons/hicolor/scalable/apps/velmora.svg"}
        want |= {"share/icons/hicolor/%dx%d/apps/velmora.png" % (s, s) for s in SIZES}
        got = set()
        for folder, _, files in os.walk(self.usr):
            got |= {os.path.relpath(os.path.join(folder, f), self.usr) for f in files}
        self.assertEqual(got, want)
        exe = os.path.join(self.usr, "bin", "velmora")
        self.assertTrue(os.access(exe, os.X_OK))
        with open(exe, "rb") as f:
            self.assertEqual(f.read(4), b"\x7fELF")

    def test_icons_have_their_folder_size(self):
        for s in SIZES:
            with open(os.path.join(self.usr, "share/icons/hicolor/%dx%d/apps/velmora.png" % (s, s)), "rb") as f:
                self.assertEqual(png_size(f.read()), (s, s, 6), "%dx%d: RGBA of that size" % (s, s))
        with open(os.path.join(self.usr, "share/icons/hicolor/scalable/apps/velmora.svg"), "rb") as f:
            self.assertIn(b"<svg", f.read(200))

    def test_desktop_entry(self):
        path = os.path.join(self.usr, "share/applications/velmora.desktop")
        validate = shutil.which("desktop-file-validate")
        self.assertIsNotNone(validate, "desktop-file-validate is missing (Debian: desktop-file-utils)")
        r = subprocess.run([validate, path], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

        e = desktop_entry(path)
        self.assertEqual(e.get("Type"), "Application")
        self.assertEqual(e.get("Name"), "Velmora")
        self.assertTrue(e.get("Comment"))
        self.assertRegex(e.get("Comment[ru]", ""), "[а-яА-Я]")
        self.assertEqual(e.get("Exec", "").split()[0], "velmora", "runs the installed program by name")
        self.assertEqual(e.get("Icon"), "velmora", "names the installed icon")
        self.assertEqual(e.get("Terminal"), "false")
        self.assertEqual(e.get("StartupNotify"), "true")
        self.assertTrue(MAIN_CATEGORIES & set(e.get("Categories", "").split(";")))
        # The window script names its program; GTK's window class is that name capitalised.
        with open(os.path.join(ROOT, "src/platform/window/window_linux.py"), encoding="utf-8") as f:
            prgname = re.search(r'GLib\.set_prgname\("([^"]+)"\)', f.read()).group(1)
        self.assertEqual(e.get("StartupWMClass"), prgname[:1].upper() + prgname[1:])


class MacBundleFiles(unittest.TestCase):
    """The bundle is built only on macOS; its committed inputs are checked here."""

    def test_icns_holds_png_entries_of_their_sizes(self):
        want = {"icp4": 16, "icp5": 32, "ic11": 32, "ic12": 64, "ic07": 128,
                "ic08": 256, "ic13": 256, "ic09": 512, "ic14": 512, "ic10": 1024}
        with open(os.path.join(ROOT, "packaging/macos/Velmora.icns"), "rb") as f:
            data = f.read()
        self.assertEqual(data[:4], b"icns")
        self.assertEqual(struct.unpack(">I", data[4:8])[0], len(data))
        got, pos = {}, 8
        while pos < len(data):
            kind, length = data[pos:pos + 4].decode(), struct.unpack(">I", data[pos + 4:pos + 8])[0]
            self.assertGreater(length, 8)
            w, h, _ = png_size(data[pos + 8:pos + length])
            got[kind] = w
            self.assertEqual(w, h)
            pos += length
        self.assertEqual(pos, len(data))
        self.assertEqual(got, want)

    def test_info_plist_template(self):
        with open(os.path.join(ROOT, "packaging/macos/Info.plist.in"), encoding="utf-8") as f:
            text = f.read()
        filled = re.sub(r"\$\{(\w+)\}", lambda m: m.group(1), text)
        info = plistlib.loads(filled.encode())
        self.assertEqual(info["CFBundleExecutable"], "MACOSX_BUNDLE_EXECUTABLE_NAME")
        self.assertEqual(info["CFBundleIconFile"], "MACOSX_BUNDLE_ICON_FILE")
        self.assertEqual(info["CFBundlePackageType"], "APPL")
        self.assertEqual(info["CFBundleShortVersionString"], "MACOSX_BUNDLE_SHORT_VERSION_STRING")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
