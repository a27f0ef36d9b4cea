#!/usr/bin/env bash
# Side-by-side benchmark: this server, memcached, Redis (append-only file, no
# fsync; always and everysec in the durable workload) and echo_server (the
# wire ceiling), the same kvbench load against each, tables at the end and
# every row in a CSV file.
#
# usage: bench/compare.sh            (from anywhere; builds into build-bench/)
# environment: DURATION (s per run, 5), RUNS (3, the median is shown),
#   CONNS (50), WORKLOADS ("get-hit mixed put-only scale durable durable-1M
#   durable-mixed"; also
#   "threads", "oversub", "pool0", "log", "fair", "scale-10M", "tls-get-hit",
#   "tls-put-only" and "tls-handshake"), PEERS (1; 0 skips memcached and Redis), PRELOAD_LIMIT (s, 120:
#   a preload still short of its keys then stops and its row is marked), BUILD
#   (build directory), SERVER_BIN (the server binary to measure, for
#   before/after comparisons), RESULTS (CSV file of every row, default
#   $BUILD/compare-results.csv), SERVER_SETTINGS (lines appended to this
#   server's settings.conf, printf %b escapes: SERVER_SETTINGS='log_requests=0\n'),
#   LOG_TO (null: this server's log goes to /dev/null, not to a file),
#   STATS (1: this server runs with a stats_port, scraped once a second), SCALING (1 adds "threads" to WORKLOADS),
#   THREAD_COUNTS ("1 2 4 6 8"), JOURNAL_KIB (journal_kib for this server with
#   sync_writes=1; unset: its default), PLOT (1: run bench/plot.py on RESULTS at the
#   end, when PYTHON, default /usr/bin/python3, has matplotlib; charts go to
#   PLOT_DIR, default docs/perf), FAIR_DEPTH (requests in flight per
#   connection in the fair workload, 8), TLS_GROUPS (the key exchange groups
#   kvbench offers in the TLS workloads, an OpenSSL list, P-256; the servers
#   keep their own lists), SCALE10M_KEYS (keys of the scale-10M
#   workload, 10000000), SCALE10M_DIR (the folder of its preloaded set files:
#   kept at the end, and used again without a preload when it holds the
#   files of an earlier preload of as many keys, so that one preload serves
#   runs of several server builds; unset: a folder of the work folder,
#   preloaded every run and removed with it), SCALE10M_PRELOAD_LIMIT (s, 900).
#
# Workloads: get-hit, mixed, put-only, scale (1k, 100k, 1M keys) against this
# server, memcached and Redis; durable (the put-only load against this server
# with sync_writes=1 and Redis with --appendfsync always and everysec);
# durable-1M (put-only on 1,000,000 keys) and durable-mixed (50:50 on 100,000
# preloaded keys, cache 1000), each against Redis always, the first followed
# by the start-up replay of the journal the killed server left, against
# reading the journal file once;
# threads (get-hit against this server, memcached and the echo server at each
# of THREAD_COUNTS server threads);
# oversub (get-hit with 4 server threads on one core: this server with
# thread_pool_size=4, memcached -t 4, Redis on that core);
# pool0 (get-hit against this server with thread_pool_size=0, one worker per
# CPU it may run on, beside memcached -t 4 and Redis on the same cores: rows
# pool0-1core on one core and pool0-4cores on the 4 server cores);
# log (get-hit, mixed and put-only against this server with its log written
# to a file, as in every other workload, target ours, and to /dev/null,
# target ours-devnull: rows log-get-hit, log-mixed, log-put-only);
# fair (this server on one core with more workers than that, every
# connection pipelining FAIR_DEPTH requests, get-hit, beside memcached with as
# many threads on that core unless PEERS=0: rows fair-4w6c with
# thread_pool_size=4 and 6 connections, so two workers hold two, and
# fair-50w64c with 50 and 64; the table adds the replies of the least- and
# most-served connection and the least one's share of the mean);
# tls-get-hit and tls-put-only (the get-hit and put-only loads over TLS, every
# connection's session set up before the clock starts, against this server's
# tls_port with tls_auth_clients=1, memcached -Z with ssl_verify_mode=2 and
# Redis --tls-port with --port 0 and --tls-auth-clients yes, each requiring a
# client certificate; beside them this server without TLS on the same load,
# target ours-plain, for the ratio of its TLS to its plain figure);
# tls-handshake (the same three servers, every connection in a loop of
# connect, a full handshake with the client certificate, no session resumed,
# one request of the get-hit mix and its reply, and close; ops/s are
# handshakes per second, latency runs from the connect to the reply; 10,000
# keys preloaded over sessions set up before). The TLS workloads use one CA,
# server certificate (localhost, 127.0.0.1) and client certificate, all ECDSA
# P-256, made with the openssl command once per run in the work folder.
# scale-10M (this server on 10,000,000 keys, about 5 GB of set files,
# preloaded once through the server with pipelined PUTs, progress on stderr;
# skipped with a note when the folder's file system lacks their room plus
# 2 GB): get-hit and mixed at 10M keys against the same load at 1k keys
# (rows get-hit-1k, get-hit-10M, mixed-1k, mixed-10M); the start-up on the
# 10M folder, from a cold page cache, against reading its set files once
# (cat, from a cold cache too: the set files' pages are dropped from the
# page cache, only theirs); the server's own memory (RssAnon) per key after
# the mixed-10M load, beyond what the same server holds after the mixed-1k
# load (the cache, full in both, and everything else that does not grow with
# the keys); durable-10M, put-only over the 10M keys with sync_writes=1,
# against Redis --appendfsync always holding the same 10M keys (preloaded
# pipelined with appendfsync no and no AOF rewrite, then switched to always).
#
# Servers run on 4 threads pinned to cores of their own, kvbench on the rest
# (with fewer than 8 cores the machine is split in two halves). In the threads
# workload a server with N threads runs on the first N cores and kvbench on
# the cores after the largest N, the same for every N (unpinned when the
# machine has fewer than the largest N + 2 cores). memcached and redis-server
# are installed with apt-get when missing. Every process started here is
# stopped by its PID, and the work folder is removed at the end.
set -euo pipefail
CALLER=$(pwd)
cd "$(dirname "$0")/.."
ROOT=$(pwd)
absolute() { case $1 in /*) echo "$1" ;; *) echo "$CALLER/$1" ;; esac; }

DURATION=${DURATION:-5}
RUNS=${RUNS:-3}
CONNS=${CONNS:-50}
WORKLOADS=${WORKLOADS:-"get-hit mixed put-only scale durable durable-1M durable-mixed"}
PEERS=${PEERS:-1}
PRELOAD_LIMIT=${PRELOAD_LIMIT:-120}
BUILD=${BUILD:-$ROOT/build-bench}
SERVER_THREADS=4
if [ -n "${RESULTS:-}" ]; then RESULTS=$(absolute "$RESULTS"); else RESULTS=$BUILD/compare-results.csv; fi
THREAD_COUNTS=${THREAD_COUNTS:-"1 2 4 6 8"}
PLOT=${PLOT:-0}
PLOT_DIR=$(absolute "${PLOT_DIR:-$ROOT/docs/perf}")
PYTHON=${PYTHON:-/usr/bin/python3}
FAIR_DEPTH=${FAIR_DEPTH:-8}
TLS_GROUPS=${TLS_GROUPS:-P-256}
SCALE10M_KEYS=${SCALE10M_KEYS:-10000000}
SCALE10M_PRELOAD_LIMIT=${SCALE10M_PRELOAD_LIMIT:-900}
[ -n "${SCALE10M_DIR:-}" ] && SCALE10M_DIR=$(absolute "$SCALE10M_DIR")
if [ "${SCALING:-0}" = 1 ] && ! grep -qw threads <<<"$WORKLOADS"; then WORKLOADS="$WORKLOADS threads"; fi
for w in $WORKLOADS; do
  case $w in
    get-hit | mixed | put-only | scale | durable | durable-1M | durable-mixed | threads | oversub | pool0 | log | fair) ;;
    scale-10M | tls-get-hit | tls-put-only | tls-handshake) ;;
    *) echo "compare: unknown workload '$w' (get-hit mixed put-only scale durable durable-1M durable-mixed threads oversub pool0 log fair scale-10M tls-get-hit tls-put-only tls-handshake)" >&2
      exit 2 ;;
  esac
done

jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6
cmake -S . -B "$BUILD" -DKV_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j "$jobs" --target kvstore-server kvstore-client kvstore-kvtool kvbench echo_server >/dev/null
KVBENCH=$BUILD/bench/kvbench
ECHO=$BUILD/bench/echo_server
SERVER=${SERVER_BIN:-$BUILD/server}

if [ "$PEERS" = 1 ] && ! { command -v memcached && command -v redis-server; } >/dev/null; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq memcached redis-server >/dev/null
fi

# Cores: servers on the first ones this process may use, kvbench on the others.
allowed=()
for range in $(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | tr ',' ' '); do
  lo=${range%-*}; hi=${range#*-}
  for ((c = lo; c <= hi; c++)); do allowed+=("$c"); done
done
cores=${#allowed[@]}
[ "$cores" -gt 0 ] || { cores=$(nproc); allowed=($(seq 0 $((cores - 1)))); }
join() { local IFS=,; echo "$*"; }
if [ "$cores" -ge 8 ]; then
  server_n=4
elif [ "$cores" -ge 2 ]; then
  server_n=$((cores / 2))
else
  server_n=0
fi
if [ "$server_n" -gt 0 ]; then
  SERVER_CORES=$(join "${allowed[@]:0:server_n}"); BENCH_CORES=$(join "${allowed[@]:server_n}")
  bench_n=$((cores - server_n))
else
  SERVER_CORES=""; BENCH_CORES=""; bench_n=1
fi
BENCH_THREADS=$bench_n
[ "$BENCH_THREADS" -gt 8 ] && BENCH_THREADS=8
# The threads workload: kvbench keeps the cores after the largest thread count
# for every count, so only the server's side changes from one count to the next.
max_threads=0
for n in $THREAD_COUNTS; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "compare: THREAD_COUNTS holds '$n', not a thread count" >&2; exit 2; }
  [ "$n" -gt "$max_threads" ] && max_threads=$n
done
if [ "$cores" -ge $((max_threads + 2)) ]; then
  SCALE_PINNED=1
  SCALE_BENCH_CORES=$(join "${allowed[@]:max_threads}")
  SCALE_BENCH_THREADS=$((cores - max_threads))
else
  SCALE_PINNED=0; SCALE_BENCH_CORES=""; SCALE_BENCH_THREADS=$cores
fi
[ "$SCALE_BENCH_THREADS" -gt 8 ] && SCALE_BENCH_THREADS=8
pin() { # pin CORES CMD...: run CMD on CORES when there are cores to pin to
  local c=$1; shift
  if [ -n "$c" ]; then taskset -c "$c" "$@"; else "$@"; fi
}
# For servers, run in a subshell "( exec_pinned CORES CMD... ) &": the exec
# makes $! the server's own PID, so stopping that PID stops the server.
exec_pinned() {
  local c=$1; shift
  if [ -n "$c" ]; then exec taskset -c "$c" "$@"; else exec "$@"; fi
}

WORK=$(mktemp -d /tmp/kvcompare.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# WAIT_TRIES: tries of 50 ms each (a server on 10M keys listens only once
# its set files have been read).
WAIT_TRIES=200
wait_port() { # wait_port PORT PID: until something accepts on PORT (WAIT_TRIES tries, 10 s)
  for _ in $(seq "$WAIT_TRIES"); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    kill -0 "$2" 2>/dev/null || break
    sleep 0.05
  done
  echo "compare: nothing listens on port $1" >&2
  return 1
}

SCRAPER=""
stop() { # stop PID (and the scraper of the server it started)
  if [ -n "$SCRAPER" ] && [ "$1" != "$SCRAPER" ]; then
    local scraper=$SCRAPER
    SCRAPER=""
    stop "$scraper"
  fi
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  local kept=()
  for p in "${PIDS[@]}"; do [ "$p" != "$1" ] && kept+=("$p"); done
  PIDS=("${kept[@]}")
}

# The load side and the server threads of the runs that follow; the threads
# workload changes them, everything else uses the defaults above.
RUN_SERVER_THREADS=$SERVER_THREADS
RUN_SERVER_CORES=$SERVER_CORES
RUN_BENCH_CORES=$BENCH_CORES
RUN_BENCH_THREADS=$BENCH_THREADS
RUN_NOTE=""
# thread_pool_size for this server when it differs from RUN_SERVER_THREADS
# (pool0: 0, while memcached runs RUN_SERVER_THREADS threads).
RUN_POOL=""
# Connections and requests in flight per connection when they differ from
# CONNS and 1 (the fair workload).
RUN_CONNS=""
RUN_PIPELINE=""
# 1: the targets listen with TLS only (ours-plain excepted) and kvbench speaks
# it; RUN_HANDSHAKE=1: kvbench measures handshakes (the tls-handshake workload).
RUN_TLS=""
RUN_HANDSHAKE=""

# One CA, a server certificate for localhost and 127.0.0.1 and a client
# certificate, all ECDSA P-256, into $CERTS; made when a TLS workload runs.
CERTS=$WORK/certs
make_certs() {
  local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes) log=$CERTS/openssl.log
  mkdir -p "$CERTS"
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$CERTS/server.ext"
  printf 'extendedKeyUsage=clientAuth\n' >"$CERTS/client.ext"
  if ! (
    openssl req -x509 "${ec[@]}" -keyout "$CERTS/ca.key" -out "$CERTS/ca.pem" -days 2 -subj /CN=kvcompare-ca || exit 1
    for side in server client; do
      name=kvbench
      [ $side = server ] && name=localhost
      openssl req "${ec[@]}" -keyout "$CERTS/$side.key" -out "$CERTS/$side.csr" -subj "/CN=$name" || exit 1
      openssl x509 -req -in "$CERTS/$side.csr" -CA "$CERTS/ca.pem" -CAkey "$CERTS/ca.key" -CAcreateserial \
        -days 2 -extfile "$CERTS/$side.ext" -out "$CERTS/$side.pem" || exit 1
    done
  ) >"$log" 2>&1; then
    cat "$log" >&2
    echo "compare: cannot make the TLS certificates with openssl" >&2
    exit 2
  fi
}
# The folder a target starts in when set (else a fresh one), kvbench's
# --preloaded, and more redis-server arguments (the scale-10M workload).
RUN_DIR=""
RUN_PRELOADED=0
REDIS_ARGS=()

# start_target NAME CACHE_SIZE: starts a fresh instance, sets PORT, PID, DIR.
# NAME: ours, ours-sync (sync_writes=1), ours-devnull (its log to /dev/null),
# ours-plain (as ours, never with TLS), memcached, redis (appendfsync no),
# redis-always, redis-everysec, echo. With RUN_TLS=1, PORT is the TLS port:
# ours gets a tls_port (with tls_auth_clients=1) beside its listening_port,
# memcached and Redis listen with TLS alone.
start_target() {
  DIR=${RUN_DIR:-$WORK/$1.$RANDOM}
  mkdir -p "$DIR"
  PORT=$("$KVBENCH" --free-port)
  local threads=$RUN_SERVER_THREADS cores=$RUN_SERVER_CORES tls=$RUN_TLS
  [ "$1" = ours-plain ] && tls=""
  case $1 in
    ours | ours-sync | ours-devnull | ours-plain)
      local listen=$PORT
      [ -n "$tls" ] && listen=$("$KVBENCH" --free-port)
      printf 'listening_port=%s\ncache_size=%s\nthread_pool_size=%s\n' "$listen" "$2" "${RUN_POOL:-$threads}" \
        >"$DIR/settings.conf"
      [ -n "$tls" ] && printf 'tls_port=%s\ntls_cert_file=%s\ntls_key_file=%s\ntls_ca_file=%s\ntls_auth_clients=1\n' \
        "$PORT" "$CERTS/server.pem" "$CERTS/server.key" "$CERTS/ca.pem" >>"$DIR/settings.conf"
      [ "$1" = ours-sync ] && printf 'sync_writes=1\n' >>"$DIR/settings.conf"
      printf '%b' "${SERVER_SETTINGS:-}" >>"$DIR/settings.conf"
      if [ "${STATS:-0}" = 1 ]; then
        STATS_PORT=$("$KVBENCH" --free-port)
        printf 'stats_port=%s\n' "$STATS_PORT" >>"$DIR/settings.conf"
      fi
      [ "$1" = ours-sync ] && [ -n "${JOURNAL_KIB:-}" ] && printf 'journal_kib=%s\n' "$JOURNAL_KIB" >>"$DIR/settings.conf"
      local log=$DIR/stdout.log
      [ "$1" = ours-devnull ] && log=/dev/null
      [ "${LOG_TO:-file}" = null ] && log=/dev/null
      (cd "$DIR" && exec_pinned "$cores" "$SERVER" >"$log" 2>"$DIR/stderr.log") &
      ;;
    memcached)
      user=()
      [ "$(id -u)" -eq 0 ] && user=(-u root)
      # ssl_verify_mode=2: a client without a certificate the CA signed is refused.
      local tls_args=()
      [ -n "$tls" ] && tls_args=(-Z -o "ssl_chain_cert=$CERTS/server.pem,ssl_key=$CERTS/server.key,ssl_ca_cert=$CERTS/ca.pem,ssl_verify_mode=2")
      (exec_pinned "$cores" memcached "${user[@]}" -l 127.0.0.1 -p "$PORT" -U 0 -t "$threads" \
        -m 4096 -c 4096 "${tls_args[@]}") >"$DIR/log" 2>&1 &
      ;;
    redis | redis-always | redis-everysec)
      local fsync=no listen=(--port "$PORT")
      [ "$1" = redis-always ] && fsync=always
      [ "$1" = redis-everysec ] && fsync=everysec
      [ -n "$tls" ] && listen=(--tls-port "$PORT" --port 0 --tls-cert-file "$CERTS/server.pem"
        --tls-key-file "$CERTS/server.key" --tls-ca-cert-file "$CERTS/ca.pem" --tls-auth-clients yes)
      (exec_pinned "$cores" redis-server --bind 127.0.0.1 "${listen[@]}" --dir "$DIR" --appendonly yes \
        --appendfsync "$fsync" --save '' --daemonize no "${REDIS_ARGS[@]}") >"$DIR/log" 2>&1 &
      ;;
    echo)
      (exec_pinned "$cores" "$ECHO" "$PORT" "$threads") >"$DIR/log" 2>&1 &
      ;;
  esac
  PID=$!
  PIDS+=("$PID")
  if ! wait_port "$PORT" "$PID"; then
    cat "$DIR/stderr.log" "$DIR/log" 2>/dev/null | tail -5 >&2
    [ -n "$tls" ] && [[ $1 == ours* ]] && echo "compare: the TLS workloads need a server built with TLS (tls_port)" >&2
    return 1
  fi
  if [ "${STATS:-0}" = 1 ] && [[ $1 == ours* ]]; then
    # What a Prometheus server with a 1 s scrape interval would ask.
    (while :; do
      (exec 3<>"/dev/tcp/127.0.0.1/$STATS_PORT" && printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3 && cat <&3 >/dev/null) 2>/dev/null
      sleep 1
    done) &
    SCRAPER=$!
    PIDS+=("$SCRAPER")
  fi
}

mkdir -p "$(dirname "$RESULTS")"
echo "workload,target,server_threads,bench_threads,connections,duration_s,runs,ops_per_s,p50_us,p99_us,p999_us,max_us,note" \
  >"$RESULTS"

declare -A OPS P50 P99 P999 NOTE SHARE CMIN CMAX
# run_load ROW TARGET KEYS PRELOAD MIX: the median of RUNS runs into OPS/P99
# and one line of RESULTS. A ROW threads-N is written as workload threads.
run_load() {
  local row=$1 target=$2 keys=$3 preload=$4 mix=$5 proto=kv
  case $target in
    memcached) proto=memcached ;;
    redis*) proto=redis ;;
    echo) proto=echo ;;
  esac
  local out=$WORK/$row.$target.out rc=0 k=$row.$target conns=${RUN_CONNS:-$CONNS}
  local bench_threads=$RUN_BENCH_THREADS tls=()
  [ "$bench_threads" -gt "$conns" ] && bench_threads=$conns
  if [ -n "$RUN_TLS" ] && [ "$target" != ours-plain ]; then
    tls=(--tls --tls-ca "$CERTS/ca.pem" --tls-cert "$CERTS/client.pem" --tls-key "$CERTS/client.key"
      --tls-server-name localhost --tls-groups "$TLS_GROUPS")
    [ -n "$RUN_HANDSHAKE" ] && tls+=(--handshake)
  fi
  pin "$RUN_BENCH_CORES" "$KVBENCH" -p "$PORT" -P "$proto" -t "$bench_threads" -c "$conns" -d "$DURATION" \
    -r "$RUNS" -k "$keys" -l "$preload" -L "$PRELOAD_LIMIT" -m "$mix" --pipeline "${RUN_PIPELINE:-1}" "${tls[@]}" \
    --preloaded "$RUN_PRELOADED" >"$out" 2>&1 || rc=$?
  local result max
  result=$(grep '^RESULT' "$out" || true)
  OPS[$k]=$(sed -n 's/.* ops_per_s=\([0-9]*\).*/\1/p' <<<"$result")
  P50[$k]=$(sed -n 's/.* p50_us=\([0-9.]*\).*/\1/p' <<<"$result")
  P99[$k]=$(sed -n 's/.* p99_us=\([0-9.]*\).*/\1/p' <<<"$result")
  P999[$k]=$(sed -n 's/.* p999_us=\([0-9.]*\).*/\1/p' <<<"$result")
  max=$(sed -n 's/.* max_us=\([0-9.]*\).*/\1/p' <<<"$result")
  SHARE[$k]=$(sed -n 's/.* least_share=\([0-9.]*\).*/\1/p' <<<"$result")
  CMIN[$k]=$(sed -n 's/.* conn_min=\([0-9]*\).*/\1/p' <<<"$result")
  CMAX[$k]=$(sed -n 's/.* conn_max=\([0-9]*\).*/\1/p' <<<"$result")
  [ -z "${OPS[$k]}" ] && OPS[$k]=0
  grep -q 'PRELOAD INCOMPLETE' "$out" && NOTE[$k]="partial-preload"
  [ "$rc" -ne 0 ] && NOTE[$k]="ERRORS" && cat "$out" >&2
  grep -E '^(preload|run)' "$out" | sed "s/^/  $row $target: /" >&2
  local wl=$row note=${NOTE[$k]:-}
  [[ $row == threads-* ]] && wl=threads
  [ -n "$RUN_NOTE" ] && note=${note:+$note;}$RUN_NOTE
  local server_threads=$RUN_SERVER_THREADS
  [[ $target == ours* ]] && [ -n "$RUN_POOL" ] && server_threads=$RUN_POOL
  printf '%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s\n' "$wl" "$target" "$server_threads" "$bench_threads" \
    "$conns" "$DURATION" "$RUNS" "${OPS[$k]}" "${P50[$k]}" "${P99[$k]}" "${P999[$k]}" "$max" "$note" >>"$RESULTS"
}

