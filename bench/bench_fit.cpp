// `fit` benchmarks: ML and REML fits of simulated data.
//   fit/splitplot/{ml,reml}: one grouping of a 2000-row, 12-column split-plot (3 groups of 4
//     columns, an intercept), s = 1, A = 0.5, B = 0.8;
//   fit/candidates/{ml,reml}: 1000 random groupings (labels 1..4) of 200 rows x 16 columns, one
//     call on one thread;
//   fit/candidates_threads/ml: the same groupings split over every core (one call per thread on
//     its share of the groupings, as the hosts do).
//   fit/rows/N: 20 groupings (the true one, then random labels 1..3) of N rows x 12 columns
//     (a tenth of the cells missing at random in the first 12 rows only, so 13 patterns), N =
//     2,000 and 40,000: linear in N means the second at most 20x the first; the statistics per
//     pattern are shared by every grouping, so a grouping's own cost does not grow with N.
//   fit/stats: fit_stats of 262,144 rows x 16 columns (one pattern), the statistics alone.
// Counters: loglik (of the first grouping), converged (fraction of groupings), iterations (mean).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "korval.h"

namespace korval_bench {
namespace {

// Times fit on simulated tables held in memory. simulate draws a table with candidate groupings
// from a fixed seed, and splitplot and candidates each keep one such table from first use, so the
// ML and REML variants fit identical data. The single-threaded benchmarks go through run, which
// times call and then lets counters summarise the estimates left by the last iteration. The
// threaded benchmark cuts the same candidates into separate workloads before timing starts, then
// launches and joins one thread per share inside every iteration.
struct FitWorkload {
  std::int32_t N, n, p, M;
  std::vector<double> data, design;
  std::vector<std::int32_t> labels, ngroups;
};

// Rows with an intercept of 10, a common effect, one effect per (row, group of `truth`) and
// residual noise.
FitWorkload simulate(std::int32_t N, std::int32_t n, std::int32_t groups, std::int32_t M,
                     std::uint64_t seed) {
  FitWorkload w;
  w.N = N, w.n = n, w.p = 1, w.M = M;
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<std::int32_t> truth(static_cast<std::size_t>(n));
  // Integer division cuts the columns into contiguous groups with labels from 1: with n = 12 and
  // groups = 3, columns 0-3 get 1, 4-7 get 2 and 8-11 get 3.
  for (std::int32_t k = 0; k < n; ++k) truth[static_cast<std::size_t>(k)] = 1 + k * groups / n;
  w.data.assign(static_cast<std::size_t>(N) * static_cast<std::size_t>(n), 0.0);
  std::vector<double> ge(static_cast<std::size_t>(groups));
  for (std::int32_t i = 0; i < N; ++i) {
    // A and B are variances, so the standard normal draws are scaled by their square roots. All
    // draws come from one generator, so reordering them changes the data for a given seed.
    const double b = std::sqrt(0.8) * z(rng);
    // Redrawn for every row: columns of one group share a value within a row, never across rows.
    for (auto &g : ge) g = std::sqrt(0.5) * z(rng);
    for (std::int32_t k = 0; k < n; ++k)
      w.data[static_cast<std::size_t>(i) + static_cast<std::size_t>(k) * N] =
          10.0 + b + ge[static_cast<std::size_t>(truth[static_cast<std::size_t>(k)] - 1)] + z(rng);
  }
  w.design.assign(static_cast<std::size_t>(n), 1.0);
  w.labels.assign(static_cast<std::size_t>(M) * static_cast<std::size_t>(n), 0);
  // Every grouping declares the same group count, even where its random labels happen to leave a
  // group without columns.
  w.ngroups.assign(static_cast<std::size_t>(M), groups);
  std::uniform_int_distribution<std::int32_t> lab(1, groups);
  // Grouping 0 is the one that generated the data, so the loglik counter, which reads the first
  // grouping, describes the true structure. Labels are stored with the grouping index running
  // fastest, at m + k * M.
  for (std::int32_t m = 0; m < M; ++m)
    for (std::int32_t k = 0; k < n; ++k)
      w.labels[static_cast<std::size_t>(m) + static_cast<std::size_t>(k) * M] =
          m == 0 ? truth[static_cast<std::size_t>(k)] : lab(rng);
  return w;
}

const FitWorkload &splitplot() {
  static const FitWorkload w = simulate(2000, 12, 3, 1, 20261225);
  return w;
}

const FitWorkload &candidates() {
  static const FitWorkload w = simulate(200, 16, 4, 1000, 20261226);
  return w;
}

const FitWorkload &rows(std::int32_t N) {
  static FitWorkload w2 = simulate(2000, 12, 3, 20, 20261227), w40 = simulate(40000, 12, 3, 20, 20261227);
  static bool holes = false;
  if (!holes) {
    for (FitWorkload *w : {&w2, &w40})
      for (std::int32_t i = 0; i < 12; ++i) w->data[static_cast<std::size_t>(i) + static_cast<std::size_t>(i) * static_cast<std::size_t>(w->N)] = std::nan("");
    holes = true;
  }
  return N == 2000 ? w2 : w40;
}

void call(const FitWorkload &w, std::int32_t reml, double *est) {
  const std::int32_t dims[3] = {w.N, w.n, w.p};
  fit(w.data.data(), dims, w.design.data(), w.labels.data(), &w.M, w.ngroups.data(), &reml, est);
}

void counters(benchmark::State &state, const FitWorkload &w, const std::vector<double> &est) {
  double conv = 0, it = 0;
  for (std::int32_t m = 0; m < w.M; ++m) {
    // est has one row per grouping and is stored column by column, so column 10 of grouping m sits
    // at m + 10 * M; with M = 1000, grouping 3 is at 10003. A NaN in any row makes the mean NaN.
    conv += est[static_cast<std::size_t>(m + 10 * w.M)];
    it += est[static_cast<std::size_t>(m + 11 * w.M)];
  }
  state.counters["loglik"] = est[0];
  state.counters["converged"] = conv / w.M;
  state.counters["iterations"] = it / w.M;
}

void run(benchmark::State &state, const FitWorkload &w, std::int32_t reml) {
  std::vector<double> est(static_cast<std::size_t>(w.M) *
                          static_cast<std::size_t>(KORVAL_FIT_COLUMNS + w.p));
  for (auto _ : state) {
    call(w, reml, est.data());
    benchmark::DoNotOptimize(est.data());
    benchmark::ClobberMemory();
  }
  counters(state, w, est);
  // The rate multiplies M by the iteration count before dividing by time: 1000 groupings over 50
  // iterations in 2 s give 25000 per second.
  state.counters["groupings_per_s"] =
      benchmark::Counter(static_cast<double>(w.M), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_splitplot_ml(benchmark::State &state) { run(state, splitplot(), 0); }
void BM_splitplot_reml(benchmark::State &state) { run(state, splitplot(), 1); }
void BM_candidates_ml(benchmark::State &state) { run(state, candidates(), 0); }
void BM_rows_ml(benchmark::State &state) {
  run(state, rows(static_cast<std::int32_t>(state.range(0))), 0);
  state.counters["ns_per_cell"] = benchmark::Counter(
      static_cast<double>(state.range(0)) * 12.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
void BM_candidates_reml(benchmark::State &state) { run(state, candidates(), 1); }

// The groupings split into one contiguous share per thread, each its own labels table.
void BM_candidates_threads_ml(benchmark::State &state) {
  const FitWorkload &w = candidates();
  // hardware_concurrency may return 0 when the count is unknown, which would otherwise divide by
  // zero below.
  const unsigned T = std::max(1u, std::thread::hardware_concurrency());
  std::vector<FitWorkload> shares;
  for (unsigned t = 0; t < T; ++t) {
    // Each share ends where the next begins, so none is lost or repeated: M = 1000 and T = 3 give
    // 0-333, 333-666 and 666-1000, upper ends excluded. With more threads than groupings some
    // shares are empty and are skipped.
    const std::int32_t lo = static_cast<std::int32_t>(static_cast<long>(w.M) * t / T);
    const std::int32_t hi = static_cast<std::int32_t>(static_cast<long>(w.M) * (t + 1) / T);
    if (hi <= lo) continue;
    FitWorkload s;
    s.N = w.N, s.n = w.n, s.p = w.p, s.M = hi - lo;
    s.data = w.data;
    s.design = w.design;
    s.ngroups.assign(static_cast<std::size_t>(s.M), w.ngroups[0]);
    s.labels.resize(static_cast<std::size_t>(s.M) * static_cast<std::size_t>(w.n));
    // The labels must be repacked because the stride between columns shrinks from w.M to s.M.
    for (std::int32_t k = 0; k < w.n; ++k)
      for (std::int32_t m = 0; m < s.M; ++m)
        s.labels[static_cast<std::size_t>(m) + static_cast<std::size_t>(k) * s.M] =
            w.labels[static_cast<std::size_t>(lo + m) + static_cast<std::size_t>(k) * w.M];
    shares.push_back(std::move(s));
  }
  // Each thread writes only to its own vector, sized before timing, so the workers need no
  // locking.
  std::vector<std::vector<double>> est(shares.size());
  for (std::size_t t = 0; t < shares.size(); ++t)
    est[t].resize(static_cast<std::size_t>(shares[t].M) * (KORVAL_FIT_COLUMNS + 1));
  for (auto _ : state) {
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it while earlier threads may still be
    // starting. Thread start and join are part of the measured time.
    for (std::size_t t = 0; t < shares.size(); ++t)
      threads.emplace_back([&, t] { call(shares[t], 0, est[t].data()); });
    for (auto &th : threads) th.join();
    benchmark::ClobberMemory();
  }
  state.counters["threads"] = static_cast<double>(shares.size());
  state.counters["groupings_per_s"] =
      benchmark::Counter(static_cast<double>(w.M), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_splitplot_ml)->Name("fit/splitplot/ml")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_splitplot_reml)->Name("fit/splitplot/reml")->Unit(benchmark::kMillisecond);
void BM_stats(benchmark::State &state) {
  static const FitWorkload w = simulate(262144, 16, 4, 1, 20261228);
  const std::int32_t dims[2] = {w.N, w.n};
  double length = 0;
  fit_stats_length(w.data.data(), dims, &length);
  std::vector<double> set(static_cast<std::size_t>(length));
  for (auto _ : state) {
    fit_stats(w.data.data(), dims, nullptr, set.data());
    benchmark::DoNotOptimize(set.data());
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_cell"] = benchmark::Counter(
      static_cast<double>(w.N) * w.n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_stats)->Name("fit/stats")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rows_ml)->Name("fit/rows")->Arg(2000)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_candidates_ml)->Name("fit/candidates/ml")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_candidates_reml)->Name("fit/candidates/reml")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_candidates_threads_ml)
    ->Name("fit/candidates_threads/ml")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace korval_bench
