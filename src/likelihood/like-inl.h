// like for one target: the literal results at a fraction of the literal cost.
//
// Method. Pairs are independent, so the work is regrouped: for each grouping, for each run of
// rows whose variances are bitwise equal, P and D are built once and only the quadratic forms
// remain per row. P is built by the start step and one update per non-empty group:
//
// * Fast group update. Let v = sqrt(A) g. When sqrt(A) and every entry of P are finite, and so
//   is every P[p][r] * sqrt(A), each term that a column outside the group contributes to
//   U = (P v) v^T or to W = U P is a zero (of either sign), and a sum that starts at +0.0 never
//   becomes -0.0, so leaving those terms out changes no bit. Then row p of U holds one value
//     u_p = sum over r in the group, ascending, of (P[p][r] * sqrt(A)) * sqrt(A)
//   in the group's columns, and W[p][q] = sum over r in the group, ascending, of u_p * P[r][q].
//   Rows with bitwise-equal u_p have equal rows of W, so W/c is formed once per distinct u_p
//   (a few per group) and P[p][q] -= (W/c)[class of p][q] is the only n^2 work. Cost per group
//   of k columns: n*k for u, (distinct u)*k*n for W, n^2 for the update, instead of 2n^3.
//   Finiteness of P is tracked by an upper bound on |P| (|P - W/c| <= |P| + |W/c|), so it is
//   checked by a scan of P only when the bound is lost.
// * Otherwise (A infinite or negative, non-finite entries, overflow) the group takes the
//   literal update: exact by construction. A P that has become NaN throughout gives NaN
//   densities whatever follows, so its remaining updates are skipped.
// * Empty groups leave a finite P and D bitwise unchanged (v = 0, U = W = 0, c = 1) when A is
//   finite and are skipped. Otherwise two literal empty updates bring P to its fixed point
//   (NaN wherever a non-finite entry reaches, which after two updates is everywhere), so a run
//   of empty groups costs at most two.
// * Quadratic forms: for runs of rows, vectorised across rows (forms-inl.h, each lane a row);
//   for a single row, vectorised across p, the a_p = sum_q x_q P[q][p] of the literal form
//   being independent sums.
//
// Scratch: P, W (the distinct rows of W/c, or the literal W), U (u, its classes and the
// distinct values; the literal U; rows gathered for the forms), n int32 for the group columns.
// (No include guard: each target includes it once, see simd-inl.h.)

