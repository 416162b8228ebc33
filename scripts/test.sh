#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   scripts/test.sh            — the plain build with every test (the README's command)
#   scripts/test.sh sanitizers — the same tests under AddressSanitizer + UBSan, the C++ tests under
#                                ThreadSanitizer, then a short fuzzing run (CI runs this after the plain one)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
mode=${1:-plain}
case "$mode" in plain|sanitizers) ;; *) echo "usage: $0 [plain|sanitizers]"; exit 2;; esac
bash scripts/deps.sh test
jobs=$(nproc)
# ccache shares results between clones at other paths (CI builds a fresh clone
# three times): paths under the clone are hashed relative to it, and the
# working folder is left out of the hash. No compile command carries an
# absolute path in a -D flag (the tests' paths are in a generated header).
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1

run_suite() {  # build dir, sanitizer list, extra ctest arguments...
  local dir=$1 san=$2
  shift 2
  echo "== tests: ${san:-plain} build"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_SANITIZE="$san" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 600 "$@")
}

start=$(date +%s)
if [ "$mode" = plain ]; then
  run_suite build ""
  echo "== plain build and every test passed in $(( $(date +%s) - start )) s"
  exit 0
fi
# The sanitizers run the C++ tests, which drive the real binary too; the browser checks
# exercise the page, which the plain run has covered.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan "address,undefined" -L cpp
# ThreadSanitizer over the same tests, but for the limit checks that push large inputs
# through one parser, the route-by-route guard table, the kill-and-restart trials (about
# files, not threads), the tables of a hostile phone's replies and the runs of the real
# ipatool builds (one request at a time through code the other tests share): ASan has
# run them, and under TSan they only cost minutes.
# With TZ unset, glibc frees and copies the zone's name on every mktime (libzip
# calls it for each entry's DOS time) under a lock of its own that TSan cannot
# see, so two threads reading zip files show as a race. Naming the system zone
# keeps the same local time without that.
TZ="${TZ-:/etc/localtime}" TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite build-tsan "thread" -L cpp \
    -E '^(Archive\.ImportLimits|IPAMeta\.SizeLimits|PlistBinaryReader\.DecodedSizeHasAnAbsoluteBudget|ClientSim\.EndlessAppListIsCutAtItsLimits|PhoneApps\.AnEndlessListIsCutAtItsLimits|PhoneBinary\.EndlessListIsCutAtItsLimits|PhoneBinary\.IconsThatAreNotPicturesAreRefused|GuardMatrix\..*|CrashBinary\..*|hostile\..*|ContractBinary\..*)$'
# A bounded fuzzing run of every parser of outside input (libFuzzer, ASan, UBSan),
# 6 s per target (a smoke run: long runs are by hand), after a build that ccache mostly answers.
echo "== fuzz: every target, 6 s each"
bash scripts/fuzz.sh all 6
echo "== sanitizer runs and fuzzing passed in $(( $(date +%s) - start )) s"
