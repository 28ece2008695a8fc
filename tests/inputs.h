// Randomized argument sets for the routines, shaped like a caller's arrays.
#ifndef KORVAL_TESTS_INPUTS_H_
#define KORVAL_TESTS_INPUTS_H_

#include <cstdint>
#include <vector>

#include "internal.h"
#include "testing.h"

namespace testing_util {

using LikeFn = void (*)(const double *, const std::int32_t *, const double *, const double *,
                        const double *, const std::int32_t *, const std::int32_t *,
                        const std::int32_t *, double *);
using ProductFn = void (*)(const double *, const std::int32_t *, const double *, double *);

// Owns one call's arguments and hands them on as the raw pointers the routines take. A test may
// overwrite fields after filling them, but must keep the vector sizes in step with dims and M,
// since no run method checks them.
struct LikeArgs {
  std::int32_t dims[2] = {0, 0};
  std::int32_t M = 0;
  double A = 0, B = 0;
  std::vector<double> data, rowvar;
  std::vector<std::int32_t> labels, ngroups;

  // The table has one entry per row and grouping, so n plays no part: N=3, M=2 gives 6 even with n
  // negative. Testing the signs first keeps a negative count from wrapping to a huge size_t.
  std::size_t cells() const { return dims[0] > 0 && M > 0 ? std::size_t(dims[0]) * std::size_t(M) : 0; }
  // `out` needs room for cells() doubles. With a zero size the vectors are empty and their data()
  // may be null.
  void run(LikeFn fn, double *out) const {
    fn(data.data(), dims, rowvar.data(), &A, &B, labels.data(), &M, ngroups.data(), out);
  }
  void run_on(korval::Target t, double *out) const {
    korval::like_on(t, data.data(), dims, rowvar.data(), &A, &B, labels.data(), &M,
                    ngroups.data(), out);
  }
  // The plan is passed on unchecked; callers ask plan_valid for dims[1] first.
  void run_with(korval::Target t, korval::Plan plan, double *out) const {
    korval::like_with_plan(t, plan, data.data(), dims, rowvar.data(), &A, &B, labels.data(), &M,
                           ngroups.data(), out);
  }
  std::string describe() const {
    return "N=" + std::to_string(dims[0]) + " n=" + std::to_string(dims[1]) +
           " M=" + std::to_string(M) + " A=" + show(A) + " B=" + show(B);
  }
};

// Here the table is N by K, and d only sizes the inputs.
struct ProductArgs {
  std::int32_t dims[3] = {0, 0, 0};
  std::vector<double> data, mats;

  std::size_t cells() const {
    return dims[0] > 0 && dims[2] > 0 ? std::size_t(dims[0]) * std::size_t(dims[2]) : 0;
  }
  void run(ProductFn fn, double *out) const { fn(data.data(), dims, mats.data(), out); }
  void run_on(korval::Target t, double *out) const {
    korval::product_on(t, data.data(), dims, mats.data(), out);
  }
  std::string describe() const {
    return "N=" + std::to_string(dims[0]) + " d=" + std::to_string(dims[1]) +
           " K=" + std::to_string(dims[2]);
  }
};

// A scalar parameter: mostly `usual`, sometimes 0, negative, or a special value.
inline double pick_variance(Values &v, double usual) {
  // Six of the ten values, 4 to 9, fall to the default and keep `usual`.
  switch (v.integer(0, 9)) {
    case 0: return 0.0;
    case 1: return -v.uniform(0.1, 2.0);
    case 2: return v.special();
    case 3: return v.uniform(1e-3, 1e3);
    default: return usual;
  }
}

// Groupings with G_m from -1 to n/2 + 2 and labels from -1 to G_m + 1, so that labels 0,
// negative and above G_m, empty groups and groupings without groups all occur. Row variances
// repeat often, so that rows sharing a variance are exercised too.
inline LikeArgs random_like(Values &v, std::int32_t N, std::int32_t n, std::int32_t M,
                            bool vary_parameters = true) {
  LikeArgs a;
  a.dims[0] = N;
  a.dims[1] = n;
  a.M = M;
  // The usual value is drawn before pick_variance runs, even when it is then discarded. With
  // vary_parameters false nothing is drawn here, so the same seed gives different data.
  a.A = vary_parameters ? pick_variance(v, v.uniform(0.1, 1.5)) : 0.7;
  a.B = vary_parameters ? pick_variance(v, v.uniform(0.1, 1.5)) : 0.3;
  // Negative counts become 0 before the cast, so the resizes below stay small.
  const std::size_t rows = std::size_t(N > 0 ? N : 0), cols = std::size_t(n > 0 ? n : 0);
  a.data.resize(rows * cols);
  for (double &x : a.data) x = v.value(-2.0, 2.0);
  a.rowvar.resize(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    // Row 0 has no earlier row to copy. Later rows copy any earlier one, so special values can
    // repeat too.
    if (i > 0 && v.chance(0.3))
      a.rowvar[i] = a.rowvar[std::size_t(v.integer(0, int(i) - 1))];
    else
      a.rowvar[i] = v.chance(0.9) ? v.uniform(0.2, 2.0) : pick_variance(v, 1.0);
  }
  const std::size_t groupings = std::size_t(M > 0 ? M : 0);
  a.ngroups.resize(groupings);
  a.labels.resize(groupings * cols);
  for (std::size_t m = 0; m < groupings; ++m) {
    const int G = v.integer(-1, n / 2 + 2);
    a.ngroups[m] = G;
    // Labels of one grouping lie `groupings` apart. G = 3 draws from -1 to 4; G of 0 or -1 counts
    // as 1 here, giving -1 to 2, so positive labels occur without any group.
    for (std::size_t k = 0; k < cols; ++k) a.labels[m + k * groupings] = v.integer(-1, (G > 0 ? G : 1) + 1);
  }
  return a;
}

inline ProductArgs random_product(Values &v, std::int32_t N, std::int32_t d, std::int32_t K) {
  ProductArgs a;
  a.dims[0] = N;
  a.dims[1] = d;
  a.dims[2] = K;
  const std::size_t rows = std::size_t(N > 0 ? N : 0), cols = std::size_t(d > 0 ? d : 0);
  a.data.resize(rows * cols);
  for (double &x : a.data) x = v.value(-1.0, 1.0);
  // K matrices of d * d entries each: d = 3, K = 2 gives 18. The product is formed in size_t, not
  // in 32 bits.
  a.mats.resize(std::size_t(K > 0 ? K : 0) * cols * cols);
  for (double &x : a.mats) x = v.value(-1.0, 1.0);
  return a;
}

}  // namespace testing_util

#endif  // KORVAL_TESTS_INPUTS_H_