namespace korval {
namespace KORVAL_NS {
namespace {

constexpr double kSqrtTwoPi = 2.5066282731988805;
// Below this bound on |P| and |P| * sqrt(A), the terms of u are finite; the corrections W/c
// are bounded from u and c before the bound on the updated P is taken (see the fast update).
constexpr double kSafeBound = 0x1p1000;

inline std::uint64_t bits_of(double x) {
  std::uint64_t u;
  __builtin_memcpy(&u, &x, sizeof u);
  return u;
}

inline bool finite(double x) { return x - x == 0.0; }

struct Scan {
  bool all_finite, all_nan;
  double max_abs;
};

// One pass over P: whether it is finite throughout, NaN throughout, and its largest |entry|.
inline Scan scan(const double *P, index_t count) {
  Scan r{true, true, 0.0};
  for (index_t e = 0; e < count; ++e) {
    const double x = P[e];
    if (!finite(x)) r.all_finite = false;
    if (x == x) r.all_nan = false;
    const double ax = __builtin_fabs(x);
    if (ax > r.max_abs) r.max_abs = ax;
  }
  return r;
}

// dst[q] -= src[q] for q < n.
inline void subtract_row(double *__restrict dst, const double *__restrict src, index_t n) {
  using O = Ops<Vec>;
  index_t q = 0;
  for (; q + 4 * kLanes <= n; q += 4 * kLanes) {
    const Vec a0 = O::load(dst + q) - O::load(src + q);
    const Vec a1 = O::load(dst + q + kLanes) - O::load(src + q + kLanes);
    const Vec a2 = O::load(dst + q + 2 * kLanes) - O::load(src + q + 2 * kLanes);
    const Vec a3 = O::load(dst + q + 3 * kLanes) - O::load(src + q + 3 * kLanes);
    O::store(dst + q, a0);
    O::store(dst + q + kLanes, a1);
    O::store(dst + q + 2 * kLanes, a2);
    O::store(dst + q + 3 * kLanes, a3);
  }
  for (; q + kLanes <= n; q += kLanes) O::store(dst + q, O::load(dst + q) - O::load(src + q));
  for (; q < n; ++q) dst[q] = dst[q] - src[q];
}

// P[p][q] -= W[cls[p]][q] for every p and q; rows of one to four registers are written out in
// full, which matters for small n, where a row is a few registers.
template <int NV>
inline void subtract_rows_fixed(double *P, const double *W, const std::int32_t *cls, index_t n) {
  using O = Ops<Vec>;
  for (index_t p = 0; p < n; ++p) {
    double *row = P + p * n;
    const double *w = W + cls[p] * n;
    Vec a[NV];
    for (int v = 0; v < NV; ++v) a[v] = O::load(row + v * kLanes) - O::load(w + v * kLanes);
    for (int v = 0; v < NV; ++v) O::store(row + v * kLanes, a[v]);
  }
}

inline void subtract_rows(double *P, const double *W, const std::int32_t *cls, index_t n) {
  if (n % kLanes == 0) {
    switch (n / kLanes) {
      case 1: return subtract_rows_fixed<1>(P, W, cls, n);
      case 2: return subtract_rows_fixed<2>(P, W, cls, n);
      case 3: return subtract_rows_fixed<3>(P, W, cls, n);
      case 4: return subtract_rows_fixed<4>(P, W, cls, n);
      default: break;
    }
  }
  for (index_t p = 0; p < n; ++p) subtract_row(P + p * n, W + cls[p] * n, n);
}

// For ND distinct values u[0..ND): out_d[q] = (sum over the group rows r, ascending, of
// u_d * P[r][q]) / c, for every q.
template <int ND>
inline void correction_rows(const double *P, index_t n, const std::int32_t *rows, index_t k,
                            const double *u, double c, double *out) {
  using O = Ops<Vec>;
  const Vec cv = O::set(c);
  Vec uv[ND];
  for (int d = 0; d < ND; ++d) uv[d] = O::set(u[d]);
  index_t q = 0;
  for (; q + kLanes <= n; q += kLanes) {
    Vec acc[ND];
    for (int d = 0; d < ND; ++d) acc[d] = O::set(0.0);
    for (index_t e = 0; e < k; ++e) {
      const Vec pv = O::load(P + rows[e] * n + q);
      for (int d = 0; d < ND; ++d) acc[d] = acc[d] + uv[d] * pv;
    }
    for (int d = 0; d < ND; ++d) O::store(out + d * n + q, acc[d] / cv);
  }
  for (; q < n; ++q) {
    for (int d = 0; d < ND; ++d) {
      double acc = 0.0;
      for (index_t e = 0; e < k; ++e) acc = acc + u[d] * P[rows[e] * n + q];
      out[d * n + q] = acc / c;
    }
  }
}

class PrecisionBuilder {
 public:
  PrecisionBuilder(const LikeCall &call, double *P, double *W, double *U)
      : call_(call), n_(call.n), P_(P), W_(W), U_(U), sqrt_A_(std::sqrt(call.A)) {}

