// `product` benchmarks: the literal reference, the library (best target and every supported
// target) and the dgemm peer, on each workload of product_cases().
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

using ProductCall = std::function<void(const ProductWorkload &, double *)>;

void call_product(void (*routine)(const double *, const std::int32_t *, const double *, double *),
                  const ProductWorkload &w, double *forms) {
  routine(w.data.data(), w.dims, w.mats.data(), forms);
}

// Rows that the reference runs: about 5e7 operations a call and at least 2048 rows. The
// reference reads row i at stride N across the columns, so the cache sets those reads fall in
// depend on N modulo the cache's way size: the row count is taken congruent to N modulo 8192
// (64 KiB of doubles, a multiple of the L1 and L2 way sizes), so the subset meets the caches
// as the whole table does. (A power of two there would put every column of a row in one set.)
std::int32_t reference_rows(const ProductWorkload &w) {
  const double per_row = 2.0 * w.K * static_cast<double>(w.d) * w.d;
  const std::int64_t wanted =
      static_cast<std::int64_t>(std::max(2048.0, std::ceil(5e7 / std::max(1.0, per_row))));
  const std::int64_t period = 8192;
  std::int64_t rows = w.N % period;
  while (rows < wanted) rows += period;
  return static_cast<std::int32_t>(std::min<std::int64_t>(w.N, rows));
}

const ProductWorkload &reference_workload(const ProductCase &c) {
  static std::map<std::string, std::unique_ptr<ProductWorkload>> cache;
  auto &slot = cache[c.name()];
  if (!slot) {
    const ProductWorkload &w = product_workload(c);
    slot.reset(new ProductWorkload(w.first_rows(reference_rows(w))));
  }
  return *slot;
}

const std::vector<double> &reference_forms(const ProductCase &c) {
  static std::map<std::string, std::vector<double>> cache;
  auto it = cache.find(c.name());
  if (it != cache.end()) return it->second;
  const ProductWorkload &r = reference_workload(c);
  std::vector<double> forms(static_cast<std::size_t>(r.forms()));
  call_product(ref::product, r, forms.data());
  return cache.emplace(c.name(), std::move(forms)).first->second;
}

void run(benchmark::State &state, const ProductWorkload &w, const ProductCall &call) {
  std::vector<double> forms(static_cast<std::size_t>(w.forms()));
  for (auto _ : state) {
    call(w, forms.data());
    benchmark::DoNotOptimize(forms.data());
    benchmark::ClobberMemory();
  }
  set_product_counters(state, w);
}

// Timed on the whole workload, then compared with the reference on the reference rows:
// "mismatches" counts elements whose bits differ, "max_rel_diff" is the largest difference
// relative to max(1, |reference|); the library's (exact) methods also carry the workload's
// mark over the reference, "required_speedup".
void run_checked(benchmark::State &state, const std::string &key, const ProductCase &c,
                 const ProductCall &call, bool exact) {
  const ProductWorkload &w = product_workload(c);
  run(state, w, call);
  if (exact) state.counters["required_speedup"] = c.required_speedup;
  static std::map<std::string, std::pair<double, double>> checked;
  auto it = checked.find(key);
  if (it == checked.end()) {
    std::vector<double> forms(static_cast<std::size_t>(w.forms()));
    call(w, forms.data());
    const ProductWorkload &r = reference_workload(c);
    const std::vector<double> &want = reference_forms(c);
    double mismatches = 0, worst = 0;
    for (std::int32_t k = 0; k < w.K; ++k)
      for (std::int32_t i = 0; i < r.N; ++i) {
        const double got = forms[static_cast<std::size_t>(i) + static_cast<std::size_t>(k) * w.N];
        const double ref = want[static_cast<std::size_t>(i) + static_cast<std::size_t>(k) * r.N];
        if (!same_value(got, ref)) ++mismatches;
        worst = std::max(worst, std::fabs(got - ref) / std::max(1.0, std::fabs(ref)));
      }
    it = checked.emplace(key, std::make_pair(mismatches, worst)).first;
  }
  state.counters["mismatches"] = it->second.first;
  state.counters["max_rel_diff"] = it->second.second;
}

benchmark::internal::Benchmark *add(const std::string &name,
                                    std::function<void(benchmark::State &)> body) {
  return benchmark::RegisterBenchmark(name.c_str(),
                                      [body](benchmark::State &state) { body(state); })
      ->Unit(benchmark::kMicrosecond);
}

bool register_product_benchmarks() {
  for (const ProductCase &c : product_cases()) {
    const std::string w = c.name();
    add("product_reference/" + w, [c](benchmark::State &state) {
      run(state, reference_workload(c),
          [](const ProductWorkload &r, double *forms) { call_product(ref::product, r, forms); });
    });
    add("product/" + w, [c, w](benchmark::State &state) {
      run_checked(
          state, "product/" + w, c,
          [](const ProductWorkload &x, double *forms) { call_product(product, x, forms); }, true);
    });
    for (int t = 0; t < korval::kTargetCount; ++t) {
      const auto target = static_cast<korval::Target>(t);
      if (!korval::target_supported(target)) continue;
      const std::string name = std::string("product_on_") + korval::target_name(target) + "/" + w;
      add(name, [c, target, name](benchmark::State &state) {
        run_checked(
            state, name, c,
            [target](const ProductWorkload &x, double *forms) {
              korval::product_on(target, x.data.data(), x.dims, x.mats.data(), forms);
            },
            true);
      });
    }
#ifdef KORVAL_BENCH_HAVE_OPENBLAS
    add("dgemm/" + w, [c, w](benchmark::State &state) {
      run_checked(
          state, "dgemm/" + w, c,
          [](const ProductWorkload &x, double *forms) { call_product(dgemm_product, x, forms); },
          false);
    });
#endif
  }
  return true;
}

const bool registered = register_product_benchmarks();

}  // namespace
}  // namespace korval_bench
