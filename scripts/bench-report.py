#!/usr/bin/python3
"""Writes docs/performance.md, docs/performance.png and README.md's headline from one run.

Usage: /usr/bin/python3 scripts/bench-report.py RUN.json [--root DIR]

Benchmark names are METHOD/WORKLOAD. `like` workloads are named distinct_n<n>_N<N>_M<M> or
equal_n<n>_N<N>_M<M>, `product` workloads d<d>_N<N>_K<K>. Methods: like_reference, like,
like_on_<target>, cholesky, cholesky_log, loglike, loglike_on_<target>; product_reference, product,
product_on_<target>, dgemm. Every benchmark carries the counters time_per_pair (seconds; a
"pair" of `product` is one row in one matrix) and pairs; `product` also GFLOPs; the library's
runs mismatches (elements whose bits differ from the reference's) and required_speedup. Any
method may be missing from a run: its rows and lines are left out.

The headline paragraph goes into docs/performance.md and, in the same step, replaces the
paragraph between the headline markers of README.md, so the two cannot disagree; it is also
printed on standard output. Nothing is written unless README.md has the markers. DIR is the
tree whose README.md and docs/ are written (default: this one).
"""

import argparse
import json
import math
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Speed marks of `loglike` over the per-pair Cholesky log density.
LOGLIKE_MARKS = {"distinct_n16_N200_M50": 50.0, "distinct_n64_N40_M10": 250.0}

README_BEGIN = "<!-- performance headline: written by scripts/bench-report.py -->"
README_END = "<!-- end of performance headline -->"

COMMANDS = """\
    bash scripts/run-bench.sh

which installs what it needs (`libbenchmark-dev`, `libopenblas-dev`, `python3-matplotlib`),
then runs (`KORVAL_JOBS`: the build's jobs, default every core)

    cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKORVAL_BUILD_TESTS=OFF
    cmake --build build-bench -j"$KORVAL_JOBS" --target korval_bench
    OPENBLAS_NUM_THREADS=1 build-bench/korval_bench --benchmark_format=json \\
        --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \\
        --benchmark_min_time=0.3 > build-bench/korval_bench.json
    /usr/bin/python3 scripts/bench-report.py build-bench/korval_bench.json

Extra arguments of `run-bench.sh` go to `korval_bench` (e.g. `--benchmark_filter=like/`)."""

LIKE_RE = re.compile(r"^(distinct|equal)_n(\d+)_N(\d+)_M(\d+)$")
PRODUCT_RE = re.compile(r"^d(\d+)_N(\d+)_K(\d+)$")


