#!/usr/bin/env bash
# Wall time of one large `korval like` on 1, 2, 4, 8 and all cores, and that the tables are the
# same to the bit: N = 200000 rows of n = 16 columns, M = 50 groupings, a distinct rowvar per
# row. Builds the library and korval in build/ (KORVAL_BUILD_DIR) first. The figures are only
# meaningful on an otherwise idle machine.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
korval_need_build_tools
korval_need bc
dir=${KORVAL_BUILD_DIR:-build}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j"$(nproc)" --target KORVAL korval >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
N=${KORVAL_TIME_ROWS:-200000}
awk -v N="$N" 'BEGIN { srand(7); for (i = 0; i < N; i++) { line = "";
  for (k = 0; k < 16; k++) line = line (k ? "," : "") sprintf("%.17g", 4 * rand() - 2);
  print line } }' >"$work/data.csv"
awk -v N="$N" 'BEGIN { srand(8); for (i = 0; i < N; i++) printf "%.17g\n", 0.5 + rand() }' \
  >"$work/rowvar.csv"
awk 'BEGIN { srand(9); for (m = 0; m < 50; m++) { line = "";
  for (k = 0; k < 16; k++) line = line (k ? "," : "") int(6 * rand()); print line } }' \
  >"$work/labels.csv"
cores=$(nproc)
echo "korval like, N = $N, n = 16, M = 50, distinct rowvar ($cores cores here)"
for threads in 1 2 4 8 all; do
  opt=()
  [ "$threads" = all ] || opt=(--threads "$threads")
  start=$(date +%s.%N)
  "./$dir/korval" like --data "$work/data.csv" --labels "$work/labels.csv" \
    --rowvar-file "$work/rowvar.csv" --groupvar 0.7 --commonvar 0.3 "${opt[@]}" \
    --out "$work/table-$threads.csv"
  end=$(date +%s.%N)
  printf '  threads %-4s %6.2f s\n' "$threads" "$(echo "$end - $start" | bc)"
done
if [ "$(md5sum "$work"/table-*.csv | awk '{print $1}' | sort -u | wc -l)" -ne 1 ]; then
  echo "the tables differ between thread counts" >&2
  exit 1
fi
echo "  every table the same to the bit"
