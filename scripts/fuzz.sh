#!/usr/bin/env bash
# Fuzzes the parsers of outside input with libFuzzer (clang, AddressSanitizer, UBSan).
#   scripts/fuzz.sh <target|all> [seconds]      seconds per target, default 60
#   scripts/fuzz.sh list                        names the targets
# Targets (tests/<folder>/<name>_fuzz.cpp): plist, usbmux, lockdown, afc, installation,
# ipameta, import, storedzip, ipatool, catalog, proxy, userdirs. Each starts from its committed seeds in
# tests/fuzz/corpus/<target>/ plus what earlier runs found (kept in the build folder).
# Exits non-zero when a target finds a crash, a leak, undefined behaviour, a broken
# invariant, a slow input or one that takes too much memory; the input is kept in
# <build>/findings/<target>/ and its path printed.
# Environment: FUZZ_CXX (clang++), FUZZ_BUILD (build-libfuzzer), FUZZ_JOBS (nproc),
# FUZZ_FLAGS (more libFuzzer options, e.g. -runs=1000000).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
all=(plist usbmux lockdown afc installation ipameta import storedzip ipatool catalog proxy userdirs)
what=${1:-}
secs=${2:-60}
if [ -z "$what" ]; then
  echo "usage: scripts/fuzz.sh <target|all|list> [seconds]" >&2
  exit 2
fi
if [ "$what" = list ]; then
  printf '%s\n' "${all[@]}"
  exit 0
fi
if [ "$what" = all ]; then
  targets=("${all[@]}")
else
  case " ${all[*]} " in *" $what "*) targets=("$what") ;; *) echo "fuzz: no target $what" >&2; exit 2 ;; esac
fi

build=${FUZZ_BUILD:-$here/build-libfuzzer}
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
cmake -S "$here/tests/fuzz" -B "$build" -DCMAKE_CXX_COMPILER="${FUZZ_CXX:-clang++}" >/dev/null
names=(); for t in "${targets[@]}"; do names+=("fuzz_$t"); done
cmake --build "$build" -j"${FUZZ_JOBS:-$(nproc)}" --target "${names[@]}"

dict_of() {
  case $1 in
    plist|usbmux|lockdown|installation) echo "$here/tests/fuzz/plist.dict" ;;
    ipatool|catalog) echo "$here/tests/fuzz/json.dict" ;;
  esac
}

failed=()
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  findings="$build/findings/$t"
  mkdir -p "$corpus" "$findings"
  opts=(-max_total_time="$secs" -timeout=10 -rss_limit_mb=512 -malloc_limit_mb=256
        -artifact_prefix="$findings/" -print_final_stats=1)
  d=$(dict_of "$t")
  [ -n "$d" ] && opts+=(-dict="$d")
  # The package and archive readers need room for a zip directory; the rest stays small.
  case $t in ipameta|import) opts+=(-max_len=16384) ;; *) opts+=(-max_len=8192) ;; esac
  echo "== fuzz $t: ${secs} s"
  status=0
  # shellcheck disable=SC2086
  (cd "$findings" && "$build/fuzz_$t" "${opts[@]}" ${FUZZ_FLAGS:-} "$corpus" "$here/tests/fuzz/corpus/$t") || status=$?
  if [ "$status" -ne 0 ]; then
    echo "fuzz $t: failure (exit $status); the input is kept in $findings" >&2
    ls -1 "$findings" >&2 || true
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
