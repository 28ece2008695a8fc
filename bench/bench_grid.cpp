// The grid of `like` workloads over n and the number of groups G, against the Cholesky peers:
//
//   grid/distinct_n<n>_G<G>_M<M>_N<N>/<method>   every n in 4..256, G = 2, n/4 and n, M = 20
//                                                (and M = 200 at G = n), distinct variances;
//                                                methods like_on_<target>, cholesky (per pair),
//                                                loglike_on_<target>, cholesky_log (per pair)
//   grid/varied_n<n>_G<G>_M20_N<N>/<method>     as distinct, but each grouping's G group sizes
//                                                random (every group non-empty, the other
//                                                columns' labels uniform in 1..G), so that
//                                                groupings seldom share their sizes
//   grid/equal_n<n>_G<G>_M20_N4000/<method>      equal variances, n to 64; methods
//                                                like_on_<target>, cholesky_per_grouping
//                                                (one factorisation per grouping, rows solved
//                                                by dtrsm in blocks)
//   grid/memory_n<n>_G<G>_M20_N<N>/<method>      N = 10^4 and 10^6 at n = 4, 8, 16: the time per
//                                                pair of a large call against a small one
//
// A grouping has exactly G non-empty groups; outside `varied`, of floor(n/G) or ceil(n/G)
// columns, its labels in a random order of the columns. N is chosen so that one call of the per-pair Cholesky takes some
// tens of milliseconds. Every library result is compared bit for bit ("mismatches") with the
// literal reference on as many first rows as it computes in about half a second, and where even
// one row costs more than that, with the baseline target on every row (the tests hold the
// baseline target to the reference at every size).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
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

struct GridCase {
  std::string kind;  // "distinct", "varied", "equal" or "memory"
  std::int32_t n, G, M, N;
  std::string name() const {
    return kind + "_n" + std::to_string(n) + "_G" + std::to_string(G) + "_M" + std::to_string(M) +
           "_N" + std::to_string(N);
  }
};

// Microseconds per pair of the per-pair Cholesky, roughly, for choosing N.
double cholesky_us(std::int32_t n) { return std::max(0.4, 6.5 * std::pow(n / 64.0, 3.0)); }

std::int32_t rows_for(std::int32_t n, std::int32_t M) {
  const double rows = std::round(30000.0 / (cholesky_us(n) * M));
  return static_cast<std::int32_t>(std::max(4.0, rows));
}

std::vector<GridCase> grid_cases() {
  std::vector<GridCase> cases;
  const std::int32_t sizes[] = {4, 8, 16, 32, 64, 128, 256};
  for (std::int32_t n : sizes) {
    std::vector<std::int32_t> groups = {2, std::max(1, n / 4), n};
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    for (std::int32_t G : groups) cases.push_back({"distinct", n, G, 20, rows_for(n, 20)});
    for (std::int32_t G : groups)
      if (G < n) cases.push_back({"varied", n, G, 20, rows_for(n, 20)});
    cases.push_back({"distinct", n, n, 200, rows_for(n, 200)});
    if (n <= 64) cases.push_back({"equal", n, std::max(1, n / 4), 20, 4000});
  }
  for (std::int32_t n : {4, 8, 16})
    for (std::int32_t N : {10000, 1000000}) cases.push_back({"memory", n, std::max(1, n / 4), 20, N});
  return cases;
}

LikeWorkload make_grid_workload(const GridCase &c) {
  LikeWorkload w;
  w.name = c.name();
  w.variances = c.kind == "equal" ? Variances::kEqual : Variances::kDistinct;
  w.N = c.N;
  w.n = c.n;
  w.M = c.M;
  w.dims[0] = c.N;
  w.dims[1] = c.n;
  Rng rng(mix_seed({3, c.kind == "equal" ? 1u : c.kind == "memory" ? 2u : c.kind == "varied" ? 3u : 0u,
                    static_cast<std::uint64_t>(c.N), static_cast<std::uint64_t>(c.n),
                    static_cast<std::uint64_t>(c.G), static_cast<std::uint64_t>(c.M)}));
  const std::size_t Nz = static_cast<std::size_t>(c.N), nz = static_cast<std::size_t>(c.n),
                    Mz = static_cast<std::size_t>(c.M);
  w.data.resize(Nz * nz);
  for (double &x : w.data) x = rng.uniform(-0.9, 0.9);
  w.rowvar.resize(Nz);
  for (double &s : w.rowvar) s = w.variances == Variances::kDistinct ? rng.uniform(0.2, 2.0) : 1.3;
  w.ngroups.assign(Mz, c.G);
  w.labels.resize(Mz * nz);
  std::vector<std::int32_t> order(nz);
  for (std::size_t m = 0; m < Mz; ++m) {
    std::iota(order.begin(), order.end(), 0);
    for (std::size_t k = nz; k > 1; --k)  // Fisher-Yates with our own generator
      std::swap(order[k - 1], order[static_cast<std::size_t>(rng.integer(0, static_cast<std::int32_t>(k - 1)))]);
    for (std::size_t k = 0; k < nz; ++k) {
      // the first G columns of the order hold one group each; the rest go anywhere (varied) or
      // round the groups in turn (balanced)
      const std::int32_t label =
          k < static_cast<std::size_t>(c.G) || c.kind != "varied"
              ? static_cast<std::int32_t>(k % static_cast<std::size_t>(c.G)) + 1
              : rng.integer(1, c.G);
      w.labels[m + static_cast<std::size_t>(order[k]) * Mz] = label;
    }
  }
  return w;
}