# workload ROW CACHE KEYS PRELOAD MIX [TARGET...]: every target on the same
# load; without targets, this server and (unless PEERS=0) memcached and Redis.
workload() {
  local row=$1 cache=$2 keys=$3 preload=$4 mix=$5 targets=(ours)
  [ "$PEERS" = 1 ] && targets+=(memcached redis)
  [ $# -gt 5 ] && targets=("${@:6}")
  for t in "${targets[@]}"; do
    echo "== $row: $t (keys $keys, preload $preload, mix $mix)" >&2
    start_target "$t" "$cache"
    run_load "$row" "$t" "$keys" "$preload" "$mix"
    if [ "$t" = ours ] && [ "$row" = scale-1M ]; then
      # VmRSS counts the set-file pages read through the server's views
      # (shared page cache); RssAnon is the server's own memory.
      RSS_1M=$(awk '/^VmRSS/ {r = $2 " " $3} /^RssAnon/ {a = $2 " " $3} /^RssFile/ {f = $2 " " $3}
        END {print r " (own, RssAnon: " a "; set-file pages, RssFile: " f ")"}' "/proc/$PID/status")
      stop "$PID"
      measure_startup "$DIR"
    elif [ "$t" = ours-sync ] && [ "$row" = durable-1M ]; then
      kill -9 "$PID" 2>/dev/null || true # a crash: the journal keeps what the set files may not
      stop "$PID"
      measure_replay "$DIR"
    else
      stop "$PID"
    fi
    rm -rf "$DIR"
  done
}

# Start-up with the set files of the last run against reading them once (or,
# given a second argument, reading that file of the folder once).
measure_startup() {
  local dir=$1 t0 t1
  t0=$(date +%s.%N)
  if [ -n "${2:-}" ]; then cat "$dir/$2" >/dev/null 2>&1 || true; else cat "$dir"/File*.txt >/dev/null; fi
  t1=$(date +%s.%N)
  READ_S=$(awk "BEGIN {print $t1 - $t0}")
  start_timed "$dir"
  stop "$PID"
}

# Starts this server in dir (its settings.conf as it is) and times it until
# its first reply: START_S; PID stays running. Gives up after TRIES probes
# (2000 unless given).
start_timed() {
  local dir=$1 t0 t1 tries=${2:-2000}
  t0=$(date +%s.%N)
  (cd "$dir" && exec_pinned "$SERVER_CORES" "$SERVER" >>"$dir/stdout.log" 2>>"$dir/stderr.log") &
  PID=$!
  PIDS+=("$PID")
  # Connections are queued from listen() on; the first reply comes once the
  # set files have been read, so wait for one.
  for _ in $(seq "$tries"); do
    (cd "$dir" && printf 'get startup-probe\n' | "$BUILD/client") | grep -q '\[240\]' && break
    kill -0 "$PID" 2>/dev/null || break
    sleep 0.005
  done
  t1=$(date +%s.%N)
  START_S=$(awk "BEGIN {print $t1 - $t0}")
}

# The files of dir written out and dropped from the page cache, as after a
# power cut (only these files: the rest of the machine keeps its cache).
drop_cached() {
  local f
  for f in "$1"/File*.txt "$1"/kv.journal; do
    [ -f "$f" ] || continue
    sync "$f"
    dd if="$f" iflag=nocache count=0 status=none
  done
}

# After a kill of ours-sync on dir: reading the journal once from the disk,
# the start-up that replays it, and a second start-up with the journal empty,
# each from a cold cache; the replay costs about the difference.
measure_replay() {
  local dir=$1 t0 t1
  PENDING=$("$BUILD/kvtool" stat "$dir" | sed -n 's/.* entries=\([0-9]*\) pending=\([0-9]*\)/\2 of \1/p')
  drop_cached "$dir"
  t0=$(date +%s.%N)
  [ -f "$dir/kv.journal" ] && cat "$dir/kv.journal" >/dev/null
  t1=$(date +%s.%N)
  JOURNAL_READ_S=$(awk "BEGIN {print $t1 - $t0}")
  drop_cached "$dir"
  measure_startup "$dir" kv.journal
  REPLAY_START_S=$START_S
  drop_cached "$dir"
  measure_startup "$dir" kv.journal
  EMPTY_START_S=$START_S
}

rss_anon() { awk '/^RssAnon/ {print $2}' "/proc/$1/status"; } # kB

# Drops the set files of dir from the page cache (drop_cached), and reports on
# stderr how much of them fincore still finds cached, when it can tell.
drop_set_files() {
  drop_cached "$1"
  if command -v fincore >/dev/null; then
    echo "  scale-10M: cached after the drop: $(fincore -nb -o RES "$1"/File*.txt | awk '{s += $1} END {print s + 0}') bytes" >&2
  fi
}

# The scale-10M workload; see the header. Sets S10_* for the summary.
scale10m_workload() {
  local keys=$SCALE10M_KEYS dir=${SCALE10M_DIR:-$WORK/scale-10M} marker need avail redis_need=0 t0 t1
  marker=$dir/.kvbench-preloaded
  S10_NOTE=""
  mkdir -p "$dir"
  # Room: the set files (512 bytes a key and a tenth more) unless they are
  # there already, Redis's append-only file in the work folder, 2 GB margin.
  need=$((keys * 563 + 2 * 1024 * 1024 * 1024))
  [ "$(cat "$marker" 2>/dev/null)" = "$keys" ] && need=$((2 * 1024 * 1024 * 1024))
  avail=$(df -P -B1 "$dir" | awk 'NR == 2 {print $4}')
  [ "$PEERS" = 1 ] && redis_need=$((keys * 200))
  if [ "$avail" -lt $((need + redis_need)) ]; then
    S10_NOTE="skipped: $dir has $((avail / 1048576)) MiB free, needs $(((need + redis_need) / 1048576)) MiB"
    echo "== scale-10M $S10_NOTE" >&2
    return 0
  fi
  local saved_conns=${RUN_CONNS:-}
  WAIT_TRIES=4000
  # At 1k keys, fresh folders; the server's own memory after the mixed load.
  echo "== scale-10M get-hit-1k: ours (keys 1000)" >&2
  start_target ours 20000
  run_load get-hit-1k ours 1000 1000 90:10:0
  stop "$PID"; rm -rf "$DIR"
  echo "== scale-10M mixed-1k: ours (keys 1000)" >&2
  start_target ours 1000
  S10_ANON_1K_START=$(rss_anon "$PID")
  run_load mixed-1k ours 1000 1000 50:50:0
  S10_ANON_1K=$(rss_anon "$PID")
  stop "$PID"; rm -rf "$DIR"

  RUN_DIR=$dir
  if [ "$(cat "$marker" 2>/dev/null)" != "$keys" ]; then
    rm -f "$dir"/File*.txt "$dir"/kv.journal "$marker"
    echo "== scale-10M: preloading $keys keys into $dir (pipelined)" >&2
    start_target ours 1000
    t0=$(date +%s.%N)
    local rc=0
    pin "$BENCH_CORES" "$KVBENCH" -p "$PORT" -t "$BENCH_THREADS" -c "$CONNS" -k "$keys" -l "$keys" \
      -L "$SCALE10M_PRELOAD_LIMIT" --pipeline 64 -d 1 -r 1 -m 100:0:0 >"$WORK/scale-10M.preload.out" || rc=$?
    t1=$(date +%s.%N)
    stop "$PID"
    grep -E '^(preload|PRELOAD|RESULT)' "$WORK/scale-10M.preload.out" | sed 's/^/  scale-10M: /' >&2
    if [ "$rc" -ne 0 ] || grep -q 'PRELOAD INCOMPLETE' "$WORK/scale-10M.preload.out"; then
      S10_NOTE="the preload failed or fell short (see above)"
      echo "== scale-10M: $S10_NOTE" >&2
      RUN_DIR=""
      return 0
    fi
    S10_PRELOAD_S=$(awk "BEGIN {print $t1 - $t0}")
    echo "$keys" >"$marker"
  else
    echo "== scale-10M: using the $keys keys preloaded in $dir before" >&2
  fi
  RUN_PRELOADED=$keys

  # Start-up against one read of the set files, both from a cold cache; then
  # mixed on that server.
  echo "== scale-10M mixed-10M: ours (keys $keys; start-up first)" >&2
  PORT=$("$KVBENCH" --free-port)
  printf 'listening_port=%s\ncache_size=1000\nthread_pool_size=%s\n' "$PORT" "$SERVER_THREADS" >"$dir/settings.conf"
  printf '%b' "${SERVER_SETTINGS:-}" >>"$dir/settings.conf"
  drop_set_files "$dir"
  t0=$(date +%s.%N)
  cat "$dir"/File*.txt >/dev/null
  t1=$(date +%s.%N)
  S10_READ_S=$(awk "BEGIN {print $t1 - $t0}")
  drop_set_files "$dir"
  start_timed "$dir" 40000
  S10_START_S=$START_S
  S10_ANON_START=$(rss_anon "$PID")
  run_load mixed-10M ours "$keys" 0 50:50:0
  S10_ANON=$(rss_anon "$PID")
  S10_STATUS=$(grep -E '^(VmRSS|VmHWM|RssAnon|RssFile)' "/proc/$PID/status" | tr -s ' \t' ' ' | paste -sd ';')
  stop "$PID"

  echo "== scale-10M get-hit-10M: ours (keys $keys)" >&2
  start_target ours 20000
  run_load get-hit-10M ours "$keys" 0 90:10:0
  stop "$PID"

  echo "== scale-10M durable-10M: ours-sync (keys $keys)" >&2
  start_target ours-sync 1000
  run_load durable-10M ours-sync "$keys" 0 0:100:0
  stop "$PID"
  RUN_DIR=""

  if [ "$PEERS" = 1 ]; then
    echo "== scale-10M durable-10M: redis-always (keys $keys, preloaded with appendfsync no)" >&2
    REDIS_ARGS=(--auto-aof-rewrite-percentage 0)
    start_target redis 0
    REDIS_ARGS=()
    local rc=0
    pin "$BENCH_CORES" "$KVBENCH" -P redis -p "$PORT" -t "$BENCH_THREADS" -c "$CONNS" -k "$keys" -l "$keys" \
      -L "$SCALE10M_PRELOAD_LIMIT" --pipeline 64 -d 1 -r 1 -m 100:0:0 >"$WORK/scale-10M.redis-preload.out" || rc=$?
    grep -E '^(preload|PRELOAD|RESULT)' "$WORK/scale-10M.redis-preload.out" | sed 's/^/  scale-10M redis: /' >&2
    if [ "$rc" -ne 0 ] || grep -q 'PRELOAD INCOMPLETE' "$WORK/scale-10M.redis-preload.out"; then
      NOTE[durable-10M.redis-always]="ERRORS"
      echo "== scale-10M: the Redis preload failed or fell short" >&2
    else
      redis-cli -p "$PORT" config set appendfsync always >/dev/null
      run_load durable-10M redis-always "$keys" 0 0:100:0
    fi
    stop "$PID"
    rm -rf "$DIR"
  fi
  RUN_PRELOADED=0
  RUN_CONNS=$saved_conns
  WAIT_TRIES=200
}

echo "== echo ceiling" >&2
start_target echo 0
run_load echo echo 10000 10000 90:10:0
stop "$PID"

# get-hit at each of THREAD_COUNTS server threads; kvbench keeps the same cores
# and threads throughout.
threads_workload() {
  local n targets=(ours)
  [ "$PEERS" = 1 ] && targets+=(memcached)
  targets+=(echo)
  RUN_BENCH_CORES=$SCALE_BENCH_CORES
  RUN_BENCH_THREADS=$SCALE_BENCH_THREADS
  [ "$SCALE_PINNED" = 1 ] || RUN_NOTE=unpinned
  for n in $THREAD_COUNTS; do
    RUN_SERVER_THREADS=$n
    RUN_SERVER_CORES=""
    [ "$SCALE_PINNED" = 1 ] && RUN_SERVER_CORES=$(join "${allowed[@]:0:n}")
    workload "threads-$n" 20000 10000 10000 90:10:0 "${targets[@]}"
  done
  RUN_SERVER_THREADS=$SERVER_THREADS
  RUN_SERVER_CORES=$SERVER_CORES
  RUN_BENCH_CORES=$BENCH_CORES
  RUN_BENCH_THREADS=$BENCH_THREADS
  RUN_NOTE=""
}

# Four server threads on one core (the first server core; unpinned on a
# machine too small to split): get-hit, this server against memcached and Redis.
oversub_workload() {
  RUN_SERVER_CORES=${allowed[0]}
  [ -n "$SERVER_CORES" ] || { RUN_SERVER_CORES=""; RUN_NOTE=unpinned; }
  RUN_NOTE=${RUN_NOTE:-"1 core"}
  workload oversub 20000 10000 10000 90:10:0
  RUN_SERVER_CORES=$SERVER_CORES
  RUN_NOTE=""
}

# thread_pool_size=0 on one core and on the server cores, beside memcached
# with 4 threads and Redis on the same cores.
pool0_workload() {
  RUN_POOL=0
  RUN_SERVER_CORES=${allowed[0]}
  [ -n "$SERVER_CORES" ] || { RUN_SERVER_CORES=""; RUN_NOTE=unpinned; }
  RUN_NOTE=${RUN_NOTE:-"1 core"}
  workload pool0-1core 20000 10000 10000 90:10:0
  RUN_SERVER_CORES=$SERVER_CORES
  RUN_NOTE="$server_n cores"
  [ -n "$SERVER_CORES" ] || RUN_NOTE=unpinned
  workload pool0-4cores 20000 10000 10000 90:10:0
  RUN_POOL=""
  RUN_NOTE=""
}

# This server alone on one core (unpinned on a machine too small to split),
# more workers than that core, every connection pipelining.
fair_workload() {
  RUN_SERVER_CORES=${allowed[0]}
  [ -n "$SERVER_CORES" ] || { RUN_SERVER_CORES=""; RUN_NOTE=unpinned; }
  RUN_NOTE=${RUN_NOTE:-"1 core"}
  RUN_PIPELINE=$FAIR_DEPTH
  for shape in 4:6 50:64; do
    RUN_SERVER_THREADS=${shape%:*}
    RUN_CONNS=${shape#*:}
    local targets=(ours)
    [ "$PEERS" = 1 ] && targets+=(memcached)
    workload "fair-${RUN_SERVER_THREADS}w${RUN_CONNS}c" 20000 10000 10000 90:10:0 "${targets[@]}"
  done
  RUN_SERVER_THREADS=$SERVER_THREADS
  RUN_SERVER_CORES=$SERVER_CORES
  RUN_CONNS=""
  RUN_PIPELINE=""
  RUN_NOTE=""
}

# The same loads with this server's log to a file and to /dev/null.
log_workload() {
  workload log-get-hit 20000 10000 10000 90:10:0 ours ours-devnull
  workload log-mixed 1000 100000 100000 50:50:0 ours ours-devnull
  workload log-put-only 1000 100000 0 0:100:0 ours ours-devnull
}

# get-hit and put-only over TLS, beside this server without TLS on the same
# load (ours-plain); full handshakes per second, each with one request.
tls_workload() {
  local peers=()
  [ "$PEERS" = 1 ] && peers=(memcached redis)
  RUN_TLS=1
  case $1 in
    tls-get-hit) workload tls-get-hit 20000 10000 10000 90:10:0 ours-plain ours "${peers[@]}" ;;
    tls-put-only) workload tls-put-only 1000 100000 0 0:100:0 ours-plain ours "${peers[@]}" ;;
    tls-handshake)
      RUN_HANDSHAKE=1
      workload tls-handshake 20000 10000 10000 90:10:0 ours "${peers[@]}"
      ;;
  esac
  RUN_TLS=""
  RUN_HANDSHAKE=""
}

