#!/usr/bin/python3
"""SVG charts from the CSV results of bench/compare.sh.

usage: /usr/bin/python3 bench/plot.py RESULTS.csv [OUT_DIR]    (OUT_DIR: docs/perf)

Draws each chart the results hold rows for, and says which it wrote:
  throughput.svg       ops/s per workload and system (the 4-thread runs)
  threads-get-hit.svg  get-hit ops/s against server threads for this server,
                       memcached and the echo server (the wire ceiling)
  latency.svg          p50, p99 and p99.9 per workload, one panel per
                       workload, one group of bars per system
  shared-cores.svg     ops/s and p50/p99 for four server threads on one core
                       (oversub) and thread_pool_size=0 on one and four cores
                       (pool0-1core, pool0-4cores)
  log.svg              ops/s and p50/p99 with this server's log to a file
                       and to /dev/null (log-get-hit, log-mixed, log-put-only)
  tls.svg              over TLS: ops/s and p50/p99 per system, one panel per
                       workload on a scale of its own (tls-get-hit and
                       tls-put-only beside this server without TLS, and
                       tls-handshake, full handshakes per second)
The rows of the last three are left out of throughput.svg and latency.svg.
Rows noted ERRORS are left out. Exit status 0 when a chart was written, 1 when
the results hold nothing to draw, 2 on a usage or input error.

Needs matplotlib (Debian: python3-matplotlib). Only the benchmark scripts use
this; the build and the tests do not.
"""
import csv
import os
import sys

COLUMNS = ("workload", "target", "server_threads", "bench_threads", "connections",
           "duration_s", "runs", "ops_per_s", "p50_us", "p99_us", "p999_us", "max_us", "note")

# Display order, then names and colours; a target or workload not listed here
# still gets drawn, after the known ones.
WORKLOADS = ("echo", "get-hit", "mixed", "put-only", "scale-1k", "scale-100k", "scale-1M", "durable", "durable-1M",
             "durable-mixed")
TARGETS = {
    "ours": ("this server", "#1f77b4"),
    "ours-sync": ("this server, sync_writes=1", "#17becf"),
    "ours-devnull": ("this server, log to /dev/null", "#aec7e8"),
    "ours-plain": ("this server, no TLS", "#9edae5"),
    "memcached": ("memcached", "#ff7f0e"),
    "redis": ("Redis AOF, no fsync", "#d62728"),
    "redis-everysec": ("Redis AOF, fsync everysec", "#e377c2"),
    "redis-always": ("Redis AOF, fsync always", "#9467bd"),
    "echo": ("echo server (ceiling)", "#7f7f7f"),
}
# Workloads with charts of their own.
GROUPS = (
    ("shared-cores.svg", ("oversub", "pool0-1core", "pool0-4cores"),
     "Servers on few cores: 4 threads on one core (oversub), thread_pool_size=0 (pool0)"),
    ("log.svg", ("log-get-hit", "log-mixed", "log-put-only"), "This server's log to a file and to /dev/null"),
)
TLS_WORKLOADS = ("tls-get-hit", "tls-put-only", "tls-handshake")
# In the TLS chart every target but ours-plain speaks TLS.
TLS_LABELS = {"ours": "this server, TLS", "memcached": "memcached -Z", "redis": "Redis TLS"}
GROUPED = {w for _, names, _ in GROUPS for w in names} | set(TLS_WORKLOADS)
PERCENTILES = (("p50_us", "p50", "#a6cee3"), ("p99_us", "p99", "#1f78b4"), ("p999_us", "p99.9", "#08306b"))


def number(text):
    """The float in TEXT, or None when it is empty or not a number."""
    try:
        return float(text)
    except (TypeError, ValueError):
        return None


def read_results(path):
    """The usable rows of PATH as dicts with numbers parsed; exits 2 when the
    file cannot be read or lacks a column."""
    try:
        with open(path, newline="") as f:
            reader = csv.DictReader(f)
            missing = [c for c in COLUMNS if c not in (reader.fieldnames or ())]
            if missing:
                print(f"plot: {path} lacks the column(s) {', '.join(missing)}", file=sys.stderr)
                sys.exit(2)
            rows = list(reader)
    except OSError as e:
        print(f"plot: cannot read {path}: {e.strerror}", file=sys.stderr)
        sys.exit(2)
    kept = []
    for row in rows:
        if "ERRORS" in (row["note"] or ""):
            print(f"plot: leaving out {row['workload']} {row['target']} (the run reported errors)",
                  file=sys.stderr)
            continue
        for c in ("server_threads", "bench_threads", "connections", "duration_s", "runs",
                  "ops_per_s", "p50_us", "p99_us", "p999_us", "max_us"):
            row[c] = number(row[c])
        if row["ops_per_s"] is None or row["ops_per_s"] <= 0:
            continue
        kept.append(row)
    return kept


