// `fit_design` benchmarks: a design that differs by row, pooled per pattern of observed cells.
//   fit_design/stats/N: fit_stats_design of N rows x 8 cells (2 groups of 4), p = 4 (intercept,
//     a per-row age, the cell's time, the cell's group), 13 patterns (missing cells in the
//     first 12 rows only), N = 2,000 and 40,000: the statistics alone, linear in N.
//   fit_design/fit/N: fit_stats_design_fit of that set, one grouping: a fit's cost per pattern,
//     so the same at both N (counters: iterations, us_per_iteration).
//   fit_design/shared_fit/N: fit_stats_fit of the same cells with the age left out (a shared
//     n x 3 design): the shared design's cost per iteration, for comparison.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "korval.h"

namespace korval_bench {
namespace {

struct RowWorkload {
  std::int32_t N, n = 8, p = 4;
  std::vector<double> data, design, shared;
  std::vector<std::int32_t> labels;
};

RowWorkload simulate_rows(std::int32_t N) {
  RowWorkload w;
  w.N = N;
  const std::int32_t n = w.n, p = w.p;
  std::mt19937_64 rng(20270103);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  w.data.assign(static_cast<std::size_t>(N) * n, 0.0);
  w.design.assign(static_cast<std::size_t>(N) * n * p, 0.0);
  for (std::int32_t k = 0; k < n; ++k) w.labels.push_back(1 + k / 4);
  for (std::int32_t i = 0; i < N; ++i) {
    const double age = 20.0 + 50.0 * u(rng), b = 1.2 * z(rng), g[2] = {0.6 * z(rng), 0.6 * z(rng)};
    for (std::int32_t k = 0; k < n; ++k) {
      const double x[4] = {1.0, age, double(k % 4), double(k / 4)};
      for (std::int32_t c = 0; c < p; ++c)
        w.design[static_cast<std::size_t>(i) + static_cast<std::size_t>(k) * N +
                 static_cast<std::size_t>(c) * N * n] = x[c];
      const double y = 5.0 + 0.08 * age + 0.4 * x[2] + 0.7 * x[3] + b + g[k / 4] + z(rng);
      w.data[static_cast<std::size_t>(i) + static_cast<std::size_t>(k) * N] =
          i < 12 && k == i % n ? std::nan("") : y;
    }
  }
  for (std::int32_t k = 0; k < n; ++k)
    for (double v : {1.0, double(k % 4), double(k / 4)}) w.shared.push_back(v);
  // column-major n x 3
  std::vector<double> F(static_cast<std::size_t>(n) * 3);
  for (std::int32_t k = 0; k < n; ++k)
    for (std::int32_t c = 0; c < 3; ++c) F[static_cast<std::size_t>(k + c * n)] = w.shared[static_cast<std::size_t>(k * 3 + c)];
  w.shared = F;
  return w;
}

const RowWorkload &workload(std::int32_t N) {
  static const RowWorkload small = simulate_rows(2000), large = simulate_rows(40000);
  return N == 2000 ? small : large;
}

std::vector<double> design_set(const RowWorkload &w) {
  const std::int32_t dims[3] = {w.N, w.n, w.p};
  double length = 0;
  fit_stats_design_length(w.data.data(), dims, &length);
  std::vector<double> set(static_cast<std::size_t>(length));
  fit_stats_design(w.data.data(), dims, w.design.data(), nullptr, set.data());
  return set;
}

void iteration_counters(benchmark::State &state, const std::vector<double> &est, std::int32_t M) {
  const double it = est[static_cast<std::size_t>(11 * M)];
  state.counters["iterations"] = it;
  state.counters["converged"] = est[static_cast<std::size_t>(10 * M)];
  state.counters["us_per_iteration"] = benchmark::Counter(
      it * 1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_design_stats(benchmark::State &state) {
  const RowWorkload &w = workload(static_cast<std::int32_t>(state.range(0)));
  const std::int32_t dims[3] = {w.N, w.n, w.p};
  std::vector<double> set = design_set(w);
  for (auto _ : state) {
    fit_stats_design(w.data.data(), dims, w.design.data(), nullptr, set.data());
    benchmark::DoNotOptimize(set.data());
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_cell"] = benchmark::Counter(
      static_cast<double>(w.N) * w.n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_design_fit(benchmark::State &state) {
  const RowWorkload &w = workload(static_cast<std::int32_t>(state.range(0)));
  const std::vector<double> set = design_set(w);
  const std::int32_t dims[2] = {w.n, w.p}, M = 1, G = 2, reml = 0;
  std::vector<double> est(KORVAL_FIT_COLUMNS + w.p);
  for (auto _ : state) {
    fit_stats_design_fit(set.data(), dims, w.labels.data(), &M, &G, &reml, est.data());
    benchmark::DoNotOptimize(est.data());
    benchmark::ClobberMemory();
  }
  iteration_counters(state, est, M);
  state.counters["patterns"] = set[5];
}

void BM_shared_fit(benchmark::State &state) {
  const RowWorkload &w = workload(static_cast<std::int32_t>(state.range(0)));
  const std::int32_t sdims[2] = {w.N, w.n};
  double length = 0;
  fit_stats_length(w.data.data(), sdims, &length);
  std::vector<double> set(static_cast<std::size_t>(length));
  fit_stats(w.data.data(), sdims, nullptr, set.data());
  const std::int32_t dims[2] = {w.n, 3}, M = 1, G = 2, reml = 0;
  std::vector<double> est(KORVAL_FIT_COLUMNS + 3);
  for (auto _ : state) {
    fit_stats_fit(set.data(), dims, w.shared.data(), w.labels.data(), &M, &G, &reml, est.data());
    benchmark::DoNotOptimize(est.data());
    benchmark::ClobberMemory();
  }
  iteration_counters(state, est, M);
}

BENCHMARK(BM_design_stats)->Name("fit_design/stats")->Arg(2000)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_design_fit)->Name("fit_design/fit")->Arg(2000)->Arg(40000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_shared_fit)->Name("fit_design/shared_fit")->Arg(2000)->Arg(40000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korval_bench