if grep -qwE 'tls-get-hit|tls-put-only|tls-handshake' <<<"$WORKLOADS"; then
  command -v openssl >/dev/null || { echo "compare: the TLS workloads need the openssl command" >&2; exit 2; }
  make_certs
fi

if [ "$PLOT" = 1 ] && ! "$PYTHON" -c 'import matplotlib' 2>/dev/null; then
  if [ "$PYTHON" = /usr/bin/python3 ]; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq python3-matplotlib >/dev/null
  fi
  "$PYTHON" -c 'import matplotlib' 2>/dev/null || { echo "compare: PLOT=1 needs matplotlib for $PYTHON" >&2; exit 2; }
fi

for w in $WORKLOADS; do
  case $w in
    get-hit) workload get-hit 20000 10000 10000 90:10:0 ;;
    mixed) workload mixed 1000 100000 100000 50:50:0 ;;
    put-only) workload put-only 1000 100000 0 0:100:0 ;;
    scale)
      workload scale-1k 100 1000 1000 50:50:0
      workload scale-100k 100 100000 100000 50:50:0
      workload scale-1M 100 1000000 1000000 50:50:0
      ;;
    durable)
      if [ "$PEERS" = 1 ]; then
        workload durable 1000 100000 0 0:100:0 ours-sync redis-always redis-everysec
      else
        workload durable 1000 100000 0 0:100:0 ours-sync
      fi
      ;;
    durable-1M | durable-mixed)
      peers=()
      [ "$PEERS" = 1 ] && peers=(redis-always)
      if [ "$w" = durable-1M ]; then
        workload durable-1M 1000 1000000 0 0:100:0 ours-sync "${peers[@]}"
      else
        workload durable-mixed 1000 100000 100000 50:50:0 ours-sync "${peers[@]}"
      fi
      ;;
    threads) threads_workload ;;
    oversub) oversub_workload ;;
    pool0) pool0_workload ;;
    log) log_workload ;;
    fair) fair_workload ;;
    tls-get-hit | tls-put-only | tls-handshake) tls_workload "$w" ;;
    scale-10M) scale10m_workload ;;
  esac
