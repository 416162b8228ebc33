#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into tests/fuzz/corpus/<target>/.

usage: make_corpus.py [OUTDIR]   (default: the corpus folder beside this script)
The seeds are small on purpose; the fuzzer grows its own corpus in the build folder.
"""
import io
import json
import os
import plistlib
import struct
import subprocess
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))


def write(out, target, name, data):
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def xml(d):
    return plistlib.dumps(d, fmt=plistlib.FMT_XML)


def usbmux(d, tag=1, binary=False):
    body = plistlib.dumps(d, fmt=plistlib.FMT_BINARY if binary else plistlib.FMT_XML)
    return struct.pack("<IIII", 16 + len(body), 1, 8, tag) + body


def framed(d, binary=False):
    body = plistlib.dumps(d, fmt=plistlib.FMT_BINARY if binary else plistlib.FMT_XML)
    return struct.pack(">I", len(body)) + body


def afc(op, data=b"", num=0):
    return b"CFA6LPAA" + struct.pack("<QQQQ", 40 + len(data), 40 + len(data), num, op) + data


def status(code, num=0):
    return afc(1, struct.pack("<Q", code), num)


def zipped(entries, method=zipfile.ZIP_DEFLATED):
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", method) as z:
        for name, data in entries:
            z.writestr(name, data)
    return b.getvalue()


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus")

    # property lists
    subprocess.run([sys.executable, os.path.join(HERE, "..", "plist", "make_plists.py"),
                    os.path.join(out, "plist"), "--small"], check=True)
    write(out, "plist", "lenient.xml", """<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd" [<!ENTITY e "x">]>
<plist version=1.0><!-- c --><dict><key>a&amp;&#x41;&#65;&nbsp;</key><string><![CDATA[<x>]]>&lt;</string>
<key>n</key><integer>-9223372036854775808</integer><key>u</key><integer>18446744073709551615</integer>
<key>r</key><real>1e-05</real><key>d</key><date>2024-02-29T12:30:15.5+03:00</date>
<key>b</key><data>Zm9v
 YmFy</data><key>t</key><true/><key>x</key><unknown><y/></unknown>
