#!/usr/bin/env python3
"""Writes property lists made by Python's plistlib, for the reader tests and the fuzz corpus.

usage: make_plists.py OUTDIR [--small]
  kinds.bplist / kinds.xml  one dictionary of every kind, binary and XML
  uid.bplist                a keyed-archiver style UID
  --small                   leaves out the large parts (fuzz seeds stay small)
"""
import datetime
import os
import plistlib
import sys


def kinds(small):
    d = {
        "ascii": "hello <&>",
        "unicode": "\u041f\u0440\u0438\u0432\u0435\u0442 \U0001F600",
        "long": "x" * 20,
        "ints": [0, 1, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**63 - 1, -1, -2**63],
        "big": 2**64 - 1,
        "real": 3.25,
        "tiny": -1e-300,
        "yes": True,
        "no": False,
        "data": bytes(range(16)),
        "when": datetime.datetime(2024, 2, 29, 12, 30, 15),
        "old": datetime.datetime(1900, 1, 1),
        "nested": {"emptyList": [], "emptyDict": {}, "list": [[1, [2, [3]]], {"k": "v"}]},
        "shared": ["same", "same", "same"],
    }
    if not small:
        d["long"] = "x" * 100
        d["data"] = bytes(range(256))
        d["many"] = list(range(300))  # more than 256 objects: 2-byte references
        d["blob"] = bytes(70000)  # offsets above 65535: 3-byte offset entries
    return d


def main():
    out = sys.argv[1]
    small = "--small" in sys.argv[2:]
    os.makedirs(out, exist_ok=True)
    value = kinds(small)
    with open(os.path.join(out, "kinds.bplist"), "wb") as f:
        plistlib.dump(value, f, fmt=plistlib.FMT_BINARY)
    with open(os.path.join(out, "kinds.xml"), "wb") as f:
        plistlib.dump(value, f, fmt=plistlib.FMT_XML)
    with open(os.path.join(out, "uid.bplist"), "wb") as f:
        plistlib.dump({"$top": {"root": plistlib.UID(7)}, "$objects": ["$null", "x"]}, f, fmt=plistlib.FMT_BINARY)


if __name__ == "__main__":
    main()