done

ceiling=${OPS[echo.echo]}
ratio() { # ratio A B: A / B with two decimals, or - when B is 0
  if [ -z "$2" ] || [ "$2" = 0 ]; then echo -; else awk "BEGIN {printf \"%.2f\", $1 / $2}"; fi
}
echo
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //');" \
  "servers on cores ${SERVER_CORES:-all}, kvbench ($BENCH_THREADS threads) on ${BENCH_CORES:-all};" \
  "$CONNS connections, median of $RUNS runs of ${DURATION}s"
printf '%-11s %-10s %10s %8s %8s %9s %8s %8s %8s %s\n' workload target ops/s p50_us p99_us p999_us x_echo x_memc \
  x_redis note
printf '%-11s %-10s %10s %8s %8s %9s %8s %8s %8s\n' echo echo "$ceiling" "${P50[echo.echo]}" "${P99[echo.echo]}" \
  "${P999[echo.echo]}" 1.00 - -
for w in get-hit mixed put-only scale-1k scale-100k scale-1M; do
  for t in ours memcached redis; do
    [ -n "${OPS[$w.$t]:-}" ] || continue
    printf '%-11s %-10s %10s %8s %8s %9s %8s %8s %8s %s\n' "$w" "$t" "${OPS[$w.$t]}" "${P50[$w.$t]}" "${P99[$w.$t]}" \
      "${P999[$w.$t]}" \
      "$(ratio "${OPS[$w.$t]}" "$ceiling")" "$(ratio "${OPS[$w.$t]}" "${OPS[$w.memcached]:-}")" \
      "$(ratio "${OPS[$w.$t]}" "${OPS[$w.redis]:-}")" "${NOTE[$w.$t]:-}"
  done
