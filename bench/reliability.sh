#!/usr/bin/env bash
# Long variants of the reliability tests: many more SIGKILLs under load, many
# more power cuts with sync_writes=1, and a larger connection flood. Builds the
# tests (plain build) if needed and prints the figures each test reports.
# Every run is bounded by a time limit.
#
# usage: bench/reliability.sh [kills] [connections] [power cuts]
#   (default 200, 15000 and 100)
set -euo pipefail
cd "$(dirname "$0")/.."
kills=${1:-200}
conns=${2:-15000}
cuts=${3:-100}

cmake -S . -B build-test -DKV_TESTS=ON >/dev/null
cmake --build build-test -j 6 --target test_crash test_floods test_disk_full test_durability >/dev/null

status=0
run() {
  echo "== $*"
  local log rc=0
  log=$(mktemp)
  timeout 600 "$@" > "$log" 2>&1 || rc=$?
  grep -E '^\[(crash|floods|disk full|power cut)|SKIPPED' "$log" || true
  if [ "$rc" -ne 0 ]; then
    status=1
    tail -n 40 "$log"
    echo "FAILED (exit $rc): $*"
  fi
  rm -f "$log"
}
run env KV_CRASH_KILLS="$kills" ./build-test/tests/test_crash
run env KV_FLOOD_CONNS="$conns" ./build-test/tests/test_floods
run ./build-test/tests/test_disk_full
run env KV_POWER_CUTS="$cuts" ./build-test/tests/test_durability --gtest_filter='PowerCut.*'
exit $status