<key>arr</key><array><false/><string>open</array></dict></plist>
""")
    write(out, "plist", "nested.xml",
          "<plist><array><array><array><dict><key>k</key><array/></dict></array></array></array></plist>")

    # usbmuxd replies
    dev = lambda i, sn, kind: {"DeviceID": i, "MessageType": "Attached",
                               "Properties": {"ConnectionType": kind, "DeviceID": i, "SerialNumber": sn}}
    write(out, "usbmux", "list.bin", usbmux({"DeviceList": [dev(3, "00008030-001A", "Network"),
                                                             dev(4, "00008030-001B", "USB"), {"x": 1}]}))
    rec = {"HostCertificate": b"-----BEGIN CERTIFICATE-----", "HostPrivateKey": b"key", "RootCertificate": b"root",
           "HostID": "A-B", "SystemBUID": "C-D"}
    write(out, "usbmux", "pair.bin", usbmux({"PairRecordData": plistlib.dumps(rec, fmt=plistlib.FMT_BINARY)}, 2))
    write(out, "usbmux", "result.bin", usbmux({"MessageType": "Result", "Number": 0}, 3) +
          usbmux({"MessageType": "Result", "Number": 3}, 4, binary=True))
    write(out, "usbmux", "buid.bin", usbmux({"BUID": "C-D"}, 5, binary=True))

    # lockdown answers
    write(out, "lockdown", "session.bin", framed({"Request": "QueryType", "Type": "com.apple.mobile.lockdown"}) +
          framed({"Key": "ProductVersion", "Request": "GetValue", "Value": "17.4"}) +
          framed({"EnableServiceSSL": True, "Port": 49152, "Request": "StartService", "Service": "x"}))
    write(out, "lockdown", "errors.bin", framed({"Error": "PasswordProtected", "Request": "QueryType"}) +
          framed({"Error": "InvalidService", "Request": "GetValue"}, binary=True) +
          framed({"Port": 70000, "Request": "StartService"}))
    write(out, "lockdown", "binary.bin", framed({"Request": "GetValue", "Value": {"a": [1, 2.5, b"x"]}}, True))

    # file service packets
    write(out, "afc", "upload.bin", status(0) + status(0, 1) + afc(14, struct.pack("<Q", 7), 2) + status(0, 3) +
          status(0, 4))
    write(out, "afc", "refused.bin", status(0) + status(7, 1) + status(10, 2))
    write(out, "afc", "oddops.bin", afc(2, b"\0" * 16) + afc(14, b"\1\2\3"))

    # installation service replies
    progress = [framed({"PercentComplete": p, "Status": "CopyingFile"}) for p in (5, 40, 90)]
    write(out, "installation", "install.bin", b"".join(progress) + framed({"Status": "Complete"}))
    write(out, "installation", "failed.bin", progress[0] + framed({"Error": "APIInternalError",
                                                                   "ErrorDescription": "no space"}))
    apps = [{"CFBundleIdentifier": "Com.Example.A", "CFBundleShortVersionString": "1.0"},
            {"CFBundleIdentifier": "com.example.b", "IsPlaceholder": True},
            {"CFBundleIdentifier": "com.example.c", "IsDemotedApp": True, "CFBundleShortVersionString": "2"}]
    write(out, "installation", "browse.bin", framed({"CurrentList": apps, "Status": "BrowsingApplications"}) +
          framed({"CurrentList": apps[:1], "Status": "BrowsingApplications"}, True) + framed({"Status": "Complete"}))

    # packages
    info = {"CFBundleIdentifier": "com.example.app", "CFBundleDisplayName": "Пример", "CFBundleName": "Example",
            "CFBundleShortVersionString": "1.2", "MinimumOSVersion": "15.0", "CFBundleExecutable": "Example"}
    meta = {"com.apple.iTunesStore.downloadInfo": {"accountInfo": {"AppleID": "a@example.com"}}, "itemId": 1}
    write(out, "ipameta", "full.ipa", zipped([
        ("Payload/Example.app/Info.plist", plistlib.dumps(info, fmt=plistlib.FMT_BINARY)),
        ("Payload/Example.app/SC_Info/Example.sinf", b"\0sinf"),
        ("iTunesMetadata.plist", xml(meta))]))
    write(out, "ipameta", "stored.ipa", zipped([("Payload/A.app/Info.plist", xml({"CFBundleIdentifier": "x.y"})),
                                                ("iTunesMetadata.plist", xml({"apple-id": "b@example.com"}))],
                                               zipfile.ZIP_STORED))
    write(out, "ipameta", "nobundle.ipa", zipped([("Payload/B.app/Info.plist", b"<plist><dict/></plist>")]))

    # archives of packages, as export writes them and as others might
    pkg = zipped([("Payload/A.app/Info.plist", xml({"CFBundleIdentifier": "x.y"}))], zipfile.ZIP_STORED)
    write(out, "import", "stored.zip", zipped([("Velmora/A_1_aaaaaaaa.ipa", pkg), ("Velmora/", b""),
                                                ("notes.txt", b"x")], zipfile.ZIP_STORED))
    write(out, "import", "deflated.zip", zipped([("A.ipa", pkg), ("dir\\B.IPA", pkg * 3)]))
    bad = bytearray(zipped([("C.ipa", pkg)], zipfile.ZIP_STORED))
    bad[40] ^= 0xFF  # inside the entry's data: the CRC no longer matches
    write(out, "import", "badcrc.zip", bytes(bad))

    # entries for the archive writer: a count, then per entry a name's length and bytes, a time, data/16
    write(out, "storedzip", "three.bin", bytes([2, 5]) + b"A.ipa" + bytes([0x65, 0x5F, 0x00, 0x00, 2]) + b"x" * 32 +
          bytes([7]) + "Ж.ipa".encode() + bytes([0, 0, 0, 0, 0]) + bytes([1, 3]) + b"\xffa\x80" + bytes(5))

    # ipatool output and the release record
    write(out, "ipatool", "login.txt",
          '{"level":"info","message":"enter password:","time":"2024-01-01T00:00:00Z"}\n'
          '{"level":"info","message":"enter 2FA code:"}\r\n'
          '{"email":"a@example.com","name":"A B","success":true,"level":"info"}\n')
    write(out, "ipatool", "purchases.txt",
          'progress 10%\rprogress 50%\r{"apps":[{"id":1,"bundleID":"com.a","name":"A","version":"1",'
          '"purchaseDate":"2020-01-01T00:00:00Z","icon":"https://x/y.png"},{"ID":2.0,"Name":"B"},3],'
          '"totalCount":2,"level":"info"}\n')
    write(out, "ipatool", "error.txt",
          '{"error":"failed to get account: cannot load cookies","level":"error","message":"x"}\n'
          'plain text\n{"level":"error","message":"storefront"}\n')
    write(out, "ipatool", "release.json", json.dumps({"tag_name": "v2.1.4", "assets": [
        {"name": "ipatool-2.1.4-linux-amd64.tar.gz", "browser_download_url": "https://x/a", "size": 100,
         "digest": "sha256:" + "ab" * 32},
        {"name": "ipatool-2.1.4-linux-amd64.tar.gz.sha256sum", "browser_download_url": "https://x/b", "size": 90}]}))
    write(out, "ipatool", "sha256sum.txt", "ab" * 32 + "  ipatool-2.1.4-linux-amd64.tar.gz\n")

    # catalog payloads (the target signs them itself) and one envelope
    cat = {"at": 1718000000, "apps": [
        {"id": 417281773, "name": "Avito", "category": "other"},
        {"id": 564177498, "removed": True},
        {"id": 1, "name": "  New  ", "bundle": "a.b", "icon": "https://is1-ssl.mzstatic.com/image/x.png",
         "iconSha": "0" * 64},
        None, {"id": 2, "name": "x" * 81}]}
    write(out, "catalog", "catalog.json", json.dumps(cat, ensure_ascii=False))
    write(out, "catalog", "envelope.json", json.dumps({"payload": "eyJhdCI6MX0=", "sig": "AAAA"}))
    write(out, "catalog", "empty.json", '{"at":0,"apps":null}')

    # proxy settings
    for i, v in enumerate(["10.0.0.5:3128", "http://user:p%40ss@proxy.local:8080", "socks5://[::1]:1080",
                           "https=10.0.0.5:1;http=h:2;socks=10.0.0.6:2", "socks=s:1", "http://h:1/?a=b",
                           "HTTP://[fe80::1%25eth0]:3128"]):
        write(out, "proxy", f"p{i}.txt", v)

    # user-dirs.dirs, gsettings and scutil output
    write(out, "userdirs", "user-dirs.dirs", '# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR="$HOME/Desktop"\n'
          'XDG_DOWNLOAD_DIR="$HOME/Загрузки"\n  XDG_DOWNLOAD_DIR = ${HOME}/a\\ b # c\n')
    write(out, "userdirs", "absolute.dirs", "XDG_DOWNLOAD_DIR='/data/$HOME/dl'\nXDG_DOWNLOAD_DIR=\"/x/../y//z/\"\n")
    write(out, "userdirs", "gsettings.txt", "'manual'\n")
    write(out, "userdirs", "scutil.txt", "<dictionary> {\n  HTTPSEnable : 1\n  HTTPSPort : 8080\n"
          "  HTTPSProxy : 10.0.0.5\n  SOCKSEnable : 1\n  SOCKSPort : 1080\n  SOCKSProxy : 10.0.0.6\n}\n")


if __name__ == "__main__":
    main()
