#!/usr/bin/env bash
# Wall time of one large `like` call from each host (the korval command, Python, R) on 1, 2, 4,
# 8 and all cores, and a check that every thread count gives the bits of one thread; then every
# routine (like, loglike, product, fit) on one pinned core and on eight, from C threads
# (bench/thread_scaling.c) and from Python (scripts/thread-scaling.py). Writes both tables
# between their markers in docs/performance.md and prints them.
#
#   bash scripts/run-thread-scaling.sh            # N = 200000, n = 16, M = 50, distinct rowvar
#   KORVAL_SCALING_ROWS=20000 bash scripts/run-thread-scaling.sh   # a quicker look
#
# Needs the hosts installed or built: build/korval (scripts/run-example.sh builds it), the
# Python package importable with PYTHONPATH=python and KORVAL_LIBRARY, and the R package in
# R_LIBS (scripts/run-r-tests.sh installs it into a temporary library; set KORVAL_R_LIBS to a
# library holding korval to include R). KORVAL_SCALING_ONE and KORVAL_SCALING_EIGHT: the cores
# (taskset -c) of the one- and eight-thread runs of every routine, 4 and 4-11 by default.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/deps.sh
korval_need_build_tools
korval_need python3-numpy

N=${KORVAL_SCALING_ROWS:-200000}
n=16
M=50
all=$(nproc)
counts="1 2 4 8 $all"
py=/usr/bin/python3

jobs=$(korval_jobs)
cmake --preset release >/dev/null
cmake --build --preset release -j"$jobs" --target KORVAL korval >/dev/null

work=$(mktemp -d /tmp/korval-scaling.XXXXXX)
trap 'rm -rf "$work"' EXIT
cc -O2 -ffp-contract=off -pthread -Iinclude bench/thread_scaling.c -o "$work/thread_scaling" \
  "$root/build/KORVAL.so" -Wl,-rpath,"$root/build"