  // P and D for variance s (pow_s_n = pow(s, n)) and grouping g, whose columns with labels in
  // 1..G are cols[0..count) sorted by (label, column).
  void build(double s, double pow_s_n, Grouping g, std::int32_t G, const std::int32_t *cols,
             index_t count, double *D) {
    const StartValues sv = start_values(s, call_.B, n_, pow_s_n);
    *D = sv.D;
    fill_start(sv.off, sv.diag);
    g_ = g;
    all_nan_ = false;
    bound_ = n_ == 0 ? 0.0 : -1.0;  // -1: unknown
    if (n_ >= 1 && finite(sv.off) && finite(sv.diag))
      bound_ = __builtin_fmax(__builtin_fabs(sv.off), __builtin_fabs(sv.diag));
    std::int64_t done = 0;  // groups 1..done are applied
    index_t pos = 0;
    while (pos < count) {
      const std::int32_t j = g.label(cols[pos]);
      index_t end = pos + 1;
      while (end < count && g.label(cols[end]) == j) ++end;
      if (!empty_groups(done, j - 1 - done, D)) return;
      update(j, cols + pos, end - pos, D);
      if (all_nan_) return;
      done = j;
      pos = end;
    }
    empty_groups(done, G - done, D);
  }

 private:
  void fill_start(double off, double diag) {
    using O = Ops<Vec>;
    const index_t n = n_;
    const Vec ov = O::set(off);
    for (index_t p = 0; p < n; ++p) {
      double *row = P_ + p * n;
      index_t q = 0;
      for (; q + kLanes <= n; q += kLanes) O::store(row + q, ov);
      for (; q < n; ++q) row[q] = off;
      row[p] = diag;
    }
  }

  // Groups done+1 .. done+gap carry no column. Returns false when P has become NaN throughout.
  bool empty_groups(std::int64_t done, std::int64_t gap, double *D) {
    if (gap <= 0) return true;
    if (finite(call_.A) && known_finite()) return true;
    for (std::int64_t e = 0; e < gap && e < 2; ++e)
      group_update_literal(P_, D, g_, static_cast<std::int32_t>(done + 1 + e), call_.A, sqrt_A_,
                           n_, U_, W_);
    return after_literal();
  }

  // Whether P is known to be finite with |P| <= bound_; scans P when the bound was lost.
  bool known_finite() {
    if (bound_ >= 0.0 && bound_ < kSafeBound) return true;
    const Scan r = scan(P_, n_ * n_);
    bound_ = r.all_finite ? r.max_abs : -1.0;
    return r.all_finite && bound_ < kSafeBound;
  }

  bool after_literal() {
    const Scan r = scan(P_, n_ * n_);
    all_nan_ = n_ >= 1 && r.all_nan;
    bound_ = r.all_finite ? r.max_abs : -1.0;
    return !all_nan_;
  }