done
if [ -n "${OPS[scale-1M.ours]:-}" ]; then
  echo "scale: ours at 1M keys / at 1k keys = $(ratio "${OPS[scale-1M.ours]}" "${OPS[scale-1k.ours]}")," \
    "at 100k / at 1k = $(ratio "${OPS[scale-100k.ours]}" "${OPS[scale-1k.ours]}")"
  echo "ours at 1M keys: resident memory $RSS_1M; start-up $(printf '%.2f' "$START_S") s," \
    "reading the set files $(printf '%.2f' "$READ_S") s (ratio $(ratio "$START_S" "$READ_S"))"
fi
if [ -n "${OPS[durable.ours-sync]:-}${OPS[durable-1M.ours-sync]:-}${OPS[durable-mixed.ours-sync]:-}" ]; then
  echo
  echo "durable: a reply only once its write is on disk (ours: sync_writes=1${JOURNAL_KIB:+, journal_kib=$JOURNAL_KIB};" \
    "Redis: appendfsync always, everysec); durable and durable-1M put-only, durable-mixed 50:50"
  printf '%-13s %-14s %10s %10s %10s %8s %8s %8s %s\n' workload target ops/s p99_us p999_us x_echo x_always x_evsec note
  for w in durable durable-1M durable-mixed; do
    for t in ours-sync redis-always redis-everysec; do
      [ -n "${OPS[$w.$t]:-}" ] || continue
      printf '%-13s %-14s %10s %10s %10s %8s %8s %8s %s\n' "$w" "$t" "${OPS[$w.$t]}" "${P99[$w.$t]}" "${P999[$w.$t]}" \
        "$(ratio "${OPS[$w.$t]}" "$ceiling")" "$(ratio "${OPS[$w.$t]}" "${OPS[$w.redis-always]:-}")" \
        "$(ratio "${OPS[$w.$t]}" "${OPS[$w.redis-everysec]:-}")" "${NOTE[$w.$t]:-}"
    done
    if [ -n "${OPS[$w.redis-always]:-}" ] && [ -n "${OPS[$w.ours-sync]:-}" ]; then
      echo "$w: ours-sync / redis-always = $(ratio "${OPS[$w.ours-sync]}" "${OPS[$w.redis-always]}") ops/s," \
        "p99 ${P99[$w.ours-sync]} µs against ${P99[$w.redis-always]} µs"
    fi
  done
  if [ -n "${OPS[durable.ours-sync]:-}" ] && [ -n "${OPS[put-only.ours]:-}" ]; then
    echo "durable: ours-sync / ours put-only (sync_writes=0) = $(ratio "${OPS[durable.ours-sync]}" "${OPS[put-only.ours]}")"
  fi
  if [ -n "${REPLAY_START_S:-}" ]; then
    echo "durable-1M: after a kill, from a cold cache: start-up replaying ${PENDING:-?} journal entries" \
      "$(printf '%.2f' "$REPLAY_START_S") s, start-up with the journal empty $(printf '%.2f' "$EMPTY_START_S") s," \
      "reading the journal once $(printf '%.2f' "$JOURNAL_READ_S") s"
  fi