def load(path):
    """Results by (method, workload). With repetitions, the median aggregate (or, without
    aggregates, the repetition of median time per pair) stands for the benchmark."""
    with open(path) as f:
        run = json.load(f)
    runs, medians = {}, {}
    for b in run.get("benchmarks", []):
        if b.get("error_occurred"):
            continue
        name = b.get("run_name", b["name"])
        if "/" not in name:
            continue
        key = tuple(name.split("/", 1))
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[key] = b
        else:
            runs.setdefault(key, []).append(b)
    results = {}
    for key, bs in runs.items():
        if key in medians:
            results[key] = medians[key]
        else:
            bs = sorted(bs, key=lambda b: per_pair_us(b) or 0.0)
            results[key] = bs[(len(bs) - 1) // 2]
    repetitions = max((len(bs) for bs in runs.values()), default=0)
    return run.get("context", {}), results, repetitions


def seconds_per_call(b):
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
    return b["cpu_time"] * scale


def per_pair_us(b):
    """Microseconds per pair of one benchmark, from its counters or its time and pair count."""
    if b is None:
        return None
    if "time_per_pair" in b:
        return b["time_per_pair"] * 1e6
    if "us_per_pair" in b:
        return b["us_per_pair"]
    if b.get("pairs"):
        return seconds_per_call(b) / b["pairs"] * 1e6
    return None


def fmt_time(us):
    if us is None:
        return "–"
    if us >= 100:
        return "%.0f" % us
    if us >= 1:
        return "%.2f" % us
    if us >= 0.01:
        return "%.3f" % us
    return "%.4f" % us


def fmt_ratio(x):
    if x is None:
        return "–"
    if x >= 99.95:
        return "%.0f×" % x
    if x >= 9.995:
        return "%.1f×" % x
    return "%.2f×" % x


def ratio(slow, fast):
    if slow is None or fast is None or fast <= 0:
        return None
    return slow / fast


def machine():
    def run(cmd):
        try:
            return subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
        except (OSError, subprocess.CalledProcessError):
            return ""

    info = {}
    for line in run(["lscpu"]).splitlines():
        if ":" in line:
            key, value = line.split(":", 1)
            info[key.strip()] = value.strip()
    info["nproc"] = run(["nproc"]).strip()
    return info


def targets_in(results, prefix):
    return sorted({m[len(prefix):] for m, _ in results if m.startswith(prefix)})


def like_workloads(results):
    found = set()
    for method, w in results:
        m = LIKE_RE.match(w)
        if m:
            found.add((m.group(1), int(m.group(2)), int(m.group(3)), int(m.group(4)), w))
    return sorted(found, key=lambda t: (t[0] != "distinct", t[1], t[2]))


def product_workloads(results):
    found = set()
    for method, w in results:
        m = PRODUCT_RE.match(w)
        if m:
            found.add((int(m.group(1)), int(m.group(2)), int(m.group(3)), w))
    return sorted(found)


def required(results, w, method):
    b = results.get((method, w))
    return b.get("required_speedup", 0) if b else 0


def mismatch_note(results, methods, w):
    """'0' when every library method gave the reference's bits on the compared rows."""
    counts = [results[(m, w)].get("mismatches") for m in methods if (m, w) in results]
    counts = [c for c in counts if c is not None]
    if not counts:
        return "–"
    return "%d" % max(counts)


def build(context, results, info, figure_name):
    lines = []
    add = lines.append
    like_targets = targets_in(results, "like_on_")
    product_targets = targets_in(results, "product_on_")
    lw = like_workloads(results)
    pw = product_workloads(results)
    t = lambda method, w: per_pair_us(results.get((method, w)))

    # The marked rows and their pass/fail.
    verdicts = []
    like_rows = []
    for kind, n, N, M, w in lw:
        req = required(results, w, "like")
        if not req:
            continue
        ref, lib = t("like_reference", w), t("like", w)
        s = ratio(ref, lib)
        ok = s is not None and s >= req
        verdicts.append(ok)
        like_rows.append((kind, n, N, M, w, ref, lib, s, req, ok))
    product_rows = []
    for d, N, K, w in pw:
        req = required(results, w, "product")
        if not req:
            continue
        ref, lib = t("product_reference", w), t("product", w)
        s = ratio(ref, lib)
        ok = s is not None and s >= req
        verdicts.append(ok)
        product_rows.append((d, N, K, w, ref, lib, s, req, ok))

    headline = headline_text(results, info, like_rows, product_rows, lw, pw)

    add("# Performance")
    add("")
    reps = context.get("repetitions", 1)
    add("Single-thread timings of one `korval_bench` run (Google Benchmark, CPU time), %s%s." %
        (context.get("date", "date unknown"),
         "; each the median of %d repetitions, interleaved at random" % reps if reps > 1 else ""))
    add("Times are per pair: one (row, grouping) pair for `like` and `loglike`, one (row, matrix)")
    add("form for `product`. The literal reference is `tests/reference.cpp` compiled on its own")
    add("with `%s`. It runs on the first rows of each workload (with all" %
        context.get("reference_flags", "?"))
    add("of its groupings), as many as make a call of some tens of milliseconds, since per-pair")
    add("time is what is compared. The library runs on the whole workload, and its results on")
    add("those rows are compared with the reference's bit for bit (column *bits differ*: elements")
    add("that differ, 0 = identical).")
    add("")
    add(README_BEGIN)
    add(headline)
    add(README_END)
    add("")
    add("![time per pair](%s)" % figure_name)
    add("")

    add("## Machine")
    add("")
    add("| | |")
    add("|---|---|")
    for key in ("Model name", "Architecture", "CPU(s)", "Thread(s) per core", "L1d cache",
                "L2 cache", "L3 cache", "Hypervisor vendor"):
        if key in info:
            add("| %s | %s |" % (key, info[key]))
    if info.get("nproc"):
        add("| nproc | %s |" % info["nproc"])
    add("| library target chosen | %s |" % context.get("korval_best_target", "?"))
    add("| OpenBLAS | %s |" % context.get("openblas", "?"))
    if context.get("openblas_env"):
        add("| OpenBLAS environment | `%s` |" % context["openblas_env"])
    if context.get("library_build_type") == "debug":
        add("| Google Benchmark | Debian's build (reports itself as a debug build; this affects "
            "only its own bookkeeping, not the timed code) |")
    add("")

    add("## `like` against the literal reference")
    add("")
    add("Groupings with G uniform in 1..⌊n/2⌋+1 and labels uniform in 1..G, A = 0.7, B = 0.3,")
    add("data uniform in [−0.9, 0.9], row variances uniform in [0.2, 2.0] (distinct) or all 1.3")
    add("(equal).")
    add("")
    add("| workload | N, n, M | reference µs/pair | library µs/pair | speedup | required | "
        "result | bits differ |")
    add("|---|---|---|---|---|---|---|---|")
    for kind, n, N, M, w, ref, lib, s, req, ok in like_rows:
        add("| `like`, %s variances | %d, %d, %d | %s | %s | %s | %s | %s | %s |" % (
            kind, N, n, M, fmt_time(ref), fmt_time(lib), fmt_ratio(s), fmt_ratio(req),
            "pass" if ok else "**FAIL**",
            mismatch_note(results, ["like"] + ["like_on_" + x for x in like_targets], w)))
    add("")

    add("## `product` against the literal reference")
    add("")
    add("K = 8 matrices, matrix and data values uniform in [−1, 1]. GFLOP/s counts 2·N·K·d²")
    add("operations per call.")
    add("")
    add("| workload | N, d, K | reference ns/form | library ns/form | speedup | required | result "
        "| reference GFLOP/s | library GFLOP/s | bits differ |")
    add("|---|---|---|---|---|---|---|---|---|---|")
    for d, N, K, w, ref, lib, s, req, ok in product_rows:
        add("| `product` | %d, %d, %d | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            N, d, K, fmt_time(None if ref is None else ref * 1e3),
            fmt_time(None if lib is None else lib * 1e3), fmt_ratio(s), fmt_ratio(req),
            "pass" if ok else "**FAIL**", gflops(results, "product_reference", w),
            gflops(results, "product", w),
            mismatch_note(results, ["product"] + ["product_on_" + x for x in product_targets], w)))
    add("")

    add("## Against the peers (OpenBLAS, one thread)")
    add("")
    add("`cholesky`: per pair, the n × n covariance s·I + B·J + A·Σ g gᵀ formed densely, `dpotrf`,")
    add("`dtrsv`, density exp(−Q/2)/(√det·2.5066282731988805ⁿ); `cholesky_log` the same as a log")
    add("density. *× peer* is the peer's time over the library's (above 1: the library is faster).")
    add("")
    add("| workload | N, n, M | library µs/pair | cholesky µs/pair | library × peer |")
    add("|---|---|---|---|---|")
    for kind, n, N, M, w in lw:
        lib, chol = t("like", w), t("cholesky", w)
        if lib is None and chol is None:
            continue
        add("| %s | %d, %d, %d | %s | %s | %s |" % (kind, N, n, M, fmt_time(lib), fmt_time(chol),
                                                   fmt_ratio(ratio(chol, lib))))
    add("")
    if any(m == "loglike" for m, _ in results):
        add("`loglike` against `cholesky_log`, the per-pair Cholesky log density:")
        add("")
        add("| workload | N, n, M | loglike µs/pair | cholesky_log µs/pair | loglike × peer "
            "| required | result |")
        add("|---|---|---|---|---|---|---|")
        for kind, n, N, M, w in lw:
            ll, cl = t("loglike", w), t("cholesky_log", w)
            if ll is None:
                continue
            r = ratio(cl, ll)
            mark = LOGLIKE_MARKS.get(w)
            verdict = "–"
            if mark:
                ok = r is not None and r >= mark
                verdicts.append(ok)
                verdict = "pass" if ok else "**FAIL**"
            add("| %s | %d, %d, %d | %s | %s | %s | %s | %s |" % (
                kind, N, n, M, fmt_time(ll), fmt_time(cl), fmt_ratio(r),
                fmt_ratio(mark) if mark else "–", verdict))
        add("")
    add("`dgemm`: for a block of rows, Y = X·[M_0 … M_K−1] by one `dgemm`, then each form is the")
    add("row's sum of Y ∘ X over the matrix's d columns.")
    add("")
    add("| workload | N, d, K | library ns/form | dgemm ns/form | library × peer | library GFLOP/s "
        "| dgemm GFLOP/s |")
    add("|---|---|---|---|---|---|---|")
    for d, N, K, w in pw:
        lib, peer = t("product", w), t("dgemm", w)
        if lib is None and peer is None:
            continue
        add("| d = %d | %d, %d, %d | %s | %s | %s | %s | %s |" % (
            d, N, d, K, fmt_time(None if lib is None else lib * 1e3),
            fmt_time(None if peer is None else peer * 1e3), fmt_ratio(ratio(peer, lib)),
            gflops(results, "product", w), gflops(results, "dgemm", w)))
    add("")

    add("**Marked workloads: %d of %d meet their speedup.**" % (sum(verdicts), len(verdicts)))
    add("")

    add("## Every method, every workload")
    add("")
    add("µs per pair (`like`) and ns per form (`product`); the per-target rows call the kernel of")
    add("that instruction set directly.")
    add("")
    like_methods = (["like_reference", "like"] + ["like_on_" + x for x in like_targets] +
                    ["cholesky", "cholesky_log", "loglike"] +
                    ["loglike_on_" + x for x in targets_in(results, "loglike_on_")])
    like_methods = [m for m in like_methods if any(k[0] == m for k in results)]
    add("| workload | " + " | ".join(like_methods) + " |")
    add("|---" * (len(like_methods) + 1) + "|")
    for kind, n, N, M, w in lw:
        add("| %s | " % w + " | ".join(fmt_time(t(m, w)) for m in like_methods) + " |")
    add("")
    product_methods = ["product_reference", "product"] + [
        "product_on_" + x for x in product_targets] + ["dgemm"]
    product_methods = [m for m in product_methods if any(k[0] == m for k in results)]
    add("| workload | " + " | ".join(product_methods) + " |")
    add("|---" * (len(product_methods) + 1) + "|")
    for d, N, K, w in pw:
        add("| %s | " % w + " | ".join(
            fmt_time(None if t(m, w) is None else t(m, w) * 1e3) for m in product_methods) + " |")
    add("")

    add("## How to regenerate")
    add("")
    add(COMMANDS)
    add("")
    return "\n".join(lines), headline