  void update(std::int32_t j, const std::int32_t *rows, index_t k, double *D) {
    const bool fast = n_ >= 3 && finite(sqrt_A_) && known_finite() &&
                      bound_ * sqrt_A_ < kSafeBound;
    if (!fast) {
      group_update_literal(P_, D, g_, j, call_.A, sqrt_A_, n_, U_, W_);
      after_literal();
      return;
    }
    const index_t n = n_;
    // U holds the distinct values of u (n doubles), their bits (n) and each row's class (n
    // int32): 2.5 n doubles, within n^2 for n >= 3. A value is stored only after row p's own
    // u_p has been classified, so u[0..nd) never overwrites a value still needed.
    double *u = U_;
    std::uint64_t *distinct_bits = reinterpret_cast<std::uint64_t *>(U_ + n);
    std::int32_t *cls = reinterpret_cast<std::int32_t *>(U_ + 2 * n);
    const double sa = sqrt_A_;
    index_t nd = 0, last = 0;
    // Rows with equal u come in stretches: the class of the previous row is tried first.
    const auto classify = [&](index_t p, double value) {
      const std::uint64_t b = bits_of(value);
      index_t d = last;
      if (d >= nd || distinct_bits[d] != b) {
        d = 0;
        while (d < nd && distinct_bits[d] != b) ++d;
        if (d == nd) {
          distinct_bits[nd] = b;
          u[nd++] = value;
        }
      }
      cls[p] = static_cast<std::int32_t>(d);
      last = d;
    };
    {
      // u_p for kLanes rows at a time: the rows' sums are independent, each in the literal order.
      using O = Ops<Vec>;
      const Vec sav = O::set(sa);
      index_t p = 0;
      for (; p + kLanes <= n; p += kLanes) {
        Vec sum = O::set(0.0);
        for (index_t e = 0; e < k; ++e) {
          const double *col = P_ + p * n + rows[e];
          Vec pv;
          for (int l = 0; l < kLanes; ++l) pv[l] = col[l * n];
          sum = sum + (pv * sav) * sav;
        }
        for (int l = 0; l < kLanes; ++l) classify(p + l, sum[l]);
      }
      for (; p < n; ++p) {
        const double *row = P_ + p * n;
        double sum = 0.0;
        for (index_t e = 0; e < k; ++e) sum = sum + (row[rows[e]] * sa) * sa;
        classify(p, sum);
      }
    }
    // t = sum of P over the group's (row, column) pairs, row outer, column inner.
    double t = 0.0;
    for (index_t a = 0; a < k; ++a) {
      const double *row = P_ + rows[a] * n;
      for (index_t b = 0; b < k; ++b) t = t + row[rows[b]];
    }
    const double c = t * call_.A + 1.0;
    *D = *D * c;
    index_t d = 0;
    for (; d + 6 <= nd; d += 6) correction_rows<6>(P_, n, rows, k, u + d, c, W_ + d * n);
    switch (nd - d) {
      case 5: correction_rows<5>(P_, n, rows, k, u + d, c, W_ + d * n); break;
      case 4: correction_rows<4>(P_, n, rows, k, u + d, c, W_ + d * n); break;
      case 3: correction_rows<3>(P_, n, rows, k, u + d, c, W_ + d * n); break;
      case 2: correction_rows<2>(P_, n, rows, k, u + d, c, W_ + d * n); break;
      case 1: correction_rows<1>(P_, n, rows, k, u + d, c, W_ + d * n); break;
      default: break;
    }
    subtract_rows(P_, W_, cls, n);
    // Every sum of W is at most k * max|u| * |P| before its division by c, and |P - W/c| at most
    // |P| + that / |c|; the sums' rounding is covered by the margin. A bound that fails its
    // comparison (an overflow, a NaN, a tiny c) is dropped, and P is scanned when next needed.
    double u_mass = 0.0;
    for (index_t e = 0; e < nd; ++e) u_mass += __builtin_fabs(u[e]);
    const double sums = static_cast<double>(k) * u_mass * bound_ * (1.0 + 0x1p-30);
    const double next = (bound_ + sums / __builtin_fabs(c)) * (1.0 + 0x1p-30);
    bound_ = sums < kSafeBound && next < kSafeBound ? next : -1.0;  // NaN fails too
  }

  const LikeCall &call_;
  const index_t n_;
  double *const P_, *const W_, *const U_;
  const double sqrt_A_;
  Grouping g_{nullptr, 0};
  double bound_ = -1.0;
  bool all_nan_ = false;
};

// Q of one row (x contiguous) in P: a_p = sum_q x_q P[q][p] vectorised across p.
inline double form_one(const double *x, const double *P, index_t n) {
  using O = Ops<Vec>;
  constexpr int kBlock = 4;
  double Q = 0.0;
  index_t p = 0;
  for (; p + kBlock * kLanes <= n; p += kBlock * kLanes) {
    Vec acc[kBlock];
    for (int b = 0; b < kBlock; ++b) acc[b] = O::set(0.0);
    for (index_t q = 0; q < n; ++q) {
      const Vec xq = O::set(x[q]);
      const double *row = P + q * n + p;
      for (int b = 0; b < kBlock; ++b) acc[b] = acc[b] + xq * O::load(row + b * kLanes);
    }
    for (int b = 0; b < kBlock; ++b) {
      const Vec a = acc[b] * O::load(x + p + b * kLanes);
      for (int l = 0; l < kLanes; ++l) Q = Q + a[l];
    }
  }
  for (; p + kLanes <= n; p += kLanes) {
    Vec acc = O::set(0.0);
    for (index_t q = 0; q < n; ++q) acc = acc + O::set(x[q]) * O::load(P + q * n + p);
    const Vec a = acc * O::load(x + p);
    for (int l = 0; l < kLanes; ++l) Q = Q + a[l];
  }
  for (; p < n; ++p) {
    double a = 0.0;
    for (index_t q = 0; q < n; ++q) a = a + x[q] * P[q * n + p];
    a = a * x[p];
    Q = Q + a;
  }
  return Q;
}

// The densities of the rows order[first..last), which share P and D, in grouping m.
class RunForms {
 public:
  RunForms(const LikeCall &call, const double *P, double *buffer, index_t buffer_doubles)
      : c_(call), P_(P), buffer_(buffer), room_(buffer_doubles) {}

