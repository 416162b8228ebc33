#!/usr/bin/env bash
# The performance table in one sitting: every bench that gives one of its figures, each
# figure beside the baseline that bench measures in the same run (cp and dd, ideviceinstaller
# and the link, one install after another, the whole state document, no page open). The archive
# bench gives the median and the fastest round: on a shared machine its rounds vary with write-back.
# Run it on a quiet machine after building the benches (cmake --build build).
#   bench/table.sh [build-dir]     default: build; the full log goes to standard output
set -euo pipefail
bench=${1:-build}/bench
for b in bench_archive bench_install bench_library bench_server; do
  [ -x "$bench/$b" ] || { echo "table: $bench/$b is not built" >&2; exit 1; }
done
step() {
  echo
  echo "== $* ($(date -u +%H:%M:%S), load $(cut -d' ' -f1-3 /proc/loadavg))"
  "$@"
}
step "$bench/bench_archive" --gib 1 --files 4 --rounds 7
step "$bench/bench_install" --only throughput --rounds 3
step "$bench/bench_install" --only batch
step "$bench/bench_library" --only state --runs 100
step "$bench/bench_server" --only idle --idle-seconds 60