fi
if grep -qw threads <<<"$WORKLOADS"; then
  echo
  pinning="servers on the first N cores, kvbench ($SCALE_BENCH_THREADS threads) on ${SCALE_BENCH_CORES}"
  [ "$SCALE_PINNED" = 1 ] || pinning="unpinned, kvbench $SCALE_BENCH_THREADS threads"
  echo "threads: get-hit ops/s at N server threads; $pinning"
  printf '%-14s' target
  for n in $THREAD_COUNTS; do printf ' %10s' "$n"; done
  echo
  for t in ours memcached echo; do
    [ -n "${OPS[threads-${THREAD_COUNTS%% *}.$t]:-}" ] || continue
    printf '%-14s' "$t"
    for n in $THREAD_COUNTS; do printf ' %10s' "${OPS[threads-$n.$t]:-}"; done
    echo
  done
  for t in memcached echo; do
    [ -n "${OPS[threads-${THREAD_COUNTS%% *}.$t]:-}" ] || continue
    printf '%-14s' "ours/$t"
    for n in $THREAD_COUNTS; do printf ' %10s' "$(ratio "${OPS[threads-$n.ours]}" "${OPS[threads-$n.$t]}")"; done
    echo
  done
fi
if grep -qwE 'oversub|pool0|log' <<<"$WORKLOADS"; then
  echo
  echo "oversub: 4 server threads on one core; pool0: this server with thread_pool_size=0 (memcached 4 threads);" \
    "log: this server's log to a file (ours) and to /dev/null (ours-devnull)"
  printf '%-13s %-13s %10s %10s %10s %10s %8s %s\n' workload target ops/s p50_us p99_us p999_us x_memc note
  for w in oversub pool0-1core pool0-4cores log-get-hit log-mixed log-put-only; do
    for t in ours ours-devnull memcached redis; do
      [ -n "${OPS[$w.$t]:-}" ] || continue
      printf '%-13s %-13s %10s %10s %10s %10s %8s %s\n' "$w" "$t" "${OPS[$w.$t]}" "${P50[$w.$t]}" "${P99[$w.$t]}" \
        "${P999[$w.$t]}" \
        "$(ratio "${OPS[$w.$t]}" "${OPS[$w.memcached]:-}")" "${NOTE[$w.$t]:-}"
    done
  done