def ordered(names, known):
    """NAMES in the order of KNOWN, unknown ones after them in first-seen order."""
    seen = list(dict.fromkeys(names))
    return [n for n in known if n in seen] + [n for n in seen if n not in known]


def label(target):
    return TARGETS.get(target, (target, None))[0]


def colour(target):
    return TARGETS.get(target, (None, "#bcbd22"))[1]


def kilo(value, _pos=None):
    return f"{value / 1000:.0f}k"


def run_line(rows):
    """One line naming the load behind ROWS, for the foot of a chart."""
    r = rows[0]
    parts = []
    threads = {row["server_threads"] for row in rows}
    if len(threads) == 1 and r["server_threads"]:
        parts.append(f"servers on {r['server_threads']:.0f} threads")
    if r["connections"]:
        parts.append(f"{r['connections']:.0f} connections")
    if r["bench_threads"]:
        parts.append(f"kvbench {r['bench_threads']:.0f} threads")
    if r["runs"] and r["duration_s"]:
        parts.append(f"median of {r['runs']:.0f} runs of {r['duration_s']:g} s")
    noted = {}
    for row in rows:
        for note in filter(None, (row["note"] or "").split(";")):
            where = f"{row['workload']} {label(row['target'])}"
            if row["workload"] == "threads":
                where += f" at {row['server_threads']:.0f} threads"
            noted.setdefault(note, []).append(where)
    for note, where in noted.items():
        parts.append(f"{note} (every run)" if len(where) == len(rows) else f"{note}: {', '.join(where)}")
    return "; ".join(parts)


def by_workload(rows):
    """{workload: {target: row}} for every workload but threads, the last row
    winning when one appears twice."""
    table = {}
    for r in rows:
        if r["workload"] != "threads" and r["workload"] not in GROUPED:
            table.setdefault(r["workload"], {})[r["target"]] = r
    return table


def save(fig, out_dir, name, written):
    path = os.path.join(out_dir, name)
    # No date and a fixed id salt, so the same results give the same file.
    fig.savefig(path, format="svg", metadata={"Date": None}, bbox_inches="tight")
    written.append(path)


def plot_throughput(plt, rows, out_dir, written):
    table = by_workload(rows)
    if not table:
        return
    workloads = ordered(table, WORKLOADS)
    targets = ordered([t for w in workloads for t in table[w]], TARGETS)
    fig, ax = plt.subplots(figsize=(11, 4.8))
    width = 0.8 / max(len(table[w]) for w in workloads)
    drawn = set()
    for i, w in enumerate(workloads):
        present = [t for t in targets if t in table[w]]
        for j, t in enumerate(present):
            x = i + (j - (len(present) - 1) / 2) * width
            ax.bar(x, table[w][t]["ops_per_s"], width * 0.95, color=colour(t),
                   label=label(t) if t not in drawn else None)
            drawn.add(t)
    ax.set_xticks(range(len(workloads)), workloads)
    ax.yaxis.set_major_formatter(kilo)
    ax.set_ylabel("requests per second")
    ax.set_title("Throughput per workload")
    ax.grid(axis="y", alpha=0.3)
    ax.set_axisbelow(True)
    ax.legend(fontsize="small", loc="upper left", bbox_to_anchor=(1.01, 1))
    fig.text(0.01, -0.02, run_line([r for r in rows if r["workload"] != "threads" and r["workload"] not in GROUPED]),
             fontsize="small")
    save(fig, out_dir, "throughput.svg", written)
    plt.close(fig)


def plot_threads(plt, rows, out_dir, written):
    runs = [r for r in rows if r["workload"] == "threads" and r["server_threads"]]
    if not runs:
        return
    fig, ax = plt.subplots(figsize=(7, 4.5))
    counts = sorted({int(r["server_threads"]) for r in runs})
    for t in ordered([r["target"] for r in runs], TARGETS):
        points = sorted((int(r["server_threads"]), r["ops_per_s"]) for r in runs if r["target"] == t)
        ax.plot([p[0] for p in points], [p[1] for p in points], marker="o", color=colour(t), label=label(t),
                linestyle="--" if t == "echo" else "-")
    ax.set_xticks(counts)
    ax.set_xlabel("server worker threads")
    ax.yaxis.set_major_formatter(kilo)
    ax.set_ylim(bottom=0)
    ax.set_ylabel("requests per second")
    ax.set_title("get-hit throughput against server threads")
    ax.grid(alpha=0.3)
    ax.legend(fontsize="small")
    fig.text(0.01, -0.03, run_line(runs), fontsize="small")
    save(fig, out_dir, "threads-get-hit.svg", written)
    plt.close(fig)


