#!/usr/bin/env bash
# The libFuzzer targets (clang 14, AddressSanitizer and UndefinedBehaviorSanitizer): builds them
# in build-fuzz/ (the fuzz preset) and runs each for a bounded time from the seed corpus in fuzz/corpus/<target>/,
# printing its executions and coverage. Fails on any crash, sanitizer report or mismatch.
#   KORVAL_FUZZ_SECONDS  time per target (default 60)
#   KORVAL_FUZZ_TARGETS  which targets (default: fuzz_like fuzz_product fuzz_loglike fuzz_fit)
# The library is built with its debug assertions (KORVAL_DEBUG_ASSERTS).
# A failing input is left as build-fuzz/artifacts/<target>/crash-*; replay it with
#   build-fuzz/fuzz/<target> build-fuzz/artifacts/<target>/crash-...
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
korval_need_build_tools
korval_need clang-14 libclang-rt-14-dev llvm-14
seconds=${KORVAL_FUZZ_SECONDS:-60}
jobs=$(korval_jobs)
# The fuzz preset: the library instrumented for coverage and the sanitizers, the targets
# with libFuzzer's main.
cmake --preset fuzz >/dev/null
targets=${KORVAL_FUZZ_TARGETS:-fuzz_like fuzz_product fuzz_loglike fuzz_fit}
# shellcheck disable=SC2086
cmake --build --preset fuzz -j"$jobs" --target $targets

status=0
summary=""
for t in $targets; do
  name=${t#fuzz_}
  work="build-fuzz/corpus/$name"     # the seeds plus what the fuzzer finds; the repo stays clean
  art="build-fuzz/artifacts/$name"
  mkdir -p "$work" "$art"
  log="build-fuzz/$t.log"
  echo "== $t: ${seconds}s"
  set +e
  ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build-fuzz/fuzz/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 \
      -max_len=4096 -print_final_stats=1 -artifact_prefix="$art/" \
      "$work" "fuzz/corpus/$name" >"$log" 2>&1
  rc=$?
  set -e
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(echo "$last" | grep -o 'cov: [0-9]*' || true)
  ft=$(echo "$last" | grep -o 'ft: [0-9]*' || true)
  corp=$(echo "$last" | grep -o 'corp: [0-9/]*[a-zA-Z]*' || true)
  line="$t: exit $rc, executions ${execs:-?}, ${cov:-cov: ?}, ${ft:-ft: ?}, ${corp:-corp: ?}"
  echo "$line"
  summary="$summary$line"$'\n'
  if [ "$rc" -ne 0 ]; then
    status=1
    echo "---- $t failed; the end of its log ($log):"
    tail -40 "$log"
  fi
done
echo "== fuzzing summary"
printf '%s' "$summary"
exit $status