fi
if grep -qw fair <<<"$WORKLOADS"; then
  echo
  echo "fair: one core, every connection with $FAIR_DEPTH requests in flight (memcached with as many threads);" \
    "replies per connection in a run (least, most) and the least one's share of the mean"
  printf '%-12s %-10s %10s %10s %10s %10s %10s %10s %6s %8s %s\n' workload target ops/s p50_us p99_us p999_us least \
    most share x_memc note
  for w in fair-4w6c fair-50w64c; do
    for t in ours memcached; do
      k=$w.$t
      [ -n "${OPS[$k]:-}" ] || continue
      printf '%-12s %-10s %10s %10s %10s %10s %10s %10s %6s %8s %s\n' "$w" "$t" "${OPS[$k]}" "${P50[$k]}" "${P99[$k]}" \
        "${P999[$k]}" "${CMIN[$k]}" "${CMAX[$k]}" "${SHARE[$k]}" "$(ratio "${OPS[$k]}" "${OPS[$w.memcached]:-}")" \
        "${NOTE[$k]:-}"
    done
  done
fi
if grep -qwE 'tls-get-hit|tls-put-only|tls-handshake' <<<"$WORKLOADS"; then
  echo
  echo "tls: over TLS, a client certificate required (certificates ECDSA P-256, kvbench offers $TLS_GROUPS)," \
    "sessions set up before timing; tls-handshake: full handshakes/s, each with one request"
  echo "ours-plain: this server without TLS on the same load; x_plain: against ours-plain, x_memc and x_redis:" \
    "against their TLS rows"
  printf '%-13s %-10s %10s %10s %10s %8s %8s %8s %s\n' workload target ops/s p50_us p99_us x_plain x_memc x_redis note
  for w in tls-get-hit tls-put-only tls-handshake; do
    for t in ours-plain ours memcached redis; do
      k=$w.$t
      [ -n "${OPS[$k]:-}" ] || continue
      x_plain=- x_memc=- x_redis=-
      if [ "$t" != ours-plain ]; then
        [ "$t" = ours ] && x_plain=$(ratio "${OPS[$k]}" "${OPS[$w.ours-plain]:-}")
        x_memc=$(ratio "${OPS[$k]}" "${OPS[$w.memcached]:-}")
        x_redis=$(ratio "${OPS[$k]}" "${OPS[$w.redis]:-}")
      fi
      printf '%-13s %-10s %10s %10s %10s %8s %8s %8s %s\n' "$w" "$t" "${OPS[$k]}" "${P50[$k]}" "${P99[$k]}" \
        "$x_plain" "$x_memc" "$x_redis" "${NOTE[$k]:-}"
    done
  done
  # This server over TLS against its own plain figure and the peers' TLS, with
  # the levels it aims at.
  tls_ratios() { # tls_ratios LABEL GOAL OTHER: ours over TLS / OTHER for every TLS workload that has both
    local parts="" w
    for w in tls-get-hit tls-put-only tls-handshake; do
      [ -n "${OPS[$w.ours]:-}" ] && [ -n "${OPS[$w.$3]:-}" ] || continue
      parts+="${parts:+, }${w#tls-} $(ratio "${OPS[$w.ours]}" "${OPS[$w.$3]}")"
    done
    [ -z "$parts" ] || echo "tls: ours over TLS / $1: $parts (goal $2 or more)"
  }
  tls_ratios "ours plain" 0.7 ours-plain
  tls_ratios "memcached -Z" 1.0 memcached
  tls_ratios "Redis TLS" 2 redis
