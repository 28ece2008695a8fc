// The vector logarithm (src/common/vlog-inl.h) on every target and in every form the kernels
// use: within one ulp of the exact logarithm (__float128) over the positive normal doubles,
// and the same bits from the scalar form, a register and two registers, so that a row's
// logarithm does not depend on where it falls in a call.
#include <gtest/gtest.h>
#include <quadmath.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testing.h"
#include "vlog_targets.h"

// vlog_all of each target (vlog_<target>.cpp), in a table indexed by Target.
#define VLOG_DECLARE(args, e, name, ...)                                                \
  namespace vlog_##name {                                                               \
  void vlog_all(vlog_test::Form f, const double *x, const double *d, std::size_t count, \
                double *out);                                                           \
  }
#define VLOG_ADDRESS(args, e, name, ...) &korval::vlog_##name::vlog_all,
namespace korval {
KORVAL_TARGETS(VLOG_DECLARE, ())
}  // namespace korval

namespace vlog_test {

std::size_t width(korval::Target t, Form f) {
  const std::size_t lanes = static_cast<std::size_t>(korval::target_lanes(t));
  return f == Form::kScalar ? 1 : f == Form::kVec ? lanes : 2 * lanes;
}

void vlog_on(korval::Target t, Form f, const double *x, std::size_t count, double *out,
             const double *d) {
  static constexpr void (*const kTable[])(Form, const double *, const double *, std::size_t,
                                          double *) = {KORVAL_TARGETS(VLOG_ADDRESS, ())};
  kTable[static_cast<int>(t)](f, x, d, count, out);
}

}  // namespace vlog_test

namespace {

using vlog_test::Form;

double from_bits(std::uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// Positive normal doubles: random bit patterns over the whole range, then the places where a
// logarithm goes wrong first: near 1 (a tiny result, where only the relative error counts),
// at the reduction's boundary sqrt(2) * 2^e and at the powers of two, the extremes.
std::vector<double> inputs() {
  std::vector<double> x;
  std::mt19937_64 rng(testing_util::seed(41));
  std::uniform_int_distribution<std::uint64_t> exponent(1, 2046), mantissa(0, (1ull << 52) - 1);
  for (int e = 0; e < (1 << 19); ++e) x.push_back(from_bits(exponent(rng) << 52 | mantissa(rng)));
  // Within [0.5, 2], where the reduction does most of its work, uniformly.
  std::uniform_real_distribution<double> near(0.5, 2.0);
  for (int e = 0; e < (1 << 17); ++e) x.push_back(near(rng));
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int k = 1; k <= 60; ++k)
    for (int r = 0; r < 64; ++r) x.push_back(1.0 + std::ldexp(unit(rng), -k));
  for (int k = 1; k <= 64; ++k) {
    x.push_back(std::nextafter(1.0, 2.0) + (k - 1) * DBL_EPSILON);
    x.push_back(1.0 - k * (DBL_EPSILON / 2));
  }
  const double root2 = 1.4142135623730951;
  for (int e = -1022; e <= 1023; ++e) {
    const double p = std::ldexp(1.0, e);
    x.push_back(p);
    x.push_back(std::nextafter(p, 0.0));
    x.push_back(std::nextafter(p, INFINITY));
    const double r = std::ldexp(root2, e);
    const double below = std::nextafter(std::nextafter(r, 0.0), 0.0);
    const double above = std::nextafter(std::nextafter(r, INFINITY), INFINITY);
    for (double v = below; v <= above; v = std::nextafter(v, INFINITY)) x.push_back(v);
  }
  for (double v : {1.0, DBL_MIN, DBL_MAX, 0.5, 2.0, M_E, 10.0, 0x1p-400, 0x1p400, 0.75, 1.5})
    x.push_back(v);
  const auto outside = [](double v) { return !(std::isnormal(v) && v > 0); };
  x.erase(std::remove_if(x.begin(), x.end(), outside), x.end());
  while (x.size() % 16 != 0) x.push_back(1.0);  // whole steps of every form
  return x;
}

// |got - exact| in ulps of the exact value (its binade's spacing of doubles).
double ulps(double got, __float128 exact) {
  if (exact == 0) return got == 0 ? 0.0 : INFINITY;
  int e = 0;
  frexpq(exact, &e);  // |exact| in [2^(e-1), 2^e): doubles there are 2^(e-53) apart
  return static_cast<double>(fabsq(static_cast<__float128>(got) - exact) / ldexpq(1, e - 53));
}

KORVAL_TARGET_TEST(VlogOn, WithinOneUlpAndTheSameBitsInEveryForm) {
  SCOPED_TRACE("KORVAL_SEED base " + std::to_string(testing_util::seed(41)));
  const std::vector<double> x = inputs();
  std::vector<__float128> exact(x.size());
  for (std::size_t e = 0; e < x.size(); ++e) exact[e] = logq(static_cast<__float128>(x[e]));
  {
    const korval::Target t = target();
    std::vector<double> scalar(x.size()), got(x.size());
    vlog_test::vlog_on(t, Form::kScalar, x.data(), x.size(), scalar.data());
    double worst = 0;
    std::size_t at = 0;
    for (std::size_t e = 0; e < x.size(); ++e) {
      const double u = ulps(scalar[e], exact[e]);
      if (!(u <= worst)) worst = u, at = e;
    }
    EXPECT_LT(worst, 1.0) << "at x = " << testing_util::show(x[at]) << ": got "
                          << testing_util::show(scalar[at]);
    std::printf("[          ] %s: largest error %.3f ulp, at x = %a (%zu values)\n",
                korval::target_name(t), worst, x[at], x.size());
    for (Form f : {Form::kVec, Form::kPack2}) {
      ASSERT_EQ(x.size() % vlog_test::width(t, f), 0u);
      vlog_test::vlog_on(t, f, x.data(), x.size(), got.data());
      EXPECT_TRUE(testing_util::same_table(got.data(), scalar.data(), x.size()))
          << (f == Form::kVec ? "one register" : "two registers") << " against the scalar form";
    }
  }
}

// log 1 is +0 exactly in every form: a group of a grouping with A = 0 adds nothing to the
// log-determinant.
KORVAL_TARGET_TEST(VlogOn, ExactAtOne) {
  {
    const korval::Target t = target();
    for (Form f : {Form::kScalar, Form::kVec, Form::kPack2}) {
      std::vector<double> ones(16, 1.0), got(16, -1.0);  // a whole step of every form
      vlog_test::vlog_on(t, f, ones.data(), ones.size(), got.data());
      for (double g : got) EXPECT_TRUE(g == 0 && !std::signbit(g)) << testing_util::show(g);
    }
  }
}

}  // namespace