def plot_latency(plt, rows, out_dir, written):
    from matplotlib import ticker
    table = by_workload(rows)
    workloads = [w for w in ordered(table, WORKLOADS)
                 if any(table[w][t][p] for t in table[w] for p, _, _ in PERCENTILES)]
    if not workloads:
        return
    cols = min(4, len(workloads))
    lines = (len(workloads) + cols - 1) // cols
    fig, axes = plt.subplots(lines, cols, figsize=(3.4 * cols, 3.6 * lines), sharey=True, squeeze=False)
    width = 0.8 / len(PERCENTILES)
    values = [table[w][t][p] for w in workloads for t in table[w] for p, _, _ in PERCENTILES]
    values = [v for v in values if v and v > 0]
    widest = max(len(table[w]) for w in workloads)
    for k, w in enumerate(workloads):
        ax = axes[k // cols][k % cols]
        present = ordered(table[w], TARGETS)
        # The same bar width in every panel, and bars that start inside the
        # log axis instead of at 0.
        pad = (widest - len(present)) / 2
        ax.set_xlim(-0.5 - pad, len(present) - 0.5 + pad)
        ax.set_ylim(min(values) / 2, max(values) * 2)
        for j, (column, name, shade) in enumerate(PERCENTILES):
            xs = [i + (j - 1) * width for i in range(len(present))]
            ys = [table[w][t][column] or 0 for t in present]
            ax.bar(xs, ys, width * 0.95, color=shade, label=name if k == 0 else None)
        ax.set_xticks(range(len(present)), [label(t) for t in present], rotation=30, ha="right",
                      fontsize="small")
        ax.set_yscale("log")
        ax.yaxis.set_major_locator(ticker.LogLocator(subs=(1, 2, 5)))
        ax.yaxis.set_major_formatter(lambda v, _pos: f"{v:g}")
        ax.yaxis.set_minor_formatter(ticker.NullFormatter())
        ax.set_title(w)
        ax.grid(axis="y", which="both", alpha=0.25)
        ax.set_axisbelow(True)
    for k in range(len(workloads), lines * cols):
        axes[k // cols][k % cols].set_visible(False)
    for line in axes:
        line[0].set_ylabel("latency, µs")
    fig.legend(loc="upper right", ncols=len(PERCENTILES), fontsize="small")
    fig.suptitle("Request latency per workload (p50, p99, p99.9)", x=0.01, ha="left")
    fig.tight_layout()
    fig.text(0.01, -0.01, run_line([r for r in rows if r["workload"] != "threads" and r["workload"] not in GROUPED]),
             fontsize="small")
    save(fig, out_dir, "latency.svg", written)
    plt.close(fig)


def plot_group(plt, rows, name, workloads, title, out_dir, written):
    """Ops/s on the left, p99 (wide bars) with p50 (narrow, inside) on the
    right, one group per workload of WORKLOADS that ROWS hold; a workload's
    note (its cores) goes under its name instead of the foot."""
    from matplotlib import ticker
    runs = [r for r in rows if r["workload"] in workloads]
    if not runs:
        return
    table = {}
    for r in runs:
        table.setdefault(r["workload"], {})[r["target"]] = r
    present = ordered(table, workloads)
    targets = ordered([r["target"] for r in runs], TARGETS)
    fig, (left, right) = plt.subplots(1, 2, figsize=(12, 4.5))
    width = 0.8 / max(len(table[w]) for w in present)
    drawn = set()
    for i, w in enumerate(present):
        here = [t for t in targets if t in table[w]]
        for j, t in enumerate(here):
            x = i + (j - (len(here) - 1) / 2) * width
            r = table[w][t]
            first = t not in drawn
            drawn.add(t)
            left.bar(x, r["ops_per_s"], width * 0.95, color=colour(t), label=label(t) if first else None)
            if r["p99_us"]:
                right.bar(x, r["p99_us"], width * 0.95, color=colour(t), alpha=0.55)
            if r["p50_us"]:
                right.bar(x, r["p50_us"], width * 0.45, color=colour(t), edgecolor="black", linewidth=0.5)
    names = []
    for w in present:
        notes = {r["note"] for r in table[w].values() if r["note"]}
        names.append(w + ("\n" + "; ".join(sorted(notes)) if notes else ""))
    for ax in (left, right):
        ax.set_xticks(range(len(present)), names)
        ax.grid(axis="y", alpha=0.3)
        ax.set_axisbelow(True)
    left.yaxis.set_major_formatter(kilo)
    left.set_ylabel("requests per second")
    left.set_title("throughput")
    values = [r[c] for r in runs for c in ("p50_us", "p99_us") if r[c]]
    right.set_yscale("log")
    if values:
        right.set_ylim(min(values) / 2, max(values) * 2)
    right.yaxis.set_major_locator(ticker.LogLocator(subs=(1, 2, 5)))
    right.yaxis.set_major_formatter(lambda v, _pos: f"{v:g}")
    right.yaxis.set_minor_formatter(ticker.NullFormatter())
    right.set_ylabel("latency, µs")
    right.set_title("p99 (wide bars) and p50 (narrow bars)")
    left.legend(fontsize="small", loc="upper left", bbox_to_anchor=(0, -0.12), ncols=len(targets))
    fig.suptitle(title, x=0.01, ha="left")
    fig.text(0.01, -0.08, run_line([dict(r, note="") for r in runs]), fontsize="small")
    save(fig, out_dir, name, written)
    plt.close(fig)


def plot_tls(plt, rows, out_dir, written):
    """One column per TLS workload: ops/s on top, p99 (wide bars) with p50
    (narrow, inside) below on a log scale; each panel has its own scale, as
    handshakes per second are far fewer than requests."""
    from matplotlib import ticker
    runs = [r for r in rows if r["workload"] in TLS_WORKLOADS]
    if not runs:
        return
    table = {}
    for r in runs:
        table.setdefault(r["workload"], {})[r["target"]] = r
    present = ordered(table, TLS_WORKLOADS)
    targets = ordered([r["target"] for r in runs], tuple(dict.fromkeys(("ours-plain",) + tuple(TARGETS))))
    fig, axes = plt.subplots(2, len(present), figsize=(4.2 * len(present), 7), squeeze=False)
    values = [r[c] for r in runs for c in ("p50_us", "p99_us") if r[c]]
    drawn = set()
    for i, w in enumerate(present):
        top, bottom = axes[0][i], axes[1][i]
        here = [t for t in targets if t in table[w]]
        for j, t in enumerate(here):
            r = table[w][t]
            name = TLS_LABELS.get(t, label(t))
            top.bar(j, r["ops_per_s"], 0.8, color=colour(t), label=name if t not in drawn else None)
            drawn.add(t)
            if r["p99_us"]:
                bottom.bar(j, r["p99_us"], 0.8, color=colour(t), alpha=0.55)
            if r["p50_us"]:
                bottom.bar(j, r["p50_us"], 0.4, color=colour(t), edgecolor="black", linewidth=0.5)
        for ax in (top, bottom):
            ax.set_xticks(range(len(here)), [TLS_LABELS.get(t, label(t)) for t in here], rotation=30,
                          ha="right", fontsize="small")
            ax.grid(axis="y", alpha=0.3)
            ax.set_axisbelow(True)
        top.yaxis.set_major_formatter(kilo if max(table[w][t]["ops_per_s"] for t in here) >= 10000
                                      else (lambda v, _pos: f"{v:g}"))
        top.set_ylabel("handshakes per second" if w == "tls-handshake" else "requests per second")
        top.set_title(w)
        bottom.set_yscale("log")
        if values:
            bottom.set_ylim(min(values) / 2, max(values) * 2)
        bottom.yaxis.set_major_locator(ticker.LogLocator(subs=(1, 2, 5)))
        bottom.yaxis.set_major_formatter(lambda v, _pos: f"{v:g}")
        bottom.yaxis.set_minor_formatter(ticker.NullFormatter())
        bottom.set_ylabel("latency, µs (p99 wide, p50 narrow)")
    fig.legend(loc="upper right", ncols=len(targets), fontsize="small")
    fig.suptitle("Over TLS, client certificates required (ECDSA P-256)", x=0.01, ha="left")
    fig.tight_layout(rect=(0, 0, 1, 0.95))
    fig.text(0.01, -0.02, run_line(runs), fontsize="small")
    save(fig, out_dir, "tls.svg", written)
    plt.close(fig)


def main(argv):
    if len(argv) not in (2, 3) or argv[1] in ("-h", "--help"):
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    out_dir = argv[2] if len(argv) == 3 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                          "..", "docs", "perf")
    rows = read_results(argv[1])
    try:
        import matplotlib
    except ImportError:
        print("plot: needs matplotlib (Debian package python3-matplotlib)", file=sys.stderr)
        return 2
    matplotlib.use("svg")
    matplotlib.rcParams["svg.hashsalt"] = "kvstore-bench"
    matplotlib.rcParams["svg.fonttype"] = "none"
    import matplotlib.pyplot as plt

    os.makedirs(out_dir, exist_ok=True)
    written = []
    plot_throughput(plt, rows, out_dir, written)
    plot_threads(plt, rows, out_dir, written)
    plot_latency(plt, rows, out_dir, written)
    for name, workloads, title in GROUPS:
        plot_group(plt, rows, name, workloads, title, out_dir, written)
    plot_tls(plt, rows, out_dir, written)
    if not written:
        print(f"plot: {argv[1]} holds no rows to draw", file=sys.stderr)
        return 1
    for path in written:
        print(f"plot: wrote {os.path.normpath(path)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
