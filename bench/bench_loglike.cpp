// `loglike` benchmarks: the library (best target and every supported target) on each workload
// of like_cases(), next to the per-pair Cholesky log density of bench_like.cpp
// (cholesky_log/<workload>). "max_rel_diff" is the largest difference from the log of the
// literal reference's density over the first rows, relative to max(1, |log density|): the
// same quantity as the peer's counter, so that the two are seen to compute the same thing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench_common.h"
#include "internal.h"
#include "korval.h"
#include "reference.h"
#include "workloads.h"

namespace korval_bench {
namespace {

using LikeCall = std::function<void(const LikeWorkload &, double *)>;

// The reference's cost grows as about n^4 per pair; two rows of every grouping are enough to
// show agreement.
constexpr std::int32_t kCheckedRows = 2;

double max_rel_diff(const LikeCase &c, const LikeCall &call) {
  static std::map<std::string, std::vector<double>> cache;
  const LikeWorkload &w = like_workload(c);
  const LikeWorkload r = w.first_rows(kCheckedRows);
  auto it = cache.find(c.name());
  if (it == cache.end()) {
    std::vector<double> dens(static_cast<std::size_t>(r.pairs()));
    call_like(ref::like, r, dens.data());
    it = cache.emplace(c.name(), std::move(dens)).first;
  }
  std::vector<double> got(static_cast<std::size_t>(w.pairs()));
  call(w, got.data());
  double worst = 0;
  for (std::int32_t m = 0; m < w.M; ++m)
    for (std::int32_t i = 0; i < r.N; ++i) {
      const double want =
          std::log(it->second[static_cast<std::size_t>(i) + static_cast<std::size_t>(m) * r.N]);
      const double g = got[static_cast<std::size_t>(i) + static_cast<std::size_t>(m) * w.N];
      worst = std::max(worst, std::fabs(g - want) / std::max(1.0, std::fabs(want)));
    }
  return worst;
}

void run(benchmark::State &state, const std::string &key, const LikeCase &c,
         const LikeCall &call) {
  const LikeWorkload &w = like_workload(c);
  std::vector<double> dens(static_cast<std::size_t>(w.pairs()));
  for (auto _ : state) {
    call(w, dens.data());
    benchmark::DoNotOptimize(dens.data());
    benchmark::ClobberMemory();
  }
  set_pair_counters(state, w.pairs());
  static std::map<std::string, double> checked;
  auto it = checked.find(key);
  if (it == checked.end()) it = checked.emplace(key, max_rel_diff(c, call)).first;
  state.counters["max_rel_diff"] = it->second;
}

benchmark::internal::Benchmark *add(const std::string &name,
                                    std::function<void(benchmark::State &)> body) {
  return benchmark::RegisterBenchmark(name.c_str(),
                                      [body](benchmark::State &state) { body(state); })
      ->Unit(benchmark::kMicrosecond);
}

bool register_loglike_benchmarks() {
  for (const LikeCase &c : like_cases()) {
    const std::string w = c.name();
    add("loglike/" + w, [c, w](benchmark::State &state) {
      run(state, "loglike/" + w, c,
          [](const LikeWorkload &x, double *dens) { call_like(loglike, x, dens); });
    });
    for (int t = 0; t < korval::kTargetCount; ++t) {
      const auto target = static_cast<korval::Target>(t);
      if (!korval::target_supported(target)) continue;
      const std::string name = std::string("loglike_on_") + korval::target_name(target) + "/" + w;
      add(name, [c, target, name](benchmark::State &state) {
        run(state, name, c, [target](const LikeWorkload &x, double *dens) {
          korval::loglike_on(target, x.data.data(), x.dims, x.rowvar.data(), &x.A, &x.B,
                             x.labels.data(), &x.M, x.ngroups.data(), dens);
        });
      });
    }
  }
  return true;
}

const bool registered = register_loglike_benchmarks();

}  // namespace
}  // namespace korval_bench