fi
if grep -qw scale-10M <<<"$WORKLOADS"; then
  echo
  echo "scale-10M: this server at $SCALE10M_KEYS keys against 1000 keys (get-hit: cache 20000, 90:10;" \
    "mixed: cache 1000, 50:50); durable-10M put-only with sync_writes=1 against Redis appendfsync always"
  if [ -n "${S10_NOTE:-}" ]; then
    echo "scale-10M: $S10_NOTE"
  else
    printf '%-13s %-14s %10s %10s %s\n' row target ops/s p99_us note
    for w in get-hit-1k get-hit-10M mixed-1k mixed-10M durable-10M; do
      for t in ours ours-sync redis-always; do
        [ -n "${OPS[$w.$t]:-}" ] || continue
        printf '%-13s %-14s %10s %10s %s\n' "$w" "$t" "${OPS[$w.$t]}" "${P99[$w.$t]}" "${NOTE[$w.$t]:-}"
      done
    done
    echo "scale-10M: get-hit 10M / 1k = $(ratio "${OPS[get-hit-10M.ours]}" "${OPS[get-hit-1k.ours]}")," \
      "mixed 10M / 1k = $(ratio "${OPS[mixed-10M.ours]}" "${OPS[mixed-1k.ours]}") (target >= 0.90 each)"
    [ -n "${S10_PRELOAD_S:-}" ] && echo "scale-10M: preload $(printf '%.1f' "$S10_PRELOAD_S") s (pipelined PUTs)"
    echo "scale-10M: start-up $(printf '%.2f' "$S10_START_S") s, reading the set files once" \
      "$(printf '%.2f' "$S10_READ_S") s, both from a cold cache (ratio $(ratio "$S10_START_S" "$S10_READ_S"), target <= 1.5)"
    echo "scale-10M: RssAnon $S10_ANON kB after mixed-10M ($S10_ANON_START kB at start-up), $S10_ANON_1K kB after" \
      "mixed-1k ($S10_ANON_1K_START kB at its start: the cache filled and the load add $((S10_ANON_1K - S10_ANON_1K_START)) kB);" \
      "per key beyond the 1k server: $(awk "BEGIN {printf \"%.1f\", ($S10_ANON - $S10_ANON_1K) * 1024 / ($SCALE10M_KEYS - 1000)}") B" \
      "(target <= 24); at start-up: $(awk "BEGIN {printf \"%.1f\", ($S10_ANON_START - $S10_ANON_1K_START) * 1024 / ($SCALE10M_KEYS - 1000)}") B"
    echo "scale-10M: after mixed-10M: $S10_STATUS"
    [ -n "${OPS[durable-10M.redis-always]:-}" ] &&
      echo "scale-10M: durable-10M ours-sync / redis-always = $(ratio "${OPS[durable-10M.ours-sync]}" "${OPS[durable-10M.redis-always]}")"
  fi
fi
echo "results: $RESULTS"
failed=0
for n in "${NOTE[@]}"; do [ "$n" = ERRORS ] && failed=1; done
if [ "$failed" = 1 ]; then
  echo "!!! some runs reported errors (see above): their figures are not valid" >&2
  [ "$PLOT" = 1 ] && echo "compare: no charts drawn from runs with errors" >&2
  exit 1
fi
if [ "$PLOT" = 1 ]; then
  "$PYTHON" "$ROOT/bench/plot.py" "$RESULTS" "$PLOT_DIR"
fi
