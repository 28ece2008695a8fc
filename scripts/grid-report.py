#!/usr/bin/env python3
"""Writes the grid section of docs/performance.md (and docs/performance-grid.png) from a
korval_bench JSON run of the grid/ benchmarks (scripts/run-grid-bench.sh).

Each table gives, per target, the ratio peer time / library time per pair (above 1: the
library is faster) and whether it meets its mark:
  distinct variances   per-pair Cholesky, mark 2x for n <= 64, 1x for n = 128 and 256, for
                       groups of equal sizes (balanced) and of random sizes (varied)
  equal variances      Cholesky factored once per grouping, mark 1x
  memory order         time per pair at N = 10^6 over N = 10^4, mark at most 1.10
The section sits between the grid markers of docs/performance.md; the rest of the file is kept.
"""

import argparse
import json
import os
import re
import statistics
import sys

BEGIN = "<!-- like grid: written by scripts/grid-report.py -->"
END = "<!-- end of like grid -->"
NAME = re.compile(r"^grid/(distinct|varied|equal|memory)_n(\d+)_G(\d+)_M(\d+)_N(\d+)/([a-z0-9_]+)$")


def load(paths):
    """The benchmarks of one or more runs (e.g. the memory-order rows run on their own), with
    the context of the first."""
    runs = []
    for path in paths:
        with open(path) as f:
            runs.append(json.load(f))
    run = runs[0]
    per = {}
    mismatches = {}
    for b in (b for r in runs for b in r["benchmarks"]):
        if b.get("run_type") == "aggregate":
            continue
        m = NAME.match(b.get("run_name", b["name"]))
        if not m:
            continue
        kind, n, G, M, N, method = m.groups()
        key = (kind, int(n), int(G), int(M), int(N), method)
        per.setdefault(key, []).append(b["time_per_pair"])
        if "mismatches" in b:
            mismatches[key] = max(mismatches.get(key, 0), b["mismatches"])
    med = {k: statistics.median(v) for k, v in per.items()}
    return run, med, mismatches


def targets_of(med):
    return sorted({k[5][len("like_on_"):] for k in med if k[5].startswith("like_on_")},
                  key=lambda t: ["baseline", "avx2", "avx512"].index(t)
                  if t in ("baseline", "avx2", "avx512") else 9)


def fmt_ratio(r, mark):
    if r is None:
        return "–"
    ok = r >= mark
    return "%.2f%s" % (r, "" if ok else " **✗**")