def gflops(results, method, w):
    b = results.get((method, w))
    if not b or "GFLOPs" not in b:
        return "–"
    return "%.2f" % b["GFLOPs"]


def headline_text(results, info, like_rows, product_rows, lw, pw):
    t = lambda method, w: per_pair_us(results.get((method, w)))
    cpu = info.get("Model name", "this machine")
    parts = []
    if like_rows:
        speedups = [r[7] for r in like_rows if r[7] is not None]
        mismatches = sum(b.get("mismatches", 0) for (m, w), b in results.items()
                         if m == "like" or m.startswith("like_on_"))
        if speedups:
            parts.append("`like` runs %s to %s faster than the literal reference on the marked "
                         "workloads, %s" % (fmt_ratio(min(speedups)), fmt_ratio(max(speedups)),
                                            "with the same bits" if mismatches == 0 else
                                            "**but %d results differ from its bits**" %
                                            mismatches))
    chol = []
    for kind, n, N, M, w in lw:
        if kind == "distinct" and n in (8, 16, 32, 64):
            r = ratio(t("cholesky", w), t("like", w))
            if r is not None:
                chol.append("%s at n = %d" % (fmt_ratio(r), n))
    if chol:
        parts.append("against a per-pair LAPACK Cholesky it is " + ", ".join(chol))
    ll = []
    for w in LOGLIKE_MARKS:
        m = LIKE_RE.match(w)
        r = ratio(t("cholesky_log", w), t("loglike", w))
        if r is not None:
            ll.append("%s at n = %s" % (fmt_ratio(r), m.group(2)))
    if ll:
        parts.append("`loglike` beats the Cholesky log density by " + ", ".join(ll))
    if product_rows:
        speedups = [r[6] for r in product_rows if r[6] is not None]
        peer = [ratio(t("dgemm", r[3]), t("product", r[3])) for r in product_rows]
        peer = [p for p in peer if p is not None]
        text = ""
        if speedups:
            text = "`product` is %s to %s faster than its reference" % (
                fmt_ratio(min(speedups)), fmt_ratio(max(speedups)))
        if peer:
            text += " and %s to %s the speed of an OpenBLAS dgemm evaluation" % (
                fmt_ratio(min(peer)), fmt_ratio(max(peer)))
        if text:
            parts.append(text)
    if not parts:
        return "No results."
    return "Single thread on %s: %s (details in `docs/performance.md`)." % (cpu, "; ".join(parts))


