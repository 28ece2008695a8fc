#!/usr/bin/env python3
"""korval lmm against lme4::lmer, side by side (run by scripts/run-lmm-cli-bench.sh).

Writes a long table of 2,000 units x 12 cells (response y, covariate x = the cell 1..12,
unit, g = the cell's third, and 100 candidate groupings g1..g100 of the cells), and the same
without the candidates, and times, on one core, in interleaved rounds:
  - korval lmm --data narrow.csv --formula 'y ~ x + (1|unit) + (1|unit:g)' (REML), wall clock of
    the whole command, reading the CSV included; and, from KORVAL_LMM_PHASES=1, the time
    after the table is read (design, wide form, statistics, fit, output) and of the fit alone
    (statistics and fit_stats_fit);
  - korval lmm --data long.csv --formula 'y ~ x + (1|unit)' --compare g1,...,g100 (101 fits
    by ML);
  - lmer on the same data frame (read before the clock starts): the REML fit, and the 101 ML
    fits of the comparison (the model without a grouping and one per candidate).
Each korval figure is the best of several runs per round, each lmer figure the best of its
rounds; the ratios are lmer's time over korval's. Standard library only.
"""
import argparse
import os
import random
import re
import subprocess
import sys
import tempfile
import time

UNITS, CELLS, CANDIDATES = 2000, 12, 100
AFTER = ("design", "wide", "stats", "fits", "output")  # the phases after the table is read

R_SCRIPT = r"""
suppressPackageStartupMessages(library(lme4))
d <- read.csv(commandArgs(TRUE)[1])
d$unit <- factor(d$unit)
best <- Inf
for (i in 1:3) best <- min(best, system.time(m <- lmer(y ~ x + (1 | unit) + (1 | unit:g), d))[["elapsed"]])
cat(sprintf("single %.6f %.10f\n", best, as.numeric(logLik(m))))
t <- system.time({
  m0 <- lmer(y ~ x + (1 | unit), d, REML = FALSE)
  for (k in 1:%d) { d$gk <- d[[paste0("g", k)]]
    suppressMessages(suppressWarnings(mk <- lmer(y ~ x + (1 | unit) + (1 | unit:gk), d, REML = FALSE))) }
})[["elapsed"]]
cat(sprintf("compare %.6f\n", t))
"""


def write_table(path, narrow):
    rng = random.Random(20270103)
    cand = [[rng.randint(1, 4) for _ in range(CELLS)] for _ in range(CANDIDATES)]
    with open(path, "w") as f, open(narrow, "w") as n:
        f.write("y,x,unit,g," + ",".join(f"g{k + 1}" for k in range(CANDIDATES)) + "\n")
        n.write("y,x,unit,g\n")
        for u in range(1, UNITS + 1):
            a = rng.gauss(0, 0.8)
            b = [rng.gauss(0, 0.6) for _ in range(3)]
            for c in range(1, CELLS + 1):
                g = (c - 1) // 4 + 1
                y = 2 + 0.3 * c + a + b[g - 1] + rng.gauss(0, 1)
                f.write(f"{y:.6f},{c},{u},{g}," +
                        ",".join(str(cand[k][c - 1]) for k in range(CANDIDATES)) + "\n")
                n.write(f"{y:.6f},{c},{u},{g}\n")


def best_run(cmd, env, runs):
    """The best wall-clock time of `runs` runs, output to /dev/null."""
    best = float("inf")
    for _ in range(runs):
        t = time.perf_counter()
        p = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        best = min(best, time.perf_counter() - t)
        if p.returncode != 0:
            sys.exit(f"{' '.join(cmd)} failed")
    return best


def best_phases(cmd, env, runs):
    """The output of a run, and the best over `runs` runs (KORVAL_LMM_PHASES=1) of the time
    after the table is read and of the statistics and fits alone."""
    after, fit, out = float("inf"), float("inf"), ""
    for _ in range(runs):
        p = subprocess.run(cmd, env=dict(env, KORVAL_LMM_PHASES="1"), capture_output=True,
                           text=True)
        if p.returncode != 0:
            sys.exit(f"{' '.join(cmd)} failed:\n{p.stderr}")
        out, ph = p.stdout, phases(p.stderr)
        if ph:  # a korval that times its phases
            after = min(after, sum(ph.get(n, 0) for n in AFTER))
            fit = min(fit, ph["stats"] + ph["fits"])
    return out, after, fit


