#!/usr/bin/env bash
# The .deb on a clean Debian 12: builds the package, installs it with apt-get into a
# fresh minimal root (debootstrap --variant=minbase) together with its dependencies,
# starts the installed program there as an ordinary user and asks its page for the
# state over loopback, then validates the installed desktop entry.
#
#   bash tests/packaging/deb_install_test.sh [--with-recommends]
#
# Needs root (chroot, mount) and Debian's mirror; not part of ctest. Settings:
#   VELMORA_DEB_BUILD      build folder for the package (build-deb)
#   VELMORA_DEBROOT_CACHE  the cached minimal root (/tmp/velmora-debian12-minbase.tar)
#   VELMORA_DEBIAN_MIRROR  mirror for debootstrap (default: debootstrap's own)
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
cd "$here"
[ "$(id -u)" = 0 ] || { echo "deb test: needs root (chroot and mount)"; exit 2; }
apt_opts=(--no-install-recommends)
[ "${1:-}" = --with-recommends ] && apt_opts=()
build=${VELMORA_DEB_BUILD:-$here/build-deb}
cache=${VELMORA_DEBROOT_CACHE:-/tmp/velmora-debian12-minbase.tar}
mirror=${VELMORA_DEBIAN_MIRROR:-}
step() { echo "== $*"; }
fail() { echo "deb test: FAILED: $*"; exit 1; }

bash scripts/deps.sh package

step "building the package in $build"
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target velmora >/dev/null
rm -f "$build"/velmora_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/velmora_*.deb)
echo "$(basename "$deb"), $(du -h "$deb" | cut -f1)"
dpkg-deb -f "$deb" Package Version Architecture Section Maintainer Depends Recommends

step "clean Debian 12 root"
if [ ! -f "$cache" ]; then
  base=$(mktemp -d /tmp/velmora-debootstrap.XXXXXX)
  debootstrap --variant=minbase bookworm "$base" ${mirror:+"$mirror"} >"$base.log" 2>&1 \
    || fail "debootstrap, see $base.log"
  tar -C "$base" -cf "$cache.part" . && mv "$cache.part" "$cache"
  rm -rf --one-file-system "$base" "$base.log"
fi
root=$(mktemp -d /tmp/velmora-debroot.XXXXXX)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  umount "$root/proc" 2>/dev/null || true
  # Never delete through a mount that is still there.
  if findmnt -rn -o TARGET | grep -q "^$root"; then
    echo "deb test: $root still has mounts, left in place"
  else
    rm -rf --one-file-system "$root"
  fi
}
trap cleanup EXIT
tar -C "$root" -xf "$cache"
# mktemp made it 0700: the root of a system must be open to its ordinary users.
chmod 0755 "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }
echo "root $root from $cache"
in_root dpkg-query -W velmora 2>/dev/null && fail "the root is not clean"

step "apt-get install ./$(basename "$deb") ${apt_opts[*]}"
cp "$deb" "$root/tmp/"
in_root apt-get -qq update
in_root apt-get install -y -q "${apt_opts[@]}" "/tmp/$(basename "$deb")" >"$root/tmp/apt.log" 2>&1 \
  || { tail -30 "$root/tmp/apt.log"; fail "apt-get install"; }
grep -E "^(Setting up|Unpacking) velmora|newly installed" "$root/tmp/apt.log"
in_root dpkg-query -W -f='${Package} ${Version} ${Status}\n' velmora
recommends=$(dpkg-deb -f "$deb" Recommends | tr -d ' ' | tr ',' ' ')
for p in $recommends; do
  policy=$(in_root apt-cache policy "$p")
  grep -q "Candidate: [0-9]" <<<"$policy" || fail "recommended package $p does not exist in bookworm"
done
echo "recommended packages all exist in bookworm: $recommends"
for f in /usr/bin/velmora /usr/share/applications/velmora.desktop \
         /usr/share/icons/hicolor/{16x16,22x22,24x24,32x32,48x48,64x64,128x128,256x256,512x512}/apps/velmora.png \
         /usr/share/icons/hicolor/scalable/apps/velmora.svg; do
  [ -f "$root$f" ] || fail "$f is not installed"