def plot(results, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    lw = [x for x in like_workloads(results) if x[0] == "distinct"]
    pw = product_workloads(results)
    # One workload per size: the smallest N where a size has several (workloads are sorted).
    by_n = {}
    for kind, n, N, M, w in lw:
        by_n.setdefault(n, w)
    by_d = {}
    for d, N, K, w in pw:
        by_d.setdefault(d, w)
    target_colors = ["tab:orange", "tab:purple", "tab:brown", "tab:pink", "tab:olive"]
    like_methods = [("like_reference", "literal reference", "k", "o-"),
                    ("like", "library (like)", "tab:red", "s-")]
    for x, color in zip(targets_in(results, "like_on_"), target_colors):
        like_methods.append(("like_on_" + x, "library, %s kernel" % x, color, ".--"))
    like_methods += [("cholesky", "LAPACK Cholesky", "tab:blue", "^-"),
                     ("cholesky_log", "LAPACK Cholesky, log density", "tab:cyan", "v-"),
                     ("loglike", "loglike", "tab:green", "D-")]
    product_methods = [("product_reference", "literal reference", "k", "o-"),
                       ("product", "library (product)", "tab:red", "s-")]
    for x, color in zip(targets_in(results, "product_on_"), target_colors):
        product_methods.append(("product_on_" + x, "library, %s kernel" % x, color, ".--"))
    product_methods.append(("dgemm", "OpenBLAS dgemm", "tab:blue", "^-"))

    fig, (a1, a2) = plt.subplots(1, 2, figsize=(13, 5.2))
    for method, label, color, style in like_methods:
        pts = [(n, per_pair_us(results.get((method, w)))) for n, w in sorted(by_n.items())]
        pts = [(n, v) for n, v in pts if v is not None]
        if pts:
            a1.plot([p[0] for p in pts], [p[1] for p in pts], style, label=label, color=color,
                    markersize=4)
    equal = [(n, w) for kind, n, N, M, w in like_workloads(results) if kind == "equal"]
    for method, label, color, style in (("like_reference", "literal reference, equal variances",
                                         "k", "o:"),
                                        ("like", "library, equal variances", "tab:red", "s:"),
                                        ("loglike", "loglike, equal variances", "tab:green",
                                         "D:")):
        pts = [(n, per_pair_us(results.get((method, w)))) for n, w in equal]
        pts = [(n, v) for n, v in pts if v is not None]
        if pts:
            a1.plot([p[0] for p in pts], [p[1] for p in pts], style, label=label, color=color,
                    markersize=4, markerfacecolor="none")
    a1.set_xscale("log", base=2)
    a1.set_yscale("log")
    ns = sorted(by_n)
    a1.set_xticks(ns)
    a1.set_xticklabels([str(n) for n in ns])
    a1.set_xlabel("n (columns)")
    a1.set_ylabel("µs per (row, grouping) pair")
    a1.set_title("like: time per pair (solid: distinct row variances)")
    a1.grid(True, which="both", alpha=0.3)
    a1.legend(fontsize=8)

    for method, label, color, style in product_methods:
        pts = []
        for d, w in sorted(by_d.items()):
            b = results.get((method, w))
            if b and "GFLOPs" in b:
                pts.append((d, b["GFLOPs"]))
        if pts:
            a2.plot([p[0] for p in pts], [p[1] for p in pts], style, label=label, color=color,
                    markersize=4)
    a2.set_xscale("log", base=2)
    ds = sorted(by_d)
    a2.set_xticks(ds)
    a2.set_xticklabels([str(d) for d in ds], fontsize=8)
    a2.set_xlabel("d (columns)")
    a2.set_ylabel("GFLOP/s (2·N·K·d² per call)")
    a2.set_title("product: throughput, K = 8")
    a2.grid(True, which="both", alpha=0.3)
    a2.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110, format="png")
    plt.close(fig)


