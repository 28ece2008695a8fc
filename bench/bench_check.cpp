// `check` benchmarks: the status table of each workload of like_cases(), to be read against
// like/<workload> on the same arguments (bench_like.cpp). The workloads have B = 0.3 > 0; the
// _negB variants run both routines with B = -0.1 s_min / n (B < 0, every intermediate far from
// singular), where check also bounds w. Counter "fine": the share of pairs at status 0.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "bench_common.h"
#include "korval.h"
#include "workloads.h"

namespace korval_bench {
namespace {

void run_check(benchmark::State &state, const LikeWorkload &w) {
  std::vector<std::int32_t> status(static_cast<std::size_t>(w.pairs()));
  for (auto _ : state) {
    check(w.dims, w.rowvar.data(), &w.A, &w.B, w.labels.data(), &w.M, w.ngroups.data(),
          status.data());
    benchmark::DoNotOptimize(status.data());
    benchmark::ClobberMemory();
  }
  set_pair_counters(state, w.pairs());
  const auto fine = std::count(status.begin(), status.end(), KORVAL_CHECK_FINE);
  state.counters["fine"] = static_cast<double>(fine) / static_cast<double>(w.pairs());
}

void run_like(benchmark::State &state, const LikeWorkload &w) {
  std::vector<double> dens(static_cast<std::size_t>(w.pairs()));
  for (auto _ : state) {
    call_like(like, w, dens.data());
    benchmark::DoNotOptimize(dens.data());
    benchmark::ClobberMemory();
  }
  set_pair_counters(state, w.pairs());
}

const LikeWorkload &negative_b(const LikeCase &c) {
  static std::vector<std::pair<std::string, LikeWorkload>> cache;
  for (const auto &e : cache)
    if (e.first == c.name()) return e.second;
  LikeWorkload w = like_workload(c);
  w.B = -0.1 * *std::min_element(w.rowvar.begin(), w.rowvar.end()) / w.n;
  cache.emplace_back(c.name(), std::move(w));
  return cache.back().second;
}

bool register_check_benchmarks() {
  for (const LikeCase &c : like_cases()) {
    const std::string w = c.name();
    benchmark::RegisterBenchmark(("check/" + w).c_str(), [c](benchmark::State &state) {
      run_check(state, like_workload(c));
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("check_negB/" + w).c_str(), [c](benchmark::State &state) {
      run_check(state, negative_b(c));
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("like_negB/" + w).c_str(), [c](benchmark::State &state) {
      run_like(state, negative_b(c));
    })->Unit(benchmark::kMicrosecond);
  }
  return true;
}

const bool registered = register_check_benchmarks();

}  // namespace
}  // namespace korval_bench
