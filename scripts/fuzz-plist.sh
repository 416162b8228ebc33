#!/usr/bin/env bash
# Fuzzes the property-list decoder with libFuzzer (clang, AddressSanitizer, UBSan).
#   scripts/fuzz-plist.sh [seconds]        default 60
# The corpus is seeded with small XML and binary lists (plistlib's when python3 is there,
# plus hand-written XML that exercises the lenient tokenizer). Exits non-zero when the
# fuzzer finds a crash, a leak, undefined behaviour or a broken round trip; the work folder
# with the offending input is then kept and its path printed.
set -euo pipefail
secs=${1:-60}
here=$(cd "$(dirname "$0")/.." && pwd)
cxx=${FUZZ_CXX:-clang++}
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-fuzz-plist.XXXXXX")

"$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I"$here/src" "$here/tests/plist/plist_fuzz.cpp" "$here"/src/plist/*.cpp "$here/src/base/error.cpp" \
  -o "$work/plist_fuzz"

seeds="$work/seeds"
mkdir -p "$seeds" "$work/corpus"
if command -v python3 >/dev/null 2>&1; then
  python3 "$here/tests/plist/make_plists.py" "$seeds" --small
fi
cat >"$seeds/lenient.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd" [<!ENTITY e "x">]>
<plist version=1.0><!-- c --><dict><key>a&amp;&#x41;&#65;&nbsp;</key><string><![CDATA[<x>]]>&lt;</string>
<key>n</key><integer>-9223372036854775808</integer><key>u</key><integer>18446744073709551615</integer>
<key>r</key><real>1e-05</real><key>d</key><date>2024-02-29T12:30:15.5+03:00</date>
<key>b</key><data>Zm9v
 YmFy</data><key>t</key><true/><key>x</key><unknown><y/></unknown>
<key>arr</key><array><false/><string>open</array></dict></plist>
XML
printf '<plist><array><array><array><dict><key>k</key><array/></dict></array></array></array></plist>' >"$seeds/nested.xml"
cat >"$work/plist.dict" <<'DICT'
"bplist00"
"<plist>"
"<dict>"
"</dict>"
"<key>"
"</key>"
"<array>"
"</array>"
"<string>"
"</string>"
"<integer>"
"</integer>"
"<real>"
"<data>"
"<date>"
"<true/>"
"<false/>"
"<![CDATA["
"]]>"
"<!--"
"-->"
"<?xml"
"encoding="
"<!DOCTYPE"
"&amp;"
"&#x"
DICT

status=0
"$work/plist_fuzz" -max_total_time="$secs" -max_len=4096 -timeout=30 -rss_limit_mb=2048 \
  -dict="$work/plist.dict" -artifact_prefix="$work/" -print_final_stats=1 \
  "$work/corpus" "$seeds" || status=$?
if [ "$status" -ne 0 ]; then
  echo "fuzz-plist: failure; inputs and binary kept in $work" >&2
  exit "$status"
fi
rm -rf "$work"