  void densities(index_t first, index_t last, index_t m, double denom) {
    const index_t n = c_.n;
    index_t e = first;
    e = blocks<3>(e, last, m, denom);
    e = blocks<1>(e, last, m, denom);
    for (; e < last; ++e) {
      const index_t i = c_.order[e];
      for (index_t q = 0; q < n; ++q) buffer_[q] = c_.data[at(i, q, c_.N)];
      const double Q = form_one(buffer_, P_, n);
      c_.dens[at(i, m, c_.N)] = std::exp(-0.5 * Q) / denom;
    }
  }

 private:
  // Blocks of NV registers of rows: read in place when the rows are consecutive, else gathered.
  template <int NV>
  index_t blocks(index_t e, index_t last, index_t m, double denom) {
    constexpr index_t R = NV * kLanes;
    const index_t n = c_.n;
    const bool can_gather = R * n <= room_;
    double Q[R];
    for (; e + R <= last; e += R) {
      const index_t i0 = c_.order[e];
      const bool consecutive = c_.order[e + R - 1] == i0 + R - 1;
      if (consecutive) {
        form_block<Vec, NV>(c_.data + i0, c_.N, P_, n, Q);
      } else if (can_gather) {
        for (index_t q = 0; q < n; ++q)
          for (index_t l = 0; l < R; ++l) buffer_[l + q * R] = c_.data[at(c_.order[e + l], q, c_.N)];
        form_block<Vec, NV>(buffer_, R, P_, n, Q);
      } else {
        return e;
      }
      for (index_t l = 0; l < R; ++l)
        c_.dens[at(c_.order[e + l], m, c_.N)] = std::exp(-0.5 * Q[l]) / denom;
    }
    return e;
  }

  const LikeCall &c_;
  const double *P_;
  double *buffer_;
  index_t room_;
};

}  // namespace

void like_kernel(const LikeCall &call) {
  const index_t N = call.N, n = call.n, nn = n * n;
  double *P = call.scratch, *W = P + nn, *U = W + nn;
  std::int32_t *cols = reinterpret_cast<std::int32_t *>(U + nn);
  const double norm = std::pow(kSqrtTwoPi, static_cast<double>(n));
  PrecisionBuilder builder(call, P, W, U);
  // Once P is built, W and U are free: rows are gathered there.
  RunForms forms(call, P, W, 2 * nn);
  for (index_t m = 0; m < call.M; ++m) {
    const Grouping g{call.labels + m, call.M};
    const std::int32_t G = call.ngroups[m];
    const index_t count = group_columns(g, n, G, cols);
    for (index_t first = 0; first < N;) {
      const double s = call.rowvar[call.order[first]];
      index_t last = first + 1;
      while (last < N && bits_of(call.rowvar[call.order[last]]) == bits_of(s)) ++last;
      if (m == 0) call.pow_s[first] = std::pow(s, static_cast<double>(n));
      double D = 0.0;
      builder.build(s, call.pow_s[first], g, G, cols, count, &D);
      forms.densities(first, last, m, std::sqrt(D) * norm);
      first = last;
    }
  }
}

}  // namespace KORVAL_NS
}  // namespace korval
