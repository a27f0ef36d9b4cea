#!/usr/bin/env python3
"""A real Prometheus server scrapes the kvstore server's stats_port; a query
through Prometheus's HTTP API must return the request counts made here.

usage: prometheus_check.py SERVER_BINARY [PROMETHEUS_BINARY]
Everything listens on 127.0.0.1; both processes are stopped by their PID.
Exit status 0 when the counts match within 60 s, 1 otherwise."""
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

PUTS, GETS, MISSES = 7, 5, 3


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def record(op, key, value=b""):
    return struct.pack("B256s256s", op, key, value)


def exchange(sock, op, key, value=b""):
    sock.sendall(record(op, key, value))
    reply = b""
    while len(reply) < 513:
        chunk = sock.recv(513 - len(reply))
        if not chunk:
            raise OSError("connection closed")
        reply += chunk
    return reply[0]


def query(api_port, expr):
    url = f"http://127.0.0.1:{api_port}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
    with urllib.request.urlopen(url, timeout=5) as r:
        result = json.load(r)["data"]["result"]
    return float(result[0]["value"][1]) if result else None


def main():
    server_bin = os.path.abspath(sys.argv[1])
    prometheus_bin = sys.argv[2] if len(sys.argv) > 2 else "prometheus"
    work = tempfile.mkdtemp(prefix="kvprom.")
    procs = []
    try:
        port, stats, api = free_port(), free_port(), free_port()
        with open(os.path.join(work, "settings.conf"), "w") as f:
            f.write(f"listening_port={port}\ncache_size=16\nthread_pool_size=2\nbind_loopback=1\n"
                    f"log_requests=0\nstats_port={stats}\n")
        with open(os.path.join(work, "server.log"), "w") as log:
            server = subprocess.Popen([server_bin], cwd=work, stdout=log, stderr=subprocess.STDOUT)
        procs.append(server)
        if not wait_port(port, server) or not wait_port(stats, server):
            print("prometheus_check: the server did not start", file=sys.stderr)
            return 1
        with socket.create_connection(("127.0.0.1", port), 5) as s:
            for i in range(PUTS):
                assert exchange(s, 3, b"key%d" % i, b"value%d" % i) == 200
            for i in range(GETS):
                assert exchange(s, 1, b"key%d" % i) == 200
            for i in range(MISSES):
                assert exchange(s, 1, b"absent%d" % i) == 240

        config = os.path.join(work, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: kvstore\n"
                    f"    static_configs:\n      - targets: ['127.0.0.1:{stats}']\n")
        with open(os.path.join(work, "prometheus.log"), "w") as log:
            prom = subprocess.Popen([prometheus_bin, f"--config.file={config}",
                                     f"--storage.tsdb.path={os.path.join(work, 'data')}",
                                     f"--web.listen-address=127.0.0.1:{api}"],
                                    cwd=work, stdout=log, stderr=subprocess.STDOUT)
        procs.append(prom)
        if not wait_port(api, prom, 30):
            print("prometheus_check: prometheus did not start", file=sys.stderr)
            print(open(os.path.join(work, "prometheus.log")).read(), file=sys.stderr)
            return 1
        want = {
            'kvstore_requests_total{job="kvstore",op="put",status="200"}': PUTS,
            'kvstore_requests_total{job="kvstore",op="get",status="200"}': GETS,
            'kvstore_requests_total{job="kvstore",op="get",status="240"}': MISSES,
            'sum(kvstore_requests_total{job="kvstore"})': PUTS + GETS + MISSES,
            'kvstore_cache_misses_total{job="kvstore"}': MISSES,
            'up{job="kvstore"}': 1,
        }
        got = {}
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                got = {expr: query(api, expr) for expr in want}
            except OSError:
                got = {}
            if got == want:
                for expr, value in got.items():
                    print(f"prometheus_check: {expr} = {value:g}")
                return 0
            time.sleep(0.5)
        print(f"prometheus_check: wanted {want}, Prometheus answered {got}", file=sys.stderr)
        return 1
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