def phases(err):
    return {m.group(1): float(m.group(2)) / 1e3
            for m in re.finditer(r"phase (\w+) ([0-9.]+) ms", err)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--korval", required=True)
    ap.add_argument("--cpu", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    # Pinned here, so that every command (korval, Rscript) runs on that core without the exec
    # of a taskset of its own in the time.
    os.sched_setaffinity(0, {int(a.cpu)})
    with tempfile.TemporaryDirectory(prefix="korval-lmm-bench.") as tmp:
        data, narrow = os.path.join(tmp, "long.csv"), os.path.join(tmp, "narrow.csv")
        write_table(data, narrow)
        rfile = os.path.join(tmp, "lmer.R")
        with open(rfile, "w") as f:
            f.write(R_SCRIPT.replace("%d", str(CANDIDATES)))
        one = [a.korval, "lmm", "--data", narrow, "--formula", "y ~ x + (1|unit) + (1|unit:g)"]
        cmp = [a.korval, "lmm", "--data", data, "--formula", "y ~ x + (1|unit)", "--compare",
                     ",".join(f"g{k + 1}" for k in range(CANDIDATES))]
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
        env.pop("KORVAL_LMM_PHASES", None)
        k = {"one": float("inf"), "one_after": float("inf"), "one_fit": float("inf"),
             "cmp": float("inf"), "cmp_after": float("inf"), "cmp_fit": float("inf")}
        r = {"one": float("inf"), "cmp": float("inf")}
        loglik = None
        for rnd in range(a.rounds):
            for name, cmd, runs in (("one", one, 30), ("cmp", cmp, 10)):
                k[name] = min(k[name], best_run(cmd, env, runs))
                out, t_after, t_fit = best_phases(cmd, env, runs // 2)
                k[name + "_after"] = min(k[name + "_after"], t_after)
                k[name + "_fit"] = min(k[name + "_fit"], t_fit)
                if name == "one":
                    loglik = float(re.search(r"^logLik,([^,]+),", out, re.M).group(1))
            p = subprocess.run(["Rscript", "--vanilla", rfile, data], env=env,
                               capture_output=True, text=True)
            if p.returncode != 0:
                sys.exit(f"Rscript failed:\n{p.stderr}")
            single = re.search(r"single ([0-9.]+) ([-0-9.e]+)", p.stdout)
            r["one"] = min(r["one"], float(single.group(1)))
            r["cmp"] = min(r["cmp"], float(re.search(r"compare ([0-9.]+)", p.stdout).group(1)))
            lme4_loglik = float(single.group(2))
            print(f"round {rnd + 1}/{a.rounds} done", file=sys.stderr, flush=True)
    if abs(loglik - lme4_loglik) > 1e-6 * abs(lme4_loglik):
        sys.exit(f"the fits differ: korval logLik {loglik}, lmer {lme4_loglik}")

    def ms(x):
        return f"{x * 1e3:.2f} ms" if x < 1 else f"{x:.2f} s"

    version = subprocess.run(["Rscript", "-e", 'cat(format(packageVersion("lme4")))'],
                             capture_output=True, text=True).stdout
    print(f"korval lmm against lme4::lmer {version}, {UNITS} units x {CELLS} cells, one core "
          f"(cpu {a.cpu}), best of {a.rounds} interleaved rounds")
    print(f"logLik (REML): korval {loglik:.10f}, lmer {lme4_loglik:.10f}")
    rows = [
        ("one fit, y ~ x + (1|unit) + (1|unit:g)", k["one"], r["one"]),
        ("  the same, after the CSV is read", k["one_after"], r["one"]),
        ("  the same, the fit alone (statistics and fit)", k["one_fit"], r["one"]),
        (f"--compare, {CANDIDATES} candidates ({CANDIDATES + 1} fits)", k["cmp"], r["cmp"]),
        ("  the same, after the CSV is read", k["cmp_after"], r["cmp"]),
        ("  the same, the fits alone", k["cmp_fit"], r["cmp"]),
    ]
    print(f"{'':48} {'korval':>10} {'lmer':>10} {'ratio':>8}")
    for name, kt, rt in rows:
        if kt != float("inf"):
            print(f"{name:48} {ms(kt):>10} {ms(rt):>10} {rt / kt:>7.0f}x")


if __name__ == "__main__":
    main()
