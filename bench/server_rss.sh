#!/usr/bin/env bash
# The real server's resident memory and start-up time with many stored keys.
# Writes set files holding N keys into a temporary folder (bench_storage --fill),
# starts the server there (stdout to a file), times until its first GET is
# answered (the accept loop starts only after the index is built), then reads
# VmRSS and VmHWM from /proc/PID/status, with VmRSS split into RssAnon (the
# server's own memory) and RssFile (set-file pages its mapped reads touched,
# shared with the page cache), and stops the server by its PID. With LOAD=S,
# a kvbench mixed load (50:50 GET:PUT over the keys) runs S seconds first.
#
# usage: bench/server_rss.sh BUILD_DIR [keys] [cache_size] [threads]   (default 1000000 1000 4)
# environment: SERVER_BIN (the server to measure, default BUILD_DIR/server), LOAD
set -euo pipefail
build=$(cd "$1" && pwd)
keys=${2:-1000000}
cache=${3:-1000}
threads=${4:-4}
dir=$(mktemp -d "${TMPDIR:-/tmp}/server_rss.XXXXXX")
pid=
cleanup() {
  if [ -n "$pid" ]; then kill -9 "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

"$build/bench/bench_storage" --fill "$dir" "$keys"
port=$(( 20000 + RANDOM % 30000 ))
printf 'listening_port=%d\ncache_size=%d\nthread_pool_size=%d\n' "$port" "$cache" "$threads" > "$dir/settings.conf"
cat "$dir/File0.txt" "$dir/File1.txt" > /dev/null # the files come from the page cache in both timings

start=$(date +%s%N)
server=$(realpath "${SERVER_BIN:-$build/server}")
(cd "$dir" && exec "$server" > stdout.log 2> stderr.log) &
pid=$!

# GET of key 0 ("aakey-0"): status byte 1, key field, zero value field; 200 expected
# (240 when no keys are stored).
answered=
for _ in $(seq 1 600); do
  if { exec 3<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null; then
    { printf '\001aakey-0'; head -c 505 /dev/zero; } >&3
    status=$(timeout 30 head -c 1 <&3 | od -An -tu1 | tr -d ' ')
    exec 3<&-
    answered=$status
    break
  fi
  sleep 0.05
done
end=$(date +%s%N)
[ "$answered" = 200 ] || [ "$answered" = 240 ] || { echo "server did not answer the GET (status '$answered')"; exit 1; }

t0=$(date +%s%N)
cat "$dir/File0.txt" "$dir/File1.txt" > /dev/null
t1=$(date +%s%N)

if [ -n "${LOAD:-}" ]; then
  "$build/bench/kvbench" --port "$port" --keys "$keys" --mix 50:50:0 --duration "$LOAD" --connections 8 > "$dir/load.log"
fi

echo "keys=$keys cache_size=$cache threads=$threads load=${LOAD:-0}s server=$server"
grep -E '^(VmRSS|VmHWM|RssAnon|RssFile)' "/proc/$pid/status"
echo "start-up to first GET answered: $(( (end - start) / 1000000 )) ms; reading the set files: $(( (t1 - t0) / 1000000 )) ms"
