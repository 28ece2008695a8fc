// The crossover between like's row table and class form (plan.h): both plans forced on the
// same groupings, where choose_plan picks one of them by n, the vector width and the number of
// non-empty groups.
//
//   plans/<kind>_n<n>_G<G>_M20_N<N>/<strategy>_on_<target>
//       strategy "row_table" or "class_form", every target the CPU supports; kind "shared":
//       every grouping has exactly G non-empty groups of floor(n/G) or ceil(n/G) columns in a
//       random order of the columns, so all share one build per row (driver-inl.h) and P is
//       expanded for their forms; kind "apart": exactly G non-empty groups of random sizes (one
//       column of each, the rest uniform), so that each grouping builds its own P and a row's
//       form reads it in the plan's form.
//
// The variances are distinct, and N is chosen so that one call takes some milliseconds. Compare the
// two strategies of one workload and target side by side, e.g. with --benchmark_filter='^plans/'
// --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=3.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "bench_common.h"
#include "internal.h"
#include "workloads.h"

namespace korval_bench {
namespace {

LikeWorkload plans_workload(bool shared, std::int32_t n, std::int32_t G) {
  LikeWorkload w;
  w.M = 20;
  // About 2e7 of n^2 (1 + G/4) per call: a few milliseconds.
  const double per_pair = static_cast<double>(n) * n * (1.0 + G / 4.0);
  w.N = std::max<std::int32_t>(4, static_cast<std::int32_t>(2e7 / (w.M * per_pair)));
  w.n = n;
  w.dims[0] = w.N;
  w.dims[1] = n;
  w.name = std::string(shared ? "shared" : "apart") + "_n" + std::to_string(n) + "_G" +
           std::to_string(G) + "_M20_N" + std::to_string(w.N);
  Rng rng(mix_seed(
      {4, shared ? 0u : 1u, static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(G)}));
  const std::size_t Nz = static_cast<std::size_t>(w.N), nz = static_cast<std::size_t>(n),
                    Mz = static_cast<std::size_t>(w.M);
  w.data.resize(Nz * nz);
  for (double &x : w.data) x = rng.uniform(-0.9, 0.9);
  w.rowvar.resize(Nz);
  for (double &s : w.rowvar) s = rng.uniform(0.2, 2.0);
  w.ngroups.assign(Mz, G);
  w.labels.resize(Mz * nz);
  std::vector<std::int32_t> order(nz);
  for (std::size_t m = 0; m < Mz; ++m) {
    std::iota(order.begin(), order.end(), 0);
    for (std::size_t k = nz; k > 1; --k)
      std::swap(order[k - 1],
                order[static_cast<std::size_t>(rng.integer(0, static_cast<std::int32_t>(k - 1)))]);
    for (std::size_t k = 0; k < nz; ++k)
      w.labels[m + static_cast<std::size_t>(order[k]) * Mz] =
          shared || k < static_cast<std::size_t>(G)
              ? static_cast<std::int32_t>(k % static_cast<std::size_t>(G)) + 1
              : rng.integer(1, G);
  }
  return w;
}

bool register_plans() {
  using korval::Strategy;
  const std::pair<Strategy, const char *> strategies[] = {{Strategy::kRowTable, "row_table"},
                                                          {Strategy::kClassForm, "class_form"}};
  for (bool shared : {true, false})
    for (std::int32_t n : {24, 32, 40, 48, 64, 96, 128, 192, 256, 512}) {
      std::vector<std::int32_t> groups = {2,  8,  12, 16,  20,    24,        28, 32,
                                          48, 64, 96, 128, n / 2, 3 * n / 4, n};
      groups.erase(
          std::remove_if(groups.begin(), groups.end(), [n](std::int32_t G) { return G > n; }),
          groups.end());
      std::sort(groups.begin(), groups.end());
      groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
      for (std::int32_t G : groups) {
        auto w = std::make_shared<LikeWorkload>(plans_workload(shared, n, G));
        for (int t = 0; t < korval::kTargetCount; ++t) {
          const auto target = static_cast<korval::Target>(t);
          if (!korval::target_supported(target)) continue;
          for (const auto &[strategy, name] : strategies) {
            const korval::Plan plan = korval::plan_of(strategy);
            benchmark::RegisterBenchmark(
                ("plans/" + w->name + "/" + name + "_on_" + korval::target_name(target)).c_str(),
                [w, target, plan](benchmark::State &state) {
                  std::vector<double> dens(static_cast<std::size_t>(w->pairs()));
                  for (auto _ : state) {
                    korval::like_with_plan(target, plan, w->data.data(), w->dims, w->rowvar.data(),
                                           &w->A, &w->B, w->labels.data(), &w->M, w->ngroups.data(),
                                           dens.data());
                    benchmark::DoNotOptimize(dens.data());
                    benchmark::ClobberMemory();
                  }
                  set_pair_counters(state, w->pairs());
                })
                ->Unit(benchmark::kMillisecond);
          }
        }
      }
    }
  return true;
}

const bool registered = register_plans();

}  // namespace
}  // namespace korval_bench
