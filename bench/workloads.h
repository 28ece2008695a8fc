// Benchmark workloads: seeded, deterministic inputs for `like` (and `loglike`) and `product`,
// and the helpers that turn a run's time into time per pair.
//
// Every workload is a pure function of its sizes: the seed is derived from them, and the
// random numbers come from splitmix64 with our own mapping to doubles and integers, so every
// machine and every standard library builds the same inputs.
//
// `like` workloads: groupings with G uniform in 1..floor(n/2)+1 and labels uniform in 1..G,
// A = 0.7, B = 0.3, data uniform in [-0.9, 0.9], row variances uniform in [0.2, 2.0]
// ("distinct") or all 1.3 ("equal"). `product` workloads: K matrices with values uniform in
// [-1, 1], data uniform in [-1, 1].
#ifndef KORVAL_BENCH_WORKLOADS_H_
#define KORVAL_BENCH_WORKLOADS_H_

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace korval_bench {

// splitmix64: a full-period 64-bit generator whose output does not depend on the platform.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi] from the top 53 bits.
  double uniform(double lo, double hi) {
    const double u = static_cast<double>(next() >> 11) * 0x1.0p-53;
    return lo + (hi - lo) * u;
  }
  // Uniform in lo..hi (inclusive); the multiply-shift map has a bias below 2^-32.
  std::int32_t integer(std::int32_t lo, std::int32_t hi) {
    const std::uint64_t span = static_cast<std::uint64_t>(hi - lo) + 1;
    return lo + static_cast<std::int32_t>(((next() >> 32) * span) >> 32);
  }

 private:
  std::uint64_t state_;
};

inline std::uint64_t mix_seed(std::initializer_list<std::uint64_t> parts) {
  std::uint64_t h = 0x4B4F5256414C0001ull;
  for (std::uint64_t p : parts) h = Rng(h ^ (p * 0x9E3779B97F4A7C15ull)).next();
  return h;
}

enum class Variances { kDistinct, kEqual };

// One `like` input set, with the argument arrays laid out as the routine reads them.
struct LikeWorkload {
  std::string name;  // e.g. "distinct_n16_N200_M50"
  Variances variances = Variances::kDistinct;
  std::int32_t N = 0, n = 0, M = 0;
  double A = 0.7, B = 0.3;
  std::vector<double> data;           // N x n, column-major
  std::vector<double> rowvar;         // N
  std::vector<std::int32_t> labels;   // M x n, column-major
  std::vector<std::int32_t> ngroups;  // M
  std::int32_t dims[2] = {0, 0};

  std::int64_t pairs() const { return static_cast<std::int64_t>(N) * M; }

  // The first R rows with every grouping: a smaller call with the same per-pair work, for
  // methods too slow to run on the whole table.
  LikeWorkload first_rows(std::int32_t R) const {
    LikeWorkload w = *this;
    R = std::max(1, std::min(R, N));
    w.N = R;
    w.dims[0] = R;
    w.data.assign(static_cast<std::size_t>(R) * static_cast<std::size_t>(n), 0.0);
    for (std::int32_t k = 0; k < n; ++k)
      for (std::int32_t i = 0; i < R; ++i)
        w.data[static_cast<std::size_t>(i) + static_cast<std::size_t>(k) * R] =
            data[static_cast<std::size_t>(i) + static_cast<std::size_t>(k) * N];
    w.rowvar.resize(static_cast<std::size_t>(R));
    return w;
  }
};

inline std::string like_workload_name(Variances v, std::int32_t N, std::int32_t n, std::int32_t M) {
  return std::string(v == Variances::kDistinct ? "distinct" : "equal") + "_n" + std::to_string(n) +
         "_N" + std::to_string(N) + "_M" + std::to_string(M);
}

inline LikeWorkload make_like_workload(Variances v, std::int32_t N, std::int32_t n,
                                       std::int32_t M) {
  LikeWorkload w;
  w.name = like_workload_name(v, N, n, M);
  w.variances = v;
  w.N = N;
  w.n = n;
  w.M = M;
  w.dims[0] = N;
  w.dims[1] = n;
  Rng rng(mix_seed({1, v == Variances::kDistinct ? 0u : 1u, static_cast<std::uint64_t>(N),
                    static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(M)}));
  const std::size_t Nz = static_cast<std::size_t>(N), nz = static_cast<std::size_t>(n),
                    Mz = static_cast<std::size_t>(M);
  w.data.resize(Nz * nz);
  for (double &x : w.data) x = rng.uniform(-0.9, 0.9);
  w.rowvar.resize(Nz);
  for (double &s : w.rowvar) s = v == Variances::kDistinct ? rng.uniform(0.2, 2.0) : 1.3;
  w.ngroups.resize(Mz);
  w.labels.resize(Mz * nz);
  for (std::size_t m = 0; m < Mz; ++m) {
    const std::int32_t G = rng.integer(1, n / 2 + 1);
    w.ngroups[m] = G;
    for (std::size_t k = 0; k < nz; ++k) w.labels[m + k * Mz] = rng.integer(1, G);
  }
  return w;
}

// The `like` workloads that the benchmarks run. `required_speedup` is the speedup over the
// literal reference that the library must reach on it (0: a sweep point without a mark).
struct LikeCase {
  Variances variances;
  std::int32_t N, n, M;
  double required_speedup;
  std::string name() const { return like_workload_name(variances, N, n, M); }
};

