#!/usr/bin/env bash
# User-space instructions per request of a server on the mixed load (50:50
# GET:PUT over KEYS stored keys, cache_size CACHE), counted by callgrind: the
# server is run twice on set files from bench_storage --fill, once for SHORT and
# once for LONG requests (one connection, batches of 100), and the difference
# of the two totals is divided by LONG - SHORT, so start-up and the stop drop out.
# Every process started here is stopped by its PID.
#
# With CPU=1 the server runs without valgrind instead and the figures are its
# read-family system calls (syscr of /proc/PID/io) and CPU time (user and
# system, from /proc/PID/stat) per request over the same difference: wall
# clock and load decide those, so they are indicative only.
#
# usage: bench/callgrind_mixed.sh BUILD_DIR [SERVER_BIN] [keys] [cache]   (default BUILD_DIR/server 100000 1000)
set -euo pipefail
build=$(cd "$1" && pwd)
server=$(realpath "${2:-$build/server}")
keys=${3:-100000}
cache=${4:-1000}
short=${SHORT:-5000}
long=${LONG:-25000}
work=$(mktemp -d "${TMPDIR:-/tmp}/callgrind_mixed.XXXXXX")
pid=
cleanup() {
  if [ -n "$pid" ]; then kill -9 "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# Sends n requests (a fixed random sequence) and reads every reply.
drive() {
  python3 - "$1" "$2" "$keys" <<'PY'
import random, socket, sys, time
port, n, keys = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
def field(text):
    b = text.encode()
    return b + bytes(256 - len(b))
def key(i):
    return "%c%ckey-%d" % (97 + i % 26, 97 + i // 26 % 26, i)
deadline = time.time() + 120
while True:
    try:
        s = socket.create_connection(("127.0.0.1", port)); break
    except OSError:
        if time.time() > deadline: sys.exit("no server")
        time.sleep(0.2)
rng = random.Random(17)
done = 0
while done < n:
    batch = min(100, n - done)
    out = b""
    for _ in range(batch):
        k = field(key(rng.randrange(keys)))
        out += (b"\x01" + k + bytes(256)) if rng.random() < 0.5 else (b"\x03" + k + field("v%d" % rng.randrange(10**9)))
    s.sendall(out)
    want = batch * 513
    got = 0
    while got < want:
        chunk = s.recv(want - got)
        if not chunk: sys.exit("server closed")
        got += len(chunk)
    done += batch
PY
}

total() { # instructions callgrind counted in the run of n requests
  local n=$1 dir=$work/run-$1
  mkdir -p "$dir"
  "$build/bench/bench_storage" --fill "$dir" "$keys" > /dev/null
  local port
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  printf 'listening_port=%d\ncache_size=%d\nthread_pool_size=1\n' "$port" "$cache" > "$dir/settings.conf"
  if [ -n "${CPU:-}" ]; then
    (cd "$dir" && exec "$server" > /dev/null 2> "$dir/valgrind.log") &
  else
    (cd "$dir" && exec valgrind --tool=callgrind --callgrind-out-file="$dir/cg.out" "$server" > /dev/null 2> "$dir/valgrind.log") &
  fi
  pid=$!
  drive "$port" "$n" || { cat "$dir/valgrind.log" >&2; exit 1; }
  if [ -n "${CPU:-}" ]; then
    # syscr, then utime + stime in clock ticks
    echo "$(awk '/^syscr/ {print $2}' "/proc/$pid/io") $(awk '{print $14 + $15}' "/proc/$pid/stat")"
    kill -TERM "$pid"; wait "$pid" 2>/dev/null || true; pid=
    return
  fi
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true; pid=
  grep -E '^(summary|totals):' "$dir/cg.out" | head -1 | awk '{print $2}'
}

a=$(total "$short") && [ -n "$a" ] || exit 1
b=$(total "$long") && [ -n "$b" ] || exit 1
if [ -n "${CPU:-}" ]; then
  read -r ra ta <<< "$a"
  read -r rb tb <<< "$b"
  hz=$(getconf CLK_TCK)
  echo "server=$server keys=$keys cache_size=$cache: $(awk -v r=$((rb - ra)) -v n=$((long - short)) 'BEGIN {printf "%.3f", r / n}') read calls and $(awk -v t=$((tb - ta)) -v n=$((long - short)) -v hz="$hz" 'BEGIN {printf "%.2f", t / hz * 1e6 / n}') us of CPU per request"
  exit 0
fi
echo "server=$server keys=$keys cache_size=$cache: $(( (b - a) / (long - short) )) instructions per request ($a for $short requests, $b for $long)"