def readme_with(path, headline):
    """README.md's text with the headline between its markers; exits when it has none."""
    with open(path) as f:
        text = f.read()
    begin, end = text.find(README_BEGIN), text.find(README_END)
    if begin < 0 or end < begin:
        sys.exit("%s has no headline markers (%s ... %s); nothing written" %
                 (path, README_BEGIN, README_END))
    return text[:begin + len(README_BEGIN)] + "\n" + headline + "\n" + text[end:]


def write_replacing(path, write):
    """Writes a file through a temporary one beside it, so that it is never left partial."""
    tmp = path + ".tmp"
    write(tmp)
    os.replace(tmp, path)


def write_text(path, text):
    def write(tmp):
        with open(tmp, "w") as f:
            f.write(text)
    write_replacing(path, write)


def kept_sections(path):
    """The sections of the old performance.md that other scripts write, between their own
    markers ("<!-- NAME: written by scripts/... -->" ... "<!-- end of NAME -->"), kept as they
    are at the end of the new file."""
    try:
        old = open(path).read()
    except OSError:
        return ""
    kept = []
    for m in re.finditer(r"<!-- (.+?): written by scripts/\S+ -->.*?<!-- end of \1 -->", old, re.S):
        if m.group(1) != "performance headline":
            kept.append(m.group(0))
    return "".join("\n" + k + "\n" for k in kept)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("run", help="JSON output of korval_bench")
    parser.add_argument("--root", default=ROOT,
                        help="the tree whose README.md and docs/ are written")
    args = parser.parse_args()
    context, results, repetitions = load(args.run)
    context["repetitions"] = repetitions
    if not results:
        sys.exit("no benchmark results in %s" % args.run)
    docs = os.path.join(args.root, "docs")
    os.makedirs(docs, exist_ok=True)
    text, headline = build(context, results, machine(), "performance.png")
    readme_path = os.path.join(args.root, "README.md")
    readme = readme_with(readme_path, headline)
    write_replacing(os.path.join(docs, "performance.png"), lambda tmp: plot(results, tmp))
    write_text(os.path.join(docs, "performance.md"), text + kept_sections(os.path.join(docs, "performance.md")))
    write_text(readme_path, readme)
    print(headline)


if __name__ == "__main__":
    main()
