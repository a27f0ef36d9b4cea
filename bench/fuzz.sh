#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under ASan+UBSan and runs each one
# for a bounded time on its committed seed corpus (new inputs go to a temporary
# folder, so the seeds stay as committed).
#
# usage: bench/fuzz.sh [seconds per target]   (default 300)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-300}

fuzzer_works() {
  command -v clang++ >/dev/null || return 1
  local probe
  probe=$(mktemp -d)
  echo 'extern "C" int LLVMFuzzerTestOneInput(const char *, unsigned long) { return 0; }' > "$probe/p.cpp"
  clang++ -fsanitize=fuzzer "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1
  local ok=$?
  rm -rf "$probe"
  return $ok
}
if ! fuzzer_works; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq clang libclang-rt-dev
fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DKV_TESTS=OFF -DKV_FUZZ=ON -DKV_SANITIZE=address,undefined \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc)" >/dev/null

status=0
for seeds in tests/fuzz/corpus/*/; do
  name=$(basename "$seeds")
  work=$(mktemp -d)
  echo "== fuzz_$name for ${secs}s"
  if ! ./build-fuzz/tests/fuzz/fuzz_"$name" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$work/" "$work" "$seeds" > "$work/log" 2>&1; then
    status=1
    tail -n 40 "$work/log"
    echo "fuzz_$name FAILED; crashing input kept in $work"
    continue
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$work/log" || true
  rm -rf "$work"
done
exit $status