done
echo "program, desktop entry and icons in place"

step "starting /usr/bin/velmora as an ordinary user"
in_root useradd -m -u 4242 -s /bin/sh tester
mkdir -p "$root/home/tester/.config"
printf '%s\n' '# written by xdg-user-dirs-update' 'XDG_DOWNLOAD_DIR="$HOME/Загрузки"' \
  >"$root/home/tester/.config/user-dirs.dirs"
chown -R 4242:4242 "$root/home/tester/.config"
chroot --userspec=4242:4242 "$root" env -i HOME=/home/tester PATH=/usr/bin:/bin LANG=C.UTF-8 \
  VELMORA_NO_WINDOW=1 VELMORA_PRINT_URL=1 /usr/bin/velmora >"$root/tmp/velmora.out" 2>&1 &
pid=$!
url=""
for _ in $(seq 1 100); do
  url=$(grep -m1 -o '^http://127\.0\.0\.1:[0-9]*/?t=[0-9a-f]*' "$root/tmp/velmora.out" || true)
  [ -n "$url" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$root/tmp/velmora.out"; fail "the program ended at start"; }
  sleep 0.2
done
[ -n "$url" ] || { cat "$root/tmp/velmora.out"; fail "no page address within 20 s"; }
echo "program output:"; sed 's/t=[0-9a-f]*/t=<token>/; s/^/  /' "$root/tmp/velmora.out"
base=${url%%/?t=*}
token=${url##*t=}
curl_() { curl -sS --noproxy '*' --max-time 10 "$@"; }

page=$(curl_ -w '\nstatus %{http_code}' "$url")
[ "$(tail -n1 <<<"$page")" = "status 200" ] || fail "the page: $(tail -n1 <<<"$page")"
grep -q "name=\"velmora-token\" content=\"$token\"" <<<"$page" || fail "the page does not carry its token"
echo "GET / with the token: 200, the page carries the token"
code=$(curl_ -o /dev/null -w '%{http_code}' -X POST "$base/api/state")
[ "$code" != 200 ] || fail "/api/state answered without a token"
echo "POST /api/state without the token: $code"
state=$(curl_ -w '\nstatus %{http_code}' -X POST -H "X-Token: $token" "$base/api/state")
[ "$(tail -n1 <<<"$state")" = "status 200" ] || fail "/api/state: $(tail -n1 <<<"$state")"
grep -q '"dir": *"/home/tester/Загрузки/Velmora"' <<<"$state" || fail "library folder not in the user's Downloads: $(grep -o '"dir":"[^"]*"' <<<"$state")"
echo "POST /api/state with the token: 200, \"dir\": \"/home/tester/Загрузки/Velmora\""
kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
log="$root/home/tester/.config/Velmora/velmora.log"
if [ -s "$log" ]; then echo "log of the program:"; tail -20 "$log" | sed 's/^/  /'; else echo "log of the program: empty"; fi
if [ ${#apt_opts[@]} = 0 ]; then
  # With the recommended packages the window's bindings load.
  in_root /usr/bin/python3 -c 'import gi; gi.require_version("Gtk", "3.0"); gi.require_version("WebKit2", "4.1")
from gi.repository import Gtk, WebKit2' || fail "the window's GTK and WebKit bindings do not load"
  echo "the window's GTK 3 and WebKit2GTK 4.1 bindings load"
fi

step "desktop-file-validate"
in_root apt-get install -y -qq --no-install-recommends desktop-file-utils >/dev/null 2>&1 || fail "installing desktop-file-utils"
out=$(in_root desktop-file-validate /usr/share/applications/velmora.desktop 2>&1) || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate: $out"
echo "desktop-file-validate /usr/share/applications/velmora.desktop: no findings"
echo "== deb test passed"