# The workload, written once as CSV for every host.
"$py" - "$work" "$N" "$n" "$M" <<'PY'
import sys, numpy as np
work, N, n, M = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = np.random.default_rng(20261225)
x = rng.uniform(-0.9, 0.9, size=(N, n))
s = rng.uniform(0.2, 2.0, size=N)
G = rng.integers(1, n // 4 + 2, size=M)
labels = np.stack([rng.integers(1, g + 1, size=n) for g in G])
np.savetxt(f"{work}/data.csv", x, delimiter=",", fmt="%.17g")
np.savetxt(f"{work}/rowvar.csv", s, fmt="%.17g")
np.savetxt(f"{work}/labels.csv", labels, delimiter=",", fmt="%d")
np.savetxt(f"{work}/ngroups.csv", G, fmt="%d")
PY

now() { date +%s.%N; }
elapsed() { "$py" -c "print('%.2f' % ($2 - $1))"; }
declare -A cli_t py_t r_t

for t in $counts; do
  a=$(now)
  build/korval like --data "$work/data.csv" --labels "$work/labels.csv" \
    --rowvar-file "$work/rowvar.csv" --ngroups-file "$work/ngroups.csv" \
    --groupvar 0.7 --commonvar 0.3 --threads "$t" --out "$work/cli_$t.csv"
  b=$(now)
  cli_t[$t]=$(elapsed "$a" "$b")
  cmp -s "$work/cli_1.csv" "$work/cli_$t.csv" || { echo "korval --threads $t: not the bits of one thread" >&2; exit 1; }
done

PYTHONPATH="$root/python" KORVAL_LIBRARY="$root/build/KORVAL.so" "$py" - "$work" $counts \
  >"$work/py.txt" <<'PY'
import sys, time, numpy as np, korval
work, counts = sys.argv[1], [int(c) for c in sys.argv[2:]]
x = np.loadtxt(f"{work}/data.csv", delimiter=",")
s = np.loadtxt(f"{work}/rowvar.csv")
labels = np.loadtxt(f"{work}/labels.csv", delimiter=",", dtype=np.int32)
G = np.loadtxt(f"{work}/ngroups.csv", dtype=np.int32)
one = None
for t in counts:
    a = time.perf_counter()
    d = korval.like(x, s, 0.7, 0.3, labels, G, threads=t)
    b = time.perf_counter()
    if one is None:
        one = d
    if not np.array_equal(one.view(np.uint64), d.view(np.uint64)):
        sys.exit(f"python threads={t}: not the bits of one thread")
    print(t, "%.2f" % (b - a))
PY
while read -r t v; do py_t[$t]=$v; done <"$work/py.txt"

have_r=0
if [ -n "${KORVAL_R_LIBS:-}" ] && R_LIBS="$KORVAL_R_LIBS" Rscript -e 'library(korval)' >/dev/null 2>&1; then
  have_r=1
  R_LIBS="$KORVAL_R_LIBS" Rscript --vanilla - "$work" $counts >"$work/r.txt" <<'RS'
args <- commandArgs(trailingOnly = TRUE)
work <- args[1]; counts <- as.integer(args[-1])
library(korval)
x <- as.matrix(read.csv(file.path(work, "data.csv"), header = FALSE))
s <- scan(file.path(work, "rowvar.csv"), quiet = TRUE)
labels <- as.matrix(read.csv(file.path(work, "labels.csv"), header = FALSE))
G <- scan(file.path(work, "ngroups.csv"), quiet = TRUE)
one <- NULL
for (t in counts) {
  e <- system.time(d <- like(x, s, 0.7, 0.3, labels, ngroups = G, threads = t))[["elapsed"]]
  if (is.null(one)) one <- d
  if (!identical(one, d)) stop("R threads = ", t, ": not the bits of one thread")
  cat(t, sprintf("%.2f", e), "\n")
}
RS
  while read -r t v; do r_t[$t]=$v; done <"$work/r.txt"
fi

table=$work/table.md
{
  echo "Wall time of one \`like\` call, N = $N, n = $n, M = $M, distinct row variances (G uniform in"
  echo "1..n/4+1), $(date -u +%Y-%m-%d) on $(nproc) cores; every thread count gave the bits of one thread."
  echo "The command line's time includes reading the CSV input and writing the table."
  echo
  printf '| threads |'; for t in $counts; do printf ' %s |' "$t"; done; echo
  printf '|---|'; for t in $counts; do printf -- '---|'; done; echo
  printf '| `korval like` (s) |'; for t in $counts; do printf ' %s |' "${cli_t[$t]}"; done; echo
  printf '| Python `korval.like` (s) |'; for t in $counts; do printf ' %s |' "${py_t[$t]}"; done; echo
  if [ "$have_r" = 1 ]; then
    printf '| R `like` (s) |'; for t in $counts; do printf ' %s |' "${r_t[$t]}"; done; echo
  fi
} >"$table"
cat "$table"

# Every routine from C and Python, one core against eight (cores 4-11, taskset).
routines=$work/routines.md
{
  echo "Wall time of one call, the best of 5 rounds of 3 calls, hosts and routines interleaved, $(date -u +%Y-%m-%d): one"
  echo "thread on core 4, eight on cores 4-11 (\`taskset\`); every thread count gave the bits of one thread."
  echo "C: one share of the rows (of the groupings for fit) per thread, its table allocated and"
  echo "touched before the clock starts (the bare library). Python: the korval package, default"
  echo "arguments, row-major input. \`like\`: N = 200000; \`loglike\`: N = 500000, n = 16, M = 50;"
  echo "\`product\`: N = 500000, d = 16, K = 50; \`fit\`: 16000 groupings of 2000 rows x 16 columns."
  echo
  PYTHONPATH="$root/python" KORVAL_LIBRARY="$root/build/KORVAL.so" "$py" scripts/thread-scaling.py \
    "$work" "$work/thread_scaling" 5
} >"$routines"
cat "$routines"

doc=docs/performance.md
put() {  # put BEGIN END HEADING FILE: the file's table between the markers of doc
  "$py" - "$doc" "$4" "$1" "$2" "$3" <<'PY'
import sys
doc, table, begin, end, heading = sys.argv[1:]
text = open(doc).read()
block = begin + "\n## " + heading + "\n\n" + open(table).read() + end
if begin in text and end in text:
    head, rest = text.split(begin, 1)
    text = head + block + rest.split(end, 1)[1]
else:
    text = text.rstrip("\n") + "\n\n" + block + "\n"
open(doc, "w").write(text)
PY
}
put '<!-- host threads: written by scripts/run-thread-scaling.sh -->' '<!-- end of host threads -->' \
  'Hosts on every core' "$table"
put '<!-- routine threads: written by scripts/run-thread-scaling.sh -->' \
  '<!-- end of routine threads -->' 'Every routine on one core and on eight' "$routines"