const LikeWorkload &grid_workload(const GridCase &c) {
  static std::map<std::string, std::unique_ptr<LikeWorkload>> cache;
  auto &slot = cache[c.name()];
  if (!slot) slot.reset(new LikeWorkload(make_grid_workload(c)));
  return *slot;
}

// Seconds of the literal reference for one row with all its groupings, roughly (2n^3 per
// group update at about a multiply-add a nanosecond).
double reference_row_seconds(const GridCase &c) {
  const double n = c.n;
  return c.M * (1e-9 * (2.0 * c.G * n * n * n + 2.0 * n * n));
}

// The values every library result must equal: the reference's on its first rows, or the
// baseline target's on every row; `rows` says how many rows are compared.
struct Expected {
  std::vector<double> dens;
  std::int32_t rows = 0;
  const char *source = "";
};

const Expected &expected(const GridCase &c) {
  static std::map<std::string, std::unique_ptr<Expected>> cache;
  auto &slot = cache[c.name()];
  if (slot) return *slot;
  slot.reset(new Expected);
  const LikeWorkload &w = grid_workload(c);
  const double per_row = reference_row_seconds(c);
  if (per_row <= 0.5) {
    const auto rows = static_cast<std::int32_t>(std::min<double>(w.N, std::max(1.0, 0.5 / per_row)));
    const LikeWorkload r = w.first_rows(rows);
    slot->dens.resize(static_cast<std::size_t>(r.pairs()));
    call_like(ref::like, r, slot->dens.data());
    slot->rows = rows;
    slot->source = "reference";
  } else {
    slot->dens.resize(static_cast<std::size_t>(w.pairs()));
    korval::like_on(korval::Target::kBaseline, w.data.data(), w.dims, w.rowvar.data(), &w.A, &w.B,
                    w.labels.data(), &w.M, w.ngroups.data(), slot->dens.data());
    slot->rows = w.N;
    slot->source = "baseline";
  }
  return *slot;
}

double mismatches(const GridCase &c, const std::vector<double> &dens) {
  const LikeWorkload &w = grid_workload(c);
  const Expected &e = expected(c);
  double count = 0;
  for (std::int32_t m = 0; m < w.M; ++m)
    for (std::int32_t i = 0; i < e.rows; ++i)
      if (!same_value(dens[static_cast<std::size_t>(i) + static_cast<std::size_t>(m) * w.N],
                      e.dens[static_cast<std::size_t>(i) + static_cast<std::size_t>(m) * e.rows]))
        ++count;
  return count;
}

using Method = std::function<void(const LikeWorkload &, double *)>;

void run(benchmark::State &state, const GridCase &c, const Method &method, bool check) {
  const LikeWorkload &w = grid_workload(c);
  std::vector<double> dens(static_cast<std::size_t>(w.pairs()));
  for (auto _ : state) {
    method(w, dens.data());
    benchmark::DoNotOptimize(dens.data());
    benchmark::ClobberMemory();
  }
  set_pair_counters(state, w.pairs());
  state.counters["n"] = c.n;
  state.counters["G"] = c.G;
  state.counters["M"] = c.M;
  state.counters["N"] = c.N;
  if (check) {
    state.counters["mismatches"] = mismatches(c, dens);
    state.SetLabel(std::string("checked against the ") + expected(c).source);
  }
}

bool register_grid() {
  for (const GridCase &c : grid_cases()) {
    const std::string prefix = "grid/" + c.name() + "/";
    for (int t = 0; t < korval::kTargetCount; ++t) {
      const auto target = static_cast<korval::Target>(t);
      if (!korval::target_supported(target)) continue;
      benchmark::RegisterBenchmark(
          (prefix + "like_on_" + korval::target_name(target)).c_str(),
          [c, target](benchmark::State &state) {
            run(state, c,
                [target](const LikeWorkload &x, double *dens) {
                  korval::like_on(target, x.data.data(), x.dims, x.rowvar.data(), &x.A, &x.B,
                                  x.labels.data(), &x.M, x.ngroups.data(), dens);
                },
                true);
          })
          ->Unit(benchmark::kMillisecond);
      if (c.kind == "distinct" || c.kind == "varied")
        benchmark::RegisterBenchmark(
            (prefix + "loglike_on_" + korval::target_name(target)).c_str(),
            [c, target](benchmark::State &state) {
              run(state, c,
                  [target](const LikeWorkload &x, double *dens) {
                    korval::loglike_on(target, x.data.data(), x.dims, x.rowvar.data(), &x.A,
                                       &x.B, x.labels.data(), &x.M, x.ngroups.data(), dens);
                  },
                  false);
            })
            ->Unit(benchmark::kMillisecond);
    }
#ifdef KORVAL_BENCH_HAVE_OPENBLAS
    if (c.kind == "distinct" || c.kind == "varied") {
      benchmark::RegisterBenchmark((prefix + "cholesky").c_str(), [c](benchmark::State &state) {
        run(state, c,
            [](const LikeWorkload &x, double *dens) { call_like(cholesky_like, x, dens); }, false);
      })->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark((prefix + "cholesky_log").c_str(), [c](benchmark::State &state) {
        run(state, c,
            [](const LikeWorkload &x, double *dens) { call_like(cholesky_loglike, x, dens); },
            false);
      })->Unit(benchmark::kMillisecond);
    }
    if (c.kind == "equal") {
      benchmark::RegisterBenchmark(
          (prefix + "cholesky_per_grouping").c_str(), [c](benchmark::State &state) {
            run(state, c,
                [](const LikeWorkload &x, double *dens) {
                  call_like(cholesky_like_per_grouping, x, dens);
                },
                false);
          })
          ->Unit(benchmark::kMillisecond);
    }
#endif
  }
  return true;
}

const bool registered = register_grid();

}  // namespace
}  // namespace korval_bench
