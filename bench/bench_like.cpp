// `like` benchmarks: the literal reference, the library (best target and every supported
// target) and the per-pair Cholesky peers, on each workload of like_cases().
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
#include "internal.h"
#include "korval.h"
#include "reference.h"
#include "workloads.h"
#ifdef KORVAL_BENCH_HAVE_OPENBLAS
#include "peers.h"
#endif

namespace korval_bench {
namespace {

using LikeCall = std::function<void(const LikeWorkload &, double *)>;

// Rows of the workload that the reference runs: its cost grows as about n^4 per pair (G ~ n/4
// updates of 2n^3), so it gets enough rows for about 20 ms a call and never the whole table at
// large n. Every grouping is kept, so the mix of group counts is the workload's.
std::int32_t reference_rows(const LikeWorkload &w) {
  const double n = w.n;
  const double est_us_per_pair = std::max(0.05, 2.0 * std::pow(n / 8.0, 4.0));
  const double rows = std::ceil(20000.0 / (est_us_per_pair * w.M));
  return static_cast<std::int32_t>(std::min<double>(w.N, std::max(1.0, rows)));
}

const LikeWorkload &reference_workload(const LikeCase &c) {
  static std::map<std::string, std::unique_ptr<LikeWorkload>> cache;
  auto &slot = cache[c.name()];
  if (!slot) {
    const LikeWorkload &w = like_workload(c);
    slot.reset(new LikeWorkload(w.first_rows(reference_rows(w))));
  }
  return *slot;
}

// The reference's densities of the reference rows, computed once per workload.
const std::vector<double> &reference_dens(const LikeCase &c) {
  static std::map<std::string, std::vector<double>> cache;
  auto it = cache.find(c.name());
  if (it != cache.end()) return it->second;
  const LikeWorkload &r = reference_workload(c);
  std::vector<double> dens(static_cast<std::size_t>(r.pairs()));
  call_like(ref::like, r, dens.data());
  return cache.emplace(c.name(), std::move(dens)).first->second;
}

void run(benchmark::State &state, const LikeWorkload &w, const LikeCall &call) {
  std::vector<double> dens(static_cast<std::size_t>(w.pairs()));
  for (auto _ : state) {
    call(w, dens.data());
    benchmark::DoNotOptimize(dens.data());
    benchmark::ClobberMemory();
  }
  set_pair_counters(state, w.pairs());
}

// A library method: timed on the whole workload, and its densities of the reference rows
// compared with the reference's bit for bit ("mismatches": elements that differ, a NaN
// matching any NaN). "required_speedup" is the workload's mark over the reference.
void run_library(benchmark::State &state, const std::string &key, const LikeCase &c,
                 const LikeCall &call) {
  const LikeWorkload &w = like_workload(c);
  run(state, w, call);
  state.counters["required_speedup"] = c.required_speedup;
  static std::map<std::string, double> checked;
  auto it = checked.find(key);
  if (it != checked.end()) {
    state.counters["mismatches"] = it->second;
    return;
  }
  std::vector<double> dens(static_cast<std::size_t>(w.pairs()));
  call(w, dens.data());
  const LikeWorkload &r = reference_workload(c);
  const std::vector<double> &want = reference_dens(c);
  double mismatches = 0;
  for (std::int32_t m = 0; m < w.M; ++m)
    for (std::int32_t i = 0; i < r.N; ++i)
      if (!same_value(dens[static_cast<std::size_t>(i) + static_cast<std::size_t>(m) * w.N],
                      want[static_cast<std::size_t>(i) + static_cast<std::size_t>(m) * r.N]))
        ++mismatches;
  state.counters["mismatches"] = checked[key] = mismatches;
}

#ifdef KORVAL_BENCH_HAVE_OPENBLAS
// A peer: timed on the whole workload; "max_rel_diff" is its largest difference from the
// reference on the reference rows, relative to the reference density (for a log density:
// relative to max(1, |log reference|)), to show that it computes the same quantity.
void run_peer(benchmark::State &state, const std::string &key, const LikeCase &c,
              const LikeCall &call, bool log) {
  const LikeWorkload &w = like_workload(c);
  run(state, w, call);
  static std::map<std::string, double> checked;
  auto it = checked.find(key);
  if (it != checked.end()) {
    state.counters["max_rel_diff"] = it->second;
    return;
  }
  std::vector<double> dens(static_cast<std::size_t>(w.pairs()));
  call(w, dens.data());
  const LikeWorkload &r = reference_workload(c);
  const std::vector<double> &want = reference_dens(c);
  double worst = 0;
  for (std::int32_t m = 0; m < w.M; ++m)
    for (std::int32_t i = 0; i < r.N; ++i) {
      const double got = dens[static_cast<std::size_t>(i) + static_cast<std::size_t>(m) * w.N];
      const double density = want[static_cast<std::size_t>(i) + static_cast<std::size_t>(m) * r.N];
      const double ref = log ? std::log(density) : density;
      const double scale = log ? std::max(1.0, std::fabs(ref)) : std::fabs(ref);
      worst = std::max(worst, std::fabs(got - ref) / scale);
    }
  state.counters["max_rel_diff"] = checked[key] = worst;
}
#endif

benchmark::internal::Benchmark *add(const std::string &name,
                                    std::function<void(benchmark::State &)> body) {
  return benchmark::RegisterBenchmark(name.c_str(),
                                      [body](benchmark::State &state) { body(state); })
      ->Unit(benchmark::kMicrosecond);
}

bool register_like_benchmarks() {
  for (const LikeCase &c : like_cases()) {
    const std::string w = c.name();
    add("like_reference/" + w, [c](benchmark::State &state) {
      run(state, reference_workload(c),
          [](const LikeWorkload &r, double *dens) { call_like(ref::like, r, dens); });
    });
    add("like/" + w, [c, w](benchmark::State &state) {
      run_library(state, "like/" + w, c,
                  [](const LikeWorkload &x, double *dens) { call_like(like, x, dens); });
    });
    for (int t = 0; t < korval::kTargetCount; ++t) {
      const auto target = static_cast<korval::Target>(t);
      if (!korval::target_supported(target)) continue;
      const std::string name = std::string("like_on_") + korval::target_name(target) + "/" + w;
      add(name, [c, target, name](benchmark::State &state) {
        run_library(state, name, c, [target](const LikeWorkload &x, double *dens) {
          korval::like_on(target, x.data.data(), x.dims, x.rowvar.data(), &x.A, &x.B,
                          x.labels.data(), &x.M, x.ngroups.data(), dens);
        });
      });
    }
#ifdef KORVAL_BENCH_HAVE_OPENBLAS
    add("cholesky/" + w, [c, w](benchmark::State &state) {
      run_peer(
          state, "cholesky/" + w, c,
          [](const LikeWorkload &x, double *dens) { call_like(cholesky_like, x, dens); }, false);
    });
    add("cholesky_log/" + w, [c, w](benchmark::State &state) {
      run_peer(
          state, "cholesky_log/" + w, c,
          [](const LikeWorkload &x, double *dens) { call_like(cholesky_loglike, x, dens); }, true);
    });
#endif
  }
  return true;
}

const bool registered = register_like_benchmarks();

}  // namespace
}  // namespace korval_bench