// vlog_scaled(x, d) = log(x) + d ln2: vlog's bits at d = 0, within one ulp of the exact value
// for exponents d as large as loglike adds (a product of up to 64 factors up to 2^807), and
// the same bits in every form.
KORVAL_TARGET_TEST(VlogOn, ScaledWithinOneUlpOfTheWhole) {
  const korval::Target t = target();
  std::vector<double> x;  // every fifth of inputs(), boundaries included
  {
    const std::vector<double> all = inputs();
    for (std::size_t e = 0; e < all.size(); e += 5) x.push_back(all[e]);
    while (x.size() % 16 != 0) x.push_back(1.0);
  }
  std::vector<double> plain(x.size()), got(x.size()), form(x.size());
  vlog_test::vlog_on(t, Form::kScalar, x.data(), x.size(), plain.data());
  const __float128 ln2 = logq(static_cast<__float128>(2));
  for (double step : {0.0, 1.0, -1.0, 1022.0, -1074.0, 51648.0, -51648.0}) {
    SCOPED_TRACE("d = " + testing_util::show(step));
    std::vector<double> d(x.size());
    for (std::size_t e = 0; e < x.size(); ++e) {
      // Some d cancel the exponent of x (a result near log of its mantissa).
      d[e] = e % 3 == 0 ? -static_cast<double>(std::ilogb(x[e])) : step;
    }
    vlog_test::vlog_on(t, Form::kScalar, x.data(), x.size(), got.data(), d.data());
    double worst = 0;
    std::size_t at = 0;
    for (std::size_t e = 0; e < x.size(); ++e) {
      // x 2^d exactly where __float128 holds it (the results near 0 there), else with its ln2.
      const bool held = std::fabs(d[e] + std::ilogb(x[e])) < 16000;
      const __float128 exact =
          held ? logq(ldexpq(static_cast<__float128>(x[e]), static_cast<int>(d[e])))
               : logq(static_cast<__float128>(x[e])) + static_cast<__float128>(d[e]) * ln2;
      const double u = ulps(got[e], exact);
      if (!(u <= worst)) worst = u, at = e;
      if (d[e] == 0) {
        EXPECT_EQ(std::memcmp(&got[e], &plain[e], sizeof(double)), 0) << testing_util::show(x[e]);
      }
    }
    EXPECT_LT(worst, 1.0) << "at x = " << testing_util::show(x[at]) << ": got "
                          << testing_util::show(got[at]);
    for (Form f : {Form::kVec, Form::kPack2}) {
      vlog_test::vlog_on(t, f, x.data(), x.size(), form.data(), d.data());
      EXPECT_TRUE(testing_util::same_table(form.data(), got.data(), x.size()))
          << (f == Form::kVec ? "one register" : "two registers") << " against the scalar form";
    }
  }
}