// The marked workloads, then the sweep over n (distinct variances) between them; the marked
// distinct workloads at n = 8, 16, 32, 64 are the sweep's points at those sizes.
inline const std::vector<LikeCase> &like_cases() {
  static const std::vector<LikeCase> cases = {
      {Variances::kDistinct, 400, 8, 100, 10},  {Variances::kDistinct, 200, 16, 50, 30},
      {Variances::kDistinct, 100, 32, 20, 130}, {Variances::kDistinct, 40, 64, 10, 500},
      {Variances::kEqual, 2000, 8, 200, 100},   {Variances::kEqual, 1000, 16, 100, 600},
      {Variances::kDistinct, 400, 2, 100, 0},   {Variances::kDistinct, 400, 3, 100, 0},
      {Variances::kDistinct, 400, 4, 100, 0},   {Variances::kDistinct, 400, 6, 100, 0},
      {Variances::kDistinct, 300, 12, 60, 0},   {Variances::kDistinct, 150, 24, 30, 0},
      {Variances::kDistinct, 60, 48, 15, 0},
  };
  return cases;
}

// One shared, lazily built instance per workload (benchmarks of several methods use it).
inline const LikeWorkload &like_workload(const LikeCase &c) {
  static std::map<std::string, std::unique_ptr<LikeWorkload>> cache;
  auto &slot = cache[c.name()];
  if (!slot) slot.reset(new LikeWorkload(make_like_workload(c.variances, c.N, c.n, c.M)));
  return *slot;
}

// One `product` input set.
struct ProductWorkload {
  std::string name;  // e.g. "d16_N100000_K8"
  std::int32_t N = 0, d = 0, K = 0;
  std::vector<double> data;  // N x d, column-major
  std::vector<double> mats;  // K matrices d x d, column-major, one after another
  std::int32_t dims[3] = {0, 0, 0};

  std::int64_t forms() const { return static_cast<std::int64_t>(N) * K; }
  // Floating-point operations of one call, counted as for a matrix product: 2*N*K*d^2.
  double flops() const { return 2.0 * N * K * static_cast<double>(d) * d; }

  ProductWorkload first_rows(std::int32_t R) const {
    ProductWorkload w = *this;
    R = std::max(1, std::min(R, N));
    w.N = R;
    w.dims[0] = R;
    w.data.assign(static_cast<std::size_t>(R) * static_cast<std::size_t>(d), 0.0);
    for (std::int32_t c = 0; c < d; ++c)
      for (std::int32_t i = 0; i < R; ++i)
        w.data[static_cast<std::size_t>(i) + static_cast<std::size_t>(c) * R] =
            data[static_cast<std::size_t>(i) + static_cast<std::size_t>(c) * N];
    return w;
  }
};

inline std::string product_workload_name(std::int32_t N, std::int32_t d, std::int32_t K) {
  return "d" + std::to_string(d) + "_N" + std::to_string(N) + "_K" + std::to_string(K);
}

inline ProductWorkload make_product_workload(std::int32_t N, std::int32_t d, std::int32_t K) {
  ProductWorkload w;
  w.name = product_workload_name(N, d, K);
  w.N = N;
  w.d = d;
  w.K = K;
  w.dims[0] = N;
  w.dims[1] = d;
  w.dims[2] = K;
  Rng rng(mix_seed({2, static_cast<std::uint64_t>(N), static_cast<std::uint64_t>(d),
                    static_cast<std::uint64_t>(K)}));
  w.mats.resize(static_cast<std::size_t>(K) * static_cast<std::size_t>(d) *
                static_cast<std::size_t>(d));
  for (double &x : w.mats) x = rng.uniform(-1.0, 1.0);
  w.data.resize(static_cast<std::size_t>(N) * static_cast<std::size_t>(d));
  for (double &x : w.data) x = rng.uniform(-1.0, 1.0);
  return w;
}

struct ProductCase {
  std::int32_t N, d, K;
  double required_speedup;
  std::string name() const { return product_workload_name(N, d, K); }
};

// The marked workloads, then the sweep over d (N = 20000, K = 8).
inline const std::vector<ProductCase> &product_cases() {
  static const std::vector<ProductCase> cases = {
      {100000, 4, 8, 3},  {100000, 16, 8, 6}, {20000, 64, 8, 12}, {20000, 2, 8, 0},
      {20000, 3, 8, 0},   {20000, 6, 8, 0},   {20000, 8, 8, 0},   {20000, 12, 8, 0},
      {20000, 24, 8, 0},  {20000, 32, 8, 0},  {20000, 48, 8, 0},  {20000, 96, 8, 0},
      {20000, 128, 8, 0},
  };
  return cases;
}

inline const ProductWorkload &product_workload(const ProductCase &c) {
  static std::map<std::string, std::unique_ptr<ProductWorkload>> cache;
  auto &slot = cache[c.name()];
  if (!slot) slot.reset(new ProductWorkload(make_product_workload(c.N, c.d, c.K)));
  return *slot;
}

// Counters of a benchmark whose every iteration evaluates `pairs` (row, grouping) pairs:
// "time_per_pair" (seconds of CPU time per pair; the console shows it with an SI prefix, e.g.
// "2.4u" for 2.4 microseconds) and "pairs" (pairs per iteration). The report reads these names.
inline void set_pair_counters(benchmark::State &state, std::int64_t pairs) {
  const double p = static_cast<double>(pairs);
  state.counters["time_per_pair"] = benchmark::Counter(
      p, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["pairs"] = benchmark::Counter(p);
}

// Counters of a `product` benchmark: time per form (one row in one matrix) as "time_per_pair",
// and "GFLOPs" at 2*N*K*d^2 operations per call.
inline void set_product_counters(benchmark::State &state, const ProductWorkload &w) {
  set_pair_counters(state, w.forms());
  state.counters["GFLOPs"] =
      benchmark::Counter(w.flops() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace korval_bench

#endif  // KORVAL_BENCH_WORKLOADS_H_
