#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once plainly, once under
# AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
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
run_suite build ""
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan "address,undefined"
# ThreadSanitizer over the C++ tests (the browser and Python checks add nothing there).
# With TZ unset, glibc frees and copies the zone's name on every mktime (libzip
# calls it for each entry's DOS time) under a lock of its own that TSan cannot
# see, so two threads reading zip files show as a race. Naming the system zone
# keeps the same local time without that.
TZ="${TZ-:/etc/localtime}" TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite build-tsan "thread" -L cpp
# A bounded fuzzing run of every parser of outside input (libFuzzer, ASan, UBSan):
# 10 targets, 12 s each, after a build that ccache mostly answers.
echo "== fuzz: every target, 12 s each"
bash scripts/fuzz.sh all 12
echo "== all test runs passed in $(( $(date +%s) - start )) s"