def distinct_table(med, target, M, kind="distinct"):
    rows = sorted({(k[1]) for k in med if k[0] == kind and k[3] == M})
    out = ["| n | G = 2 | G = n/4 | G = n | mark |", "|---|---|---|---|---|"]
    fails = 0
    for n in rows:
        mark = 2.0 if n <= 64 else 1.0
        cells = []
        for G in (2, max(1, n // 4), n):
            # at G = n every group is one column, whatever the sizes: the balanced cell
            kk = "distinct" if G == n else kind
            keys = [k for k in med if k[0] == kk and k[1] == n and k[2] == G and k[3] == M]
            lib = [med[k] for k in keys if k[5] == "like_on_" + target]
            peer = [med[k] for k in keys if k[5] == "cholesky"]
            r = peer[0] / lib[0] if lib and peer else None
            if r is not None and r < mark:
                fails += 1
            cells.append(fmt_ratio(r, mark))
        out.append("| %d | %s | %s | %s | %gx |" % (n, cells[0], cells[1], cells[2], mark))
    return out, fails


def equal_table(med, target):
    rows = sorted({k[1] for k in med if k[0] == "equal"})
    out = ["| n | G | library µs/pair | per-grouping Cholesky µs/pair | ratio (mark 1x) |",
           "|---|---|---|---|---|"]
    fails = 0
    for n in rows:
        keys = [k for k in med if k[0] == "equal" and k[1] == n]
        lib = [(k, med[k]) for k in keys if k[5] == "like_on_" + target]
        peer = [med[k] for k in keys if k[5] == "cholesky_per_grouping"]
        if not lib or not peer:
            continue
        r = peer[0] / lib[0][1]
        fails += r < 1.0
        out.append("| %d | %d | %.4f | %.4f | %s |" % (n, lib[0][0][2], lib[0][1] * 1e6,
                                                       peer[0] * 1e6, fmt_ratio(r, 1.0)))
    return out, fails


def memory_table(med, target):
    out = ["| n | G | µs/pair at N = 10⁴ | µs/pair at N = 10⁶ | 10⁶ / 10⁴ (mark ≤ 1.10) |",
           "|---|---|---|---|---|"]
    fails = 0
    for n in sorted({k[1] for k in med if k[0] == "memory"}):
        t = {k[4]: med[k] for k in med
             if k[0] == "memory" and k[1] == n and k[5] == "like_on_" + target}
        if 10000 not in t or 1000000 not in t:
            continue
        r = t[1000000] / t[10000]
        fails += r > 1.10
        G = next(k[2] for k in med if k[0] == "memory" and k[1] == n)
        out.append("| %d | %d | %.4f | %.4f | %.2f%s |" % (n, G, t[10000] * 1e6, t[1000000] * 1e6,
                                                         r, "" if r <= 1.10 else " **✗**"))
    return out, fails


def plot(med, targets, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    fig, axes = plt.subplots(1, 3, figsize=(13, 4), sharey=True)
    kinds = [k for k in ("distinct", "varied") if any(key[0] == k for key in med)]
    style = {"distinct": "-", "varied": "--"}
    name = {"distinct": "balanced", "varied": "varied"}
    for ax, which in zip(axes, ("G = 2", "G = n/4", "G = n")):
        for target_i, target in enumerate(targets):
            for kind in kinds:
                xs, ys = [], []
                for n in sorted({k[1] for k in med if k[0] == kind and k[3] == 20}):
                    G = {"G = 2": 2, "G = n/4": max(1, n // 4), "G = n": n}[which]
                    # at G = n every group is one column: the balanced cell serves both
                    src = "distinct" if G == n else kind
                    keys = [k for k in med if k[0] == src and k[1] == n and k[2] == G and k[3] == 20]
                    lib = [med[k] for k in keys if k[5] == "like_on_" + target]
                    peer = [med[k] for k in keys if k[5] == "cholesky"]
                    if lib and peer:
                        xs.append(n)
                        ys.append(peer[0] / lib[0])
                ax.plot(xs, ys, marker="o", linestyle=style[kind], color="C%d" % target_i,
                        label="%s, %s" % (target, name[kind]))
        ax.axhline(2.0, color="grey", linestyle="--", linewidth=0.8)
        ax.axhline(1.0, color="grey", linestyle=":", linewidth=0.8)
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_title("distinct variances, M = 20, " + which)
        ax.set_xlabel("n (columns)")
    axes[0].set_ylabel("per-pair Cholesky time / like time")
    axes[0].legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("json", nargs="+", help="korval_bench JSON runs of grid/ benchmarks")
    ap.add_argument("--docs", default=os.path.join(os.path.dirname(__file__), "..", "docs"))
    args = ap.parse_args()
    run, med, mism = load(args.json)
    if not med:
        sys.exit("grid-report: no grid/ benchmarks in %s" % " ".join(args.json))
    targets = targets_of(med)
    ctx = run.get("context", {})
    lines = [BEGIN, "", "## `like` over n and G against Cholesky",
             "",
             "%s (%s, %s), single thread, the median"
             " of its repetitions; each cell is the peer's time per pair over the library's (above 1: the"
             " library is faster), **✗** where it misses its mark. Groupings have exactly G non-empty"
             " groups: balanced, of ⌊n/G⌋ or ⌈n/G⌉ columns in random column order (so that every"
             " grouping of a call has the same sizes in label order, and the groupings share one build"
             " of P per row); varied, one random column in each group and the other columns' labels"
             " uniform in 1..G (so that groupings seldom share sizes, and each builds its own P; at"
             " G = n the two are the same); distinct row variances uniform in"
             " [0.2, 2.0], equal ones 1.3; A = 0.7, B = 0.3. OpenBLAS: %s."
             % ("One `korval_bench --benchmark_filter=grid/` run" if len(args.json) == 1 else
                "%d `korval_bench` runs of the grid/ benchmarks, one after the other" % len(args.json),
                ctx.get("date", "?"), ctx.get("korval_best_target", "?"), ctx.get("openblas", "?")),
             ""]
    total_mism = sum(mism.values())
    lines.append("Every library result was compared bit for bit with the literal reference (or, where one"
                 " row of the reference takes longer than half a second, with the baseline target): %d"
                 " elements differ." % total_mism)
    lines.append("")
    if plot(med, targets, os.path.join(args.docs, "performance-grid.png")):
        lines += ["![Cholesky time over like time against n](performance-grid.png)", ""]
    summary = []
    for target in targets:
        for M in (20, 200):
            t, f = distinct_table(med, target, M)
            lines += ["### %s: distinct variances, M = %d, balanced groupings, against per-pair"
                      " Cholesky" % (target, M), ""]
            lines += t + [""]
            summary.append("%s M=%d: %d cells below the mark" % (target, M, f))
            if M == 20 and any(k[0] == "varied" for k in med):
                t, f = distinct_table(med, target, M, "varied")
                lines += ["### %s: distinct variances, M = 20, varied group sizes, against per-pair"
                          " Cholesky" % target, ""]
                lines += t + [""]
                summary.append("%s varied: %d cells below the mark" % (target, f))
        t, f = equal_table(med, target)
        lines += ["### %s: equal variances, against Cholesky once per grouping" % target, ""] + t + [""]
        summary.append("%s equal: %d below" % (target, f))
        t, f = memory_table(med, target)
        lines += ["### %s: memory order, M = 20" % target, ""] + t + [""]
        summary.append("%s memory: %d above" % (target, f))
    lines.append(END)
    block = "\n".join(lines)
    doc = os.path.join(args.docs, "performance.md")
    text = open(doc).read() if os.path.exists(doc) else "# Performance\n"
    if BEGIN in text and END in text:
        head, rest = text.split(BEGIN, 1)
        text = head + block + rest.split(END, 1)[1]
    else:
        text = text.rstrip("\n") + "\n\n" + block + "\n"
    with open(doc, "w") as f:
        f.write(text)
    print("\n".join(summary))


if __name__ == "__main__":
    main()
