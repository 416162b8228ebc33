#!/usr/bin/env python3
"""Makes the desktop icons from the logo; the results are committed.

    python3 scripts/make-icons.py

Needs rsvg-convert (Debian: librsvg2-bin) only when the logo changes, so that
building and packaging need no image tools. Writes:
  packaging/linux/icons/hicolor/<N>x<N>/apps/velmora.png   N = 16 ... 512
  packaging/macos/Velmora.icns                             16 ... 1024, PNG entries
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LOGO = os.path.join(ROOT, "src", "web", "logos", "src", "logo-light.svg")
HICOLOR = os.path.join(ROOT, "packaging", "linux", "icons", "hicolor")
ICNS = os.path.join(ROOT, "packaging", "macos", "Velmora.icns")

HICOLOR_SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)
# ICNS entry types holding PNG data and the pixel size each one wants.
ICNS_TYPES = (("icp4", 16), ("icp5", 32), ("ic11", 32), ("ic12", 64), ("ic07", 128),
              ("ic08", 256), ("ic13", 256), ("ic09", 512), ("ic14", 512), ("ic10", 1024))


def render(size, out):
    subprocess.run(["rsvg-convert", "--width", str(size), "--height", str(size),
                    "--format", "png", "--output", out, LOGO], check=True)


def main():
    if shutil.which("rsvg-convert") is None:
        sys.exit("make-icons: rsvg-convert is missing (Debian: librsvg2-bin)")
    sizes = sorted(set(HICOLOR_SIZES) | {s for _, s in ICNS_TYPES})
    with tempfile.TemporaryDirectory() as tmp:
        png = {}
        for size in sizes:
            path = os.path.join(tmp, "%d.png" % size)
            render(size, path)
            with open(path, "rb") as f:
                png[size] = f.read()
    for size in HICOLOR_SIZES:
        folder = os.path.join(HICOLOR, "%dx%d" % (size, size), "apps")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "velmora.png"), "wb") as f:
            f.write(png[size])
    entries = b"".join(kind.encode() + struct.pack(">I", 8 + len(png[size])) + png[size]
                       for kind, size in ICNS_TYPES)
    os.makedirs(os.path.dirname(ICNS), exist_ok=True)
    with open(ICNS, "wb") as f:
        f.write(b"icns" + struct.pack(">I", 8 + len(entries)) + entries)
    print("make-icons: %d PNG sizes and %s" % (len(HICOLOR_SIZES), os.path.relpath(ICNS, ROOT)))


if __name__ == "__main__":
    main()
