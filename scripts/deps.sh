#!/usr/bin/env bash
# The one list of what Velmora needs on Debian 12. Installs only what is missing.
#   scripts/deps.sh build   — what building and running the program needs
#   scripts/deps.sh test    — that plus everything the test suite needs
#   scripts/deps.sh package — build plus making the .deb, the icons and the clean-root test
set -euo pipefail
mode=${1:-build}

BUILD_PKGS=(
  g++ cmake make pkg-config ccache
  libmicrohttpd-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  zlib1g-dev libzip-dev libdeflate-dev libarchive-dev libpcre2-dev libutf8proc-dev libfmt-dev
  xdg-utils libsecret-tools
  python3-gi gir1.2-gtk-3.0 gir1.2-webkit2-4.1
)
TEST_PKGS=(
  libgtest-dev libgmock-dev libcpp-httplib-dev
  clang libclang-rt-dev
  python3 openssl zip unzip
  libimobiledevice-utils libusbmuxd-tools ideviceinstaller usbmuxd libplist-utils
  chromium nodejs npm
  xvfb xdotool x11-utils
  desktop-file-utils
)
PACKAGE_PKGS=(
  dpkg-dev debootstrap librsvg2-bin
)

want=("${BUILD_PKGS[@]}")
[ "$mode" = test ] && want+=("${TEST_PKGS[@]}")
[ "$mode" = package ] && want+=("${PACKAGE_PKGS[@]}")

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# node and npm may come from outside Debian on some machines: accept any working copy.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  tmp=(); for p in "${missing[@]}"; do [ "$p" = nodejs ] || [ "$p" = npm ] || tmp+=("$p"); done
  missing=("${tmp[@]+"${tmp[@]}"}")
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "$mode" = test ]; then
  here=$(cd "$(dirname "$0")/.." && pwd)
  # The browser tests need Node 18 or newer (Debian 12's own); their npm packages are pinned to
  # versions that accept it. Installed again from the lock whenever what is installed differs.
  node -e 'process.exit(+process.versions.node.split(".")[0] >= 18 ? 0 : 1)' \
    || { echo "deps: the tests need Node.js 18 or newer, found $(node --version)"; exit 1; }
  if [ -f "$here/tests/web/package-lock.json" ]; then
    (cd "$here/tests/web" && { npm ls --silent >/dev/null 2>&1 || npm ci --no-audit --no-fund --silent; })
  fi
fi
