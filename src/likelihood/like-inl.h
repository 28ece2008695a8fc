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
// * Classes (from 9 columns on). Off its diagonal P holds few distinct values, in classes of
//   rows and columns, and every group's block of P is one value off its diagonal and one on it,
//   so the fast update can work on one row of values per class of rows (the row table, up to
//   100 columns) or on a table of (row class, column class) values (the class form, beyond),
//   and form its sums as copies of one term; P is expanded for the forms (see
//   PrecisionBuilder).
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
// distinct values; the literal U; rows gathered for the forms), n int32 for the group columns
// and n for the ends of their groups;
// in the row table and the class form, the table in W, its rows of W/c in P and its classes
// in U.
// (No include guard: each target includes it once, see simd-inl.h.)

namespace korval {
namespace KORVAL_NS {
namespace {

constexpr double kSqrtTwoPi = 2.5066282731988805;
// Below this bound on |P| and |P| * sqrt(A), the terms of u are finite; the corrections W/c
// are bounded from u and c before the bound on the updated P is taken (see the fast update).
constexpr double kSafeBound = 0x1p1000;
// Whether the dense fast update classifies the rows by u, to form one row of W/c per distinct
// value, and P is built in classes of rows: the search costs about as much per row as a row of
// corrections at small n.
constexpr bool classify_pays(index_t n) { return n > 8; }

inline std::uint64_t bits_of(double x) {
  std::uint64_t u;
  __builtin_memcpy(&u, &x, sizeof u);
  return u;
}

inline bool finite(double x) { return x - x == 0.0; }

// t of a group whose block of P is o off the diagonal and dv on it: the k^2 values added row by
// row, in the literal order, without reading them.
inline double block_sum(double o, double dv, index_t k) {
  double t = 0.0;
  for (index_t a = 0; a < k; ++a) {
    for (index_t b = 0; b < a; ++b) t = t + o;
    t = t + dv;
    for (index_t b = a + 1; b < k; ++b) t = t + o;
  }
  return t;
}

// block_sum for k <= 8, without loops.
template <int K>
inline double block_sum_of(double o, double dv) {
  double t = 0.0;
#pragma GCC unroll 8
  for (int a = 0; a < K; ++a) {
#pragma GCC unroll 8
    for (int b = 0; b < K; ++b) t = t + (a == b ? dv : o);
  }
  return t;
}
inline double small_block_sum(double o, double dv, index_t k) {
  switch (k) {
    case 1: return block_sum_of<1>(o, dv);
    case 2: return block_sum_of<2>(o, dv);
    case 3: return block_sum_of<3>(o, dv);
    case 4: return block_sum_of<4>(o, dv);
    case 5: return block_sum_of<5>(o, dv);
    case 6: return block_sum_of<6>(o, dv);
    case 7: return block_sum_of<7>(o, dv);
    default: return block_sum_of<8>(o, dv);
  }
}

// The place of `value` among vals[from..*end) by bit pattern (hint, a place or -1, tried
// first: equal values come in stretches), appended there if it is new.
inline std::int32_t place_of(double *vals, index_t from, index_t *end, double value,
                             std::int32_t hint) {
  const std::uint64_t b = bits_of(value);
  if (hint >= 0 && bits_of(vals[hint]) == b) return hint;
  index_t z = from;
  while (z < *end && bits_of(vals[z]) != b) ++z;
  if (z == *end) vals[(*end)++] = value;
  return static_cast<std::int32_t>(z);
}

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

// T[q n + b kLanes + l] -= w[at[q] + b kLanes + l] for q < n and NB registers b: the row
// table's update of NB registers of classes in every column, each reading its column's W/c.
// With Fresh, the lanes set in fresh[b] are new classes, which start from class 0's value in
// the column, T0[q n].
template <int NB, bool Fresh>
inline void subtract_blocks(double *T, const double *T0, const double *w, const std::int32_t *at,
                            index_t n, const Mask *fresh) {
  using O = Ops<Vec>;
  for (index_t q = 0; q < n; ++q) {
    double *col = T + q * n;
    const double *wc = w + at[q];
    Vec v[NB];
    for (int b = 0; b < NB; ++b) v[b] = O::load(col + b * kLanes);
    if constexpr (Fresh) {
      const Vec first = O::set(T0[q * n]);
      for (int b = 0; b < NB; ++b) v[b] = fresh[b] ? first : v[b];
    }
    for (int b = 0; b < NB; ++b) O::store(col + b * kLanes, v[b] - O::load(wc + b * kLanes));
  }
}

// subtract_blocks, taking the start of new classes only where the registers hold some.
template <int NB>
inline void subtract_blocks_of(bool any_fresh, double *T, const double *T0, const double *w,
                               const std::int32_t *at, index_t n, const Mask *fresh) {
  if (any_fresh)
    subtract_blocks<NB, true>(T, T0, w, at, n, fresh);
  else
    subtract_blocks<NB, false>(T, T0, w, at, n, fresh);
}

// The kLanes x kLanes block v (v[j][l]) transposed in place.
inline void transpose(Vec *v) {
#if KORVAL_LANES == 4
  const Vec t0 = __builtin_shufflevector(v[0], v[1], 0, 4, 2, 6);
  const Vec t1 = __builtin_shufflevector(v[0], v[1], 1, 5, 3, 7);
  const Vec t2 = __builtin_shufflevector(v[2], v[3], 0, 4, 2, 6);
  const Vec t3 = __builtin_shufflevector(v[2], v[3], 1, 5, 3, 7);
  v[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  v[1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  v[2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  v[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
#else
  const Vec t0 = __builtin_shufflevector(v[0], v[1], 0, 2);
  const Vec t1 = __builtin_shufflevector(v[0], v[1], 1, 3);
  v[0] = t0;
  v[1] = t1;
#endif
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

// For ND distinct values u[0..ND): out_d[q] = (sum over e < k, ascending, of
// u_d * M[rows[e]][q]) / c for q < width, where row r of M starts at M + r * stride and row d
// of out at out + d * out_stride.
template <int ND>
inline void correction_rows(const double *M, index_t stride, index_t width,
                            const std::int32_t *rows, index_t k, const double *u, double c,
                            double *out, index_t out_stride) {
  using O = Ops<Vec>;
  const Vec cv = O::set(c);
  Vec uv[ND];
  for (int d = 0; d < ND; ++d) uv[d] = O::set(u[d]);
  index_t q = 0;
  for (; q + kLanes <= width; q += kLanes) {
    Vec acc[ND];
    for (int d = 0; d < ND; ++d) acc[d] = O::set(0.0);
    for (index_t e = 0; e < k; ++e) {
      const Vec pv = O::load(M + rows[e] * stride + q);
      for (int d = 0; d < ND; ++d) acc[d] = acc[d] + uv[d] * pv;
    }
    for (int d = 0; d < ND; ++d) O::store(out + d * out_stride + q, acc[d] / cv);
  }
  for (; q < width; ++q) {
    for (int d = 0; d < ND; ++d) {
      double acc = 0.0;
      for (index_t e = 0; e < k; ++e) acc = acc + u[d] * M[rows[e] * stride + q];
      out[d * out_stride + q] = acc / c;
    }
  }
}

// correction_rows for nd values, six at a time.
inline void corrections(const double *M, index_t stride, index_t width, const std::int32_t *rows,
                        index_t k, const double *u, index_t nd, double c, double *out,
                        index_t out_stride) {
  index_t d = 0;
  for (; d + 6 <= nd; d += 6)
    correction_rows<6>(M, stride, width, rows, k, u + d, c, out + d * out_stride, out_stride);
  const double *ur = u + d;
  double *o = out + d * out_stride;
  switch (nd - d) {
    case 5: return correction_rows<5>(M, stride, width, rows, k, ur, c, o, out_stride);
    case 4: return correction_rows<4>(M, stride, width, rows, k, ur, c, o, out_stride);
    case 3: return correction_rows<3>(M, stride, width, rows, k, ur, c, o, out_stride);
    case 2: return correction_rows<2>(M, stride, width, rows, k, ur, c, o, out_stride);
    case 1: return correction_rows<1>(M, stride, width, rows, k, ur, c, o, out_stride);
    default: return;
  }
}

// out_d[q] = (k copies of u_d * row[q], summed from 0.0) / c for q < width and ND values u_d:
// the correction sums of a group whose rows all hold `row` at the columns summed over. Whole
// registers run up to `whole` (a multiple of the lanes, which may pass width when the rows have
// room), the rest one by one.
template <int ND>
inline void repeated_row(const double *row, index_t width, index_t whole, index_t k,
                         const double *u, double c, double *out, index_t out_stride) {
  using O = Ops<Vec>;
  const Vec cv = O::set(c);
  Vec uv[ND];
  for (int d = 0; d < ND; ++d) uv[d] = O::set(u[d]);
  index_t q = 0;
  for (; q < whole; q += kLanes) {
    const Vec pv = O::load(row + q);
    Vec term[ND], acc[ND];
    for (int d = 0; d < ND; ++d) {
      term[d] = uv[d] * pv;
      acc[d] = O::set(0.0);
    }
    // (Unrolled, and the few copies of most groups without a loop: the loop's control would
    // cost as much as its additions.)
    const auto add = [&] {
      for (int d = 0; d < ND; ++d) acc[d] = acc[d] + term[d];
    };
    switch (k) {
      case 4: add(); [[fallthrough]];
      case 3: add(); [[fallthrough]];
      case 2: add(); [[fallthrough]];
      case 1: add(); break;
      default:
        index_t e = 0;
        for (; e + 4 <= k; e += 4) {
          add();
          add();
          add();
          add();
        }
        for (; e < k; ++e) add();
    }
    for (int d = 0; d < ND; ++d) O::store(out + d * out_stride + q, acc[d] / cv);
  }
  for (; q < width; ++q) {
    for (int d = 0; d < ND; ++d) {
      const double term = u[d] * row[q];
      double acc = 0.0;
      for (index_t e = 0; e < k; ++e) acc = acc + term;
      out[d * out_stride + q] = acc / c;
    }
  }
}

inline void repeated_rows(const double *row, index_t width, index_t whole, index_t k,
                          const double *u, index_t nd, double c, double *out,
                          index_t out_stride) {
  index_t d = 0;
  for (; d + 6 <= nd; d += 6)
    repeated_row<6>(row, width, whole, k, u + d, c, out + d * out_stride, out_stride);
  double *o = out + d * out_stride;
  switch (nd - d) {
    case 5: return repeated_row<5>(row, width, whole, k, u + d, c, o, out_stride);
    case 4: return repeated_row<4>(row, width, whole, k, u + d, c, o, out_stride);
    case 3: return repeated_row<3>(row, width, whole, k, u + d, c, o, out_stride);
    case 2: return repeated_row<2>(row, width, whole, k, u + d, c, o, out_stride);
    case 1: return repeated_row<1>(row, width, whole, k, u + d, c, o, out_stride);
    default: return;
  }
}

// u of R classes of rows whose values at a group's k columns are col[x * stride] for class x:
// k copies of (col[x * stride] sqrt(A)) sqrt(A) each, kLanes classes at a time.
inline void classes_u(const double *col, index_t stride, index_t R, index_t k, double sa,
                      double *u) {
  using O = Ops<Vec>;
  const Vec sav = O::set(sa);
  index_t x = 0;
  for (; x + kLanes <= R; x += kLanes) {
    Vec pv;
    if (stride == 1) {
      pv = O::load(col + x);
    } else {
      for (int l = 0; l < kLanes; ++l) pv[l] = col[(x + l) * stride];
    }
    const Vec term = (pv * sav) * sav;
    Vec sum = O::set(0.0);
    for (index_t e = 0; e < k; ++e) sum = sum + term;
    O::store(u + x, sum);
  }
  for (; x < R; ++x) {
    const double term = (col[x * stride] * sa) * sa;
    double sum = 0.0;
    for (index_t e = 0; e < k; ++e) sum = sum + term;
    u[x] = sum;
  }
}

// u of a group's k rows when its block of P is o off the diagonal and dv on it, from their
// terms off_term = (o sqrt(A)) sqrt(A) and diag_term: out[e] = the sum over f < k, ascending, of
// (f == e ? diag_term : off_term). kLanes places at a time: lane l starts from the prefix of place
// e + l plus the diagonal term and needs k - 1 - e - l more off-diagonal terms; the lanes with
// fewer take -0.0, which adds nothing, in the last steps.
inline void group_rows_u(double off_term, double diag_term, index_t k, double *out) {
  using O = Ops<Vec>;
  const Vec offv = O::set(off_term);
  double prefix = 0.0;
  index_t e = 0;
  for (; e + kLanes <= k; e += kLanes) {
    Vec sum;
    for (int l = 0; l < kLanes; ++l) {
      sum[l] = prefix + diag_term;
      prefix = prefix + off_term;
    }
    for (index_t f = e + kLanes; f < k; ++f) sum = sum + offv;
    for (int extra = 1; extra < kLanes; ++extra) {
      Vec add;
      for (int l = 0; l < kLanes; ++l) add[l] = l <= kLanes - 1 - extra ? off_term : -0.0;
      sum = sum + add;
    }
    O::store(out + e, sum);
  }
  for (; e < k; ++e) {
    double sum = prefix + diag_term;
    for (index_t f = e + 1; f < k; ++f) sum = sum + off_term;
    out[e] = sum;
    prefix = prefix + off_term;
  }
}

// The corrections at a group's own k columns when its block of P is `off` off the diagonal and
// `diag` on it: for the values u_d, the sum over f < k of u_d * (f == e ? diag : off), over c,
// vectorised across d. ByPlace: value d of place e at out[e * stride + d]; else at
// out[d * stride + e]. The sums before place e are the running prefix.
template <class V, bool ByPlace>
inline void group_columns_one(const double *u, index_t k, double off, double diag, double c,
                              double *out, index_t stride) {
  using O = Ops<V>;
  constexpr int L = O::kWidth;
  const V uv = O::load(u), ov = O::set(off), dgv = O::set(diag), cv = O::set(c);
  const V off_term = uv * ov, diag_term = uv * dgv;
  const auto put = [&](index_t e, V sum) {
    const V r = sum / cv;
    if constexpr (ByPlace || L == 1) {
      O::store(out + (ByPlace ? e * stride : e), r);
    } else {
      for (int l = 0; l < L; ++l) out[l * stride + e] = r[l];
    }
  };
  // Four places at a time, so that four chains of additions run side by side: place e + b
  // adds k - 1 - e - b copies of one term to its start, in any grouping of the steps.
  V prefix = O::set(0.0);
  index_t e = 0;
  for (; e + 4 <= k; e += 4) {
    V sum[4];
    for (int b = 0; b < 4; ++b) {
      sum[b] = prefix + diag_term;
      prefix = prefix + off_term;
    }
    for (index_t f = e + 4; f < k; ++f)
      for (int b = 0; b < 4; ++b) sum[b] = sum[b] + off_term;
    for (int b = 0; b < 3; ++b)
      for (int extra = b; extra < 3; ++extra) sum[b] = sum[b] + off_term;
    for (int b = 0; b < 4; ++b) put(e + b, sum[b]);
  }
  for (; e < k; ++e) {
    V sum = prefix + diag_term;
    for (index_t f = e + 1; f < k; ++f) sum = sum + off_term;
    put(e, sum);
    prefix = prefix + off_term;
  }
}

// group_columns_one for nd values of u, row d of the output at out + d * out_stride.
inline void group_columns_of_w(const double *u, index_t nd, double off, double diag,
                               index_t k, double c, double *out, index_t out_stride) {
  index_t d = 0;
  for (; d + kLanes <= nd; d += kLanes)
    group_columns_one<Vec, false>(u + d, k, off, diag, c, out + d * out_stride, out_stride);
  for (; d < nd; ++d)
    group_columns_one<double, false>(u + d, k, off, diag, c, out + d * out_stride, out_stride);
}

// Rows p..p+RB of P less their corrections: row[q] -= (sum over e < k, ascending, of
// u_p * G[e][q]) / c, G holding the group's k rows of P as they were before the update. NV > 0:
// a row is NV whole registers, and the RB rows' sums stay in registers, sharing the loads of G;
// NV = 0: any n, row by row.
template <int NV, int RB>
inline void correct_rows(double *P, const double *G, index_t n, index_t k, const double *u,
                         Vec cv) {
  using O = Ops<Vec>;
  if constexpr (NV > 0) {
    Vec uv[RB], acc[RB][NV];
    for (int r = 0; r < RB; ++r) {
      uv[r] = O::set(u[r]);
      for (int v = 0; v < NV; ++v) acc[r][v] = O::set(0.0);
    }
    for (index_t e = 0; e < k; ++e) {
      Vec g[NV];
      for (int v = 0; v < NV; ++v) g[v] = O::load(G + e * n + v * kLanes);
      for (int r = 0; r < RB; ++r)
        for (int v = 0; v < NV; ++v) acc[r][v] = acc[r][v] + uv[r] * g[v];
    }
    for (int r = 0; r < RB; ++r) {
      double *row = P + r * n;
      for (int v = 0; v < NV; ++v)
        O::store(row + v * kLanes, O::load(row + v * kLanes) - acc[r][v] / cv);
    }
  } else {
    const double c = cv[0];
    for (int r = 0; r < RB; ++r) {
      double *row = P + r * n;
      const Vec uv = O::set(u[r]);
      index_t q = 0;
      for (; q + kLanes <= n; q += kLanes) {
        Vec acc = O::set(0.0);
        for (index_t e = 0; e < k; ++e) acc = acc + uv * O::load(G + e * n + q);
        O::store(row + q, O::load(row + q) - acc / cv);
      }
      for (; q < n; ++q) {
        double acc = 0.0;
        for (index_t e = 0; e < k; ++e) acc = acc + u[r] * G[e * n + q];
        row[q] = row[q] - acc / c;
      }
    }
  }
}

// The values u_p of every row, kLanes rows at a time (each sum in the literal order), into u.
// Returns the sum of |u_p| over the rows, for the bound (its order does not matter there).
// (Inlined, as form_one: at small n a call and the loss of what the caller knows cost more than
// the work.)
__attribute__((always_inline)) inline double all_u(const double *P, const std::int32_t *rows,
                                                  index_t n, index_t k, double sa, double *u) {
  using O = Ops<Vec>;
  const Vec sav = O::set(sa);
  Vec mass = O::set(0.0);
  index_t p = 0;
  for (; p + kLanes <= n; p += kLanes) {
    Vec sum = O::set(0.0);
    for (index_t e = 0; e < k; ++e) {
      const double *col = P + p * n + rows[e];
      Vec pv;
      for (int l = 0; l < kLanes; ++l) pv[l] = col[l * n];
      sum = sum + (pv * sav) * sav;
    }
    mass = mass + (sum < 0.0 ? -sum : sum);
    O::store(u + p, sum);
  }
  double total = 0.0;
  for (int l = 0; l < kLanes; ++l) total = total + mass[l];
  for (; p < n; ++p) {
    const double *row = P + p * n;
    double sum = 0.0;
    for (index_t e = 0; e < k; ++e) sum = sum + (row[rows[e]] * sa) * sa;
    total = total + __builtin_fabs(sum);
    u[p] = sum;
  }
  return total;
}

// u[i] = the u of row from[i] for i < count, kLanes rows at a time, where P has the block form
// (see the row table): a row outside the group holds one value at every group column (r0 one
// of them), so its u adds k copies of one term.
inline void rows_u(const double *P, index_t n, const std::int32_t *from, index_t count,
                   index_t r0, index_t k, double sa, double *u) {
  using O = Ops<Vec>;
  const Vec sav = O::set(sa);
  index_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    Vec pv;
    for (int l = 0; l < kLanes; ++l) pv[l] = P[from[i + l] * n + r0];
    const Vec term = (pv * sav) * sav;
    Vec sum = O::set(0.0);
    for (index_t e = 0; e < k; ++e) sum = sum + term;
    O::store(u + i, sum);
  }
  for (; i < count; ++i) {
    const double term = (P[from[i] * n + r0] * sa) * sa;
    double sum = 0.0;
    for (index_t e = 0; e < k; ++e) sum = sum + term;
    u[i] = sum;
  }
}

// The fast update without classes of u: every row's correction from its u_p and the copy G of
// the group's rows.
template <int NV>
inline void correct_all_rows(double *P, const double *G, const double *u, index_t n, index_t k,
                             double c) {
  const Vec cv = Ops<Vec>::set(c);
  constexpr int kRows = NV <= 2 ? kLanes : 2;  // at most 8 registers of sums
  index_t p = 0;
  for (; p + kRows <= n; p += kRows) correct_rows<NV, kRows>(P + p * n, G, n, k, u + p, cv);
  for (; p < n; ++p) correct_rows<NV, 1>(P + p * n, G, n, k, u + p, cv);
}

// The rows of P for a quadratic form: dense (row q at P + q n), or the row table's (the row of
// q's class, the diagonal apart).
struct DenseRows {
  static constexpr bool kDiagonalApart = false;
  const double *P;
  index_t n;
  const double *row(index_t q) const { return P + q * n; }
  double diagonal(index_t) const { return 0.0; }
};
struct TableRows {
  static constexpr bool kDiagonalApart = true;
  const double *T;
  const std::int32_t *rc;
  const double *dg;
  double dg0;
  index_t n;
  const double *row(index_t q) const { return T + rc[q] * n; }
  double diagonal(index_t q) const { return rc[q] == 0 ? dg0 : dg[q]; }
};

// Q of one row in P, read in place (x_q at x[q * stride]): a_p = sum_q x_q P[q][p] vectorised
// across p, x_q broadcast from memory, so the row is not gathered first. With the diagonal
// apart, P[q][q] takes its place in the register that holds column q.
//
// form_fixed: the dense rows of NV whole registers (n = NV kLanes), all the sums of a row in
// registers through one pass over q, x_q broadcast once.
template <int NV>
__attribute__((always_inline)) inline double form_fixed(const double *x, index_t stride,
                                                       const double *P) {
  using O = Ops<Vec>;
  constexpr index_t n = NV * kLanes;
  Vec acc[NV];
  for (int v = 0; v < NV; ++v) acc[v] = O::set(0.0);
#pragma GCC unroll 16
  for (index_t q = 0; q < n; ++q) {
    const Vec xq = O::set(x[q * stride]);
    for (int v = 0; v < NV; ++v) acc[v] = acc[v] + xq * O::load(P + q * n + v * kLanes);
  }
  double Q = 0.0;
  for (int v = 0; v < NV; ++v) {
    Vec xp;
    for (int l = 0; l < kLanes; ++l) xp[l] = x[(v * kLanes + l) * stride];
    const Vec a = acc[v] * xp;
    for (int l = 0; l < kLanes; ++l) Q = Q + a[l];
  }
  return Q;
}

template <class Rows>
__attribute__((always_inline)) inline double form_one(const double *x, index_t stride,
                                                     const Rows &rows, index_t n) {
  using O = Ops<Vec>;
  if constexpr (!Rows::kDiagonalApart) {
    switch (n % kLanes == 0 ? n / kLanes : 0) {
      case 1: return form_fixed<1>(x, stride, rows.P);
      case 2: return form_fixed<2>(x, stride, rows.P);
      case 3: return form_fixed<3>(x, stride, rows.P);
      default: break;
    }
  }
  constexpr int kBlock = 4;
  const auto xs = [&](index_t p) {
    Vec v;
    for (int l = 0; l < kLanes; ++l) v[l] = x[(p + l) * stride];
    return v;
  };
  double Q = 0.0;
  index_t p = 0;
  for (; p + kBlock * kLanes <= n; p += kBlock * kLanes) {
    Vec acc[kBlock];
    for (int b = 0; b < kBlock; ++b) acc[b] = O::set(0.0);
    for (index_t q = 0; q < n; ++q) {
      const Vec xq = O::set(x[q * stride]);
      const double *row = rows.row(q) + p;
      Vec v[kBlock];
      for (int b = 0; b < kBlock; ++b) v[b] = O::load(row + b * kLanes);
      if constexpr (Rows::kDiagonalApart) {
        const index_t at = q - p;
        if (at >= 0 && at < kBlock * kLanes) v[at / kLanes][at % kLanes] = rows.diagonal(q);
      }
      for (int b = 0; b < kBlock; ++b) acc[b] = acc[b] + xq * v[b];
    }
    for (int b = 0; b < kBlock; ++b) {
      const Vec a = acc[b] * xs(p + b * kLanes);
      for (int l = 0; l < kLanes; ++l) Q = Q + a[l];
    }
  }
  for (; p + kLanes <= n; p += kLanes) {
    Vec acc = O::set(0.0);
    for (index_t q = 0; q < n; ++q) {
      Vec v = O::load(rows.row(q) + p);
      if constexpr (Rows::kDiagonalApart) {
        const index_t at = q - p;
        if (at >= 0 && at < kLanes) v[at] = rows.diagonal(q);
      }
      acc = acc + O::set(x[q * stride]) * v;
    }
    const Vec a = acc * xs(p);
    for (int l = 0; l < kLanes; ++l) Q = Q + a[l];
  }
  for (; p < n; ++p) {
    double a = 0.0;
    for (index_t q = 0; q < n; ++q) {
      const double v = Rows::kDiagonalApart && q == p ? rows.diagonal(q) : rows.row(q)[p];
      a = a + x[q * stride] * v;
    }
    a = a * x[p * stride];
    Q = Q + a;
  }
  return Q;
}

class PrecisionBuilder {
 public:
  // The forms that n calls for: the class form's classes of columns save more than their
  // searches cost once n is past about 100 (call.class_form_from; it needs 8n doubles of U,
  // within n^2 for n >= 8); where rows are up to four whole registers the dense update's n^2
  // work is a few instructions a row, and the row classes of the dense form take fewer than the
  // table.
  PrecisionBuilder(const LikeCall &call, double *P, double *W, double *U)
      : call_(call), n_(call.n), P_(P), W_(W), U_(U), sqrt_A_(std::sqrt(call.A)),
        class_form_(classify_pays(n_) && n_ >= call.class_form_from),
        row_table_(classify_pays(n_) && !class_form_ &&
                   !(n_ % kLanes == 0 && n_ / kLanes <= 4)) {}

  // P and D for variance s (pow_s_n = pow(s, n)) and grouping g, whose columns with labels in
  // 1..G are cols[0..count) sorted by (label, column); a group starting at position pos ends
  // before ends[pos] (found once per grouping: every row's build runs through the same groups).
  void build(double s, double pow_s_n, Grouping g, std::int32_t G, const std::int32_t *cols,
             const std::int32_t *ends, index_t count, double *D) {
    const StartValues sv = start_values(s, call_.B, n_, pow_s_n);
    *D = sv.D;
    g_ = g;
    all_nan_ = false;
    uniform_ = true;
    bound_ = n_ == 0 ? 0.0 : -1.0;  // -1: unknown
    if (n_ >= 1 && finite(sv.off) && finite(sv.diag))
      bound_ = __builtin_fabs(sv.off) > __builtin_fabs(sv.diag) ? __builtin_fabs(sv.off)
                                                                 : __builtin_fabs(sv.diag);
    classes_ = class_form_ && bound_ >= 0.0;
    table_ = row_table_ && bound_ >= 0.0;
    row_classes_ = false;
    if (classes_) {
      class_start(sv.off, sv.diag);
    } else if (table_) {
      table_start(sv.off, sv.diag, cols);
    } else {
      fill_start(sv.off, sv.diag);
      row_classes_start();
    }
    std::int64_t done = 0;  // groups 1..done are applied
    index_t pos = 0;
    while (pos < count) {
      const std::int32_t j = g.label(cols[pos]);
      const index_t end = ends[pos];
      if (!empty_groups(done, j - 1 - done, D)) return;
      update(j, cols + pos, end - pos, D);
      if (all_nan_) return;
      done = j;
      pos = end;
    }
    empty_groups(done, G - done, D);
    if (classes_) expand();
    if (table_) table_rows();
  }

  // P in the dense form: the row table expanded if the build left P in it.
  void make_dense() {
    if (table_) table_expand();
  }

  // Q of one row (x_q at x[q * stride]) in P, from the row table if P is still in it, which
  // saves expanding P for a single row.
  double form(const double *x, index_t stride) const {
    if (table_) return form_one(x, stride, TableRows{P_, rc_, dg_, dg0_, n_}, n_);
    return form_one(x, stride, DenseRows{P_, n_}, n_);
  }

 private:
  void fill_start(double off, double diag) {
    using O = Ops<Vec>;
    const index_t n = n_;
    if (n % kLanes == 0) {
      switch (n / kLanes) {
        case 1: return fill_start_fixed<1>(off, diag);
        case 2: return fill_start_fixed<2>(off, diag);
        case 3: return fill_start_fixed<3>(off, diag);
        case 4: return fill_start_fixed<4>(off, diag);
        default: break;
      }
    }
    const Vec ov = O::set(off);
    for (index_t p = 0; p < n; ++p) {
      double *row = P_ + p * n;
      index_t q = 0;
      for (; q + kLanes <= n; q += kLanes) O::store(row + q, ov);
      for (; q < n; ++q) row[q] = off;
      row[p] = diag;
    }
  }

  // fill_start for rows of NV whole registers: the row's stores without a loop, which at small
  // n is most of the cost.
  template <int NV>
  void fill_start_fixed(double off, double diag) {
    using O = Ops<Vec>;
    const index_t n = n_;
    const Vec ov = O::set(off);
    for (index_t p = 0; p < n; ++p) {
      double *row = P_ + p * n;
      for (int v = 0; v < NV; ++v) O::store(row + v * kLanes, ov);
      row[p] = diag;
    }
  }

  // Groups done+1 .. done+gap carry no column. Returns false when P has become NaN throughout.
  bool empty_groups(std::int64_t done, std::int64_t gap, double *D) {
    if (gap <= 0) return true;
    if (finite(call_.A) && known_finite()) return true;
    if (classes_) expand();
    if (table_) table_expand();
    for (std::int64_t e = 0; e < gap && e < 2; ++e)
      group_update_literal(P_, D, g_, static_cast<std::int32_t>(done + 1 + e), call_.A, sqrt_A_,
                           n_, U_, W_);
    return after_literal();
  }

  // Whether P is known to be finite with |P| <= bound_; scans P when the bound was lost.
  bool known_finite() {
    if (bound_ >= 0.0 && bound_ < kSafeBound) return true;
    if (classes_) expand();
    if (table_) table_expand();
    const Scan r = scan(P_, n_ * n_);
    bound_ = r.all_finite ? r.max_abs : -1.0;
    return r.all_finite && bound_ < kSafeBound;
  }

  bool after_literal() {
    row_classes_ = false;  // the literal update keeps no classes
    uniform_ = false;
    const Scan r = scan(P_, n_ * n_);
    all_nan_ = n_ >= 1 && r.all_nan;
    bound_ = r.all_finite ? r.max_abs : -1.0;
    return !all_nan_;
  }

  void update(std::int32_t j, const std::int32_t *rows, index_t k, double *D) {
    const bool fast = n_ >= 3 && finite(sqrt_A_) && known_finite() &&
                      bound_ * sqrt_A_ < kSafeBound;
    if (classes_) {
      if (fast && R_ + k <= n_ && C_ + k <= n_ && fresh(rows, k)) return class_update(rows, k, D);
      if (fast && k == n_ && ngrouped_ == 0) return whole_group(W_[0], dg0_, D);
      expand();
    }
    if (table_) {
      if (fast && table_room(k) && rows == cols_ + ngrouped_) return table_update(k, D);
      if (fast && k == n_ && ngrouped_ == 0) return whole_group(v0_[0], dg0_, D);
      table_expand();
    }
    if (!fast) {
      group_update_literal(P_, D, g_, j, call_.A, sqrt_A_, n_, U_, W_);
      after_literal();
      return;
    }
    if (!classify_pays(n_)) return update_all_rows(rows, k, D);
    if (row_classes_ && R_ + k <= n_) return update_row_classes(rows, k, D);
    row_classes_ = false;
    update_classified(rows, k, D);
  }

  // The fast update of a first group that holds every column (a grouping of one group), in
  // place of the classed forms, which have no room for its classes: P is still the start, o off
  // the diagonal and dv on it, so every row is a group row, with u_e of the group rows'
  // pattern, and W/c at column f is u_e's pattern over the group's columns (group_columns_one),
  // once per distinct u. The rows are the columns in order. P is left dense.
  // Cost: (distinct u) n^2 / 2 additions, against (distinct u) n^2 multiply-adds for the dense
  // update.
  void whole_group(double o, double dv, double *D) {
    using O = Ops<Vec>;
    classes_ = false;
    table_ = false;
    const index_t n = n_;
    const double sa = sqrt_A_;
    double *const u = U_;
    std::int32_t *const cls = reinterpret_cast<std::int32_t *>(U_ + n);
    group_rows_u((o * sa) * sa, (dv * sa) * sa, n, u);
    index_t nd = 0;
    std::int32_t last = -1;
    for (index_t e = 0; e < n; ++e) cls[e] = last = place_of(u, 0, &nd, u[e], last);
    const double t = block_sum(o, dv, n);
    const double c = t * call_.A + 1.0;
    *D = *D * c;
    group_columns_of_w(u, nd, o, dv, n, c, W_, n);
    const Vec ov = O::set(o);
    for (index_t e = 0; e < n; ++e) {
      double *row = P_ + e * n;
      const double *w = W_ + cls[e] * n;
      index_t q = 0;
      for (; q + kLanes <= n; q += kLanes) O::store(row + q, ov - O::load(w + q));
      for (; q < n; ++q) row[q] = o - w[q];
      row[e] = dv - w[e];
    }
    update_bound(u, nd, n, c);
  }

  // ---- The row table ----
  //
  // The classes of rows of the class form (below), with every column kept: off its diagonal,
  // P[p][q] = T[rc[p]][q], T holding one row of n values per class, and the diagonal apart (dg
  // for the rows grouped so far, dg0 for the rest). Rows that have not been in a group are class
  // 0, so a group's rows are all class 0, the columns not yet grouped hold one value in each row
  // of T, and the group's block of P is o = T[0][group column] off the diagonal and dg0 on it.
  // As in the class form, the sums of the fast update become copies of one term:
  //   u of class x: k copies of (T[x][r] sqrt(A)) sqrt(A), r a group column;
  //   u of group row e: the term of o, with the term of dg0 at place e;
  //   row d of W/c at a column q outside the group: k copies of u_d T[0][q], over c;
  //   at group column e: u_d o, with u_d dg0 at place e, over c;
  // and the group's rows take new classes, one per distinct u among them. Each class has its own
  // row of W/c (values of different classes are not compared).
  // W/c outside the group depends on the column only through T[0][q], which takes few values:
  // the columns are kept in classes of equal T[0][q] (cc0; class 0 the columns not yet grouped,
  // whose value is o, and a group's columns leave it for new classes, one per distinct value),
  // and W/c is formed once per (row class, column class), with its k additions and division.
  // T is stored by column (T[x][q] at q n + x), so that the update of a column runs across the
  // classes, reading W/c of its column class in place: no gather. Per group: R k + k^2 for u
  // and t, (R + new classes)(C0 + k) k additions and divisions for W/c, R n for T, against n^2
  // for the dense form's update alone. A form reads T by rows, so T is turned once at the end.
  // Storage: T in W (stride n), W/c in P ((C0 + k) columns of R rounded up to whole registers),
  // u, dg, the classes and the values of T[0] per column class in U (6n doubles).
  // Anything the fast update does not cover expands P and continues in the dense form.

  void table_start(double off, double diag, const std::int32_t *cols) {
    const index_t n = n_;
    u_ = U_;
    dg_ = U_ + n;
    std::int32_t *ip = reinterpret_cast<std::int32_t *>(U_ + 2 * n);
    rc_ = ip;
    tmp_ = ip + n;
    v0_ = U_ + 4 * n;
    cc0_ = reinterpret_cast<std::int32_t *>(U_ + 5 * n);
    at_ = cc0_ + n;
    for (index_t p = 0; p < n; ++p) {
      rc_[p] = 0;
      cc0_[p] = 0;
      W_[p * n] = off;
    }
    v0_[0] = off;
    dg0_ = diag;
    R_ = 1;
    C0_ = 1;
    cols_ = cols;
    ngrouped_ = 0;
  }

  // Whether the next group, of k columns, fits the row table's storage: its classes, rounded up
  // to whole registers, within a column of T, and its W/c within P.
  bool table_room(index_t k) const {
    const index_t n = n_, whole = (R_ + k + kLanes - 1) / kLanes * kLanes;
    return whole <= n && C0_ + k <= n && (C0_ + k) * whole <= n * n;
  }

  // The dense P from the row table: row p is T's column entries of p's class, then the diagonal.
  void table_expand() {
    table_ = false;
    const index_t n = n_;
    for (index_t p = 0; p < n; ++p) {
      const double *src = W_ + rc_[p];
      double *dst = P_ + p * n;
      for (index_t q = 0; q < n; ++q) dst[q] = src[q * n];
      dst[p] = dg0_;
    }
    for (index_t g = 0; g < ngrouped_; ++g) P_[cols_[g] * (n + 1)] = dg_[cols_[g]];
  }

  // T by rows, one row of n values per class, into P (no longer needed for W/c), for the forms.
  void table_rows() {
    using O = Ops<Vec>;
    const index_t n = n_, R = R_;
    index_t x = 0;
    for (; x + kLanes <= R; x += kLanes) {
      index_t q = 0;
      for (; q + kLanes <= n; q += kLanes) {
        Vec v[kLanes];
        for (int j = 0; j < kLanes; ++j) v[j] = O::load(W_ + (q + j) * n + x);
        transpose(v);
        for (int l = 0; l < kLanes; ++l) O::store(P_ + (x + l) * n + q, v[l]);
      }
      for (; q < n; ++q)
        for (int l = 0; l < kLanes; ++l) P_[(x + l) * n + q] = W_[q * n + x + l];
    }
    for (; x < R; ++x)
      for (index_t q = 0; q < n; ++q) P_[x * n + q] = W_[q * n + x];
  }

  // The fast update for the next group, cols[ngrouped..ngrouped+k), on the row table; needs
  // table_room(k).
  void table_update(index_t k, double *D) {
    const std::int32_t *rows = cols_ + ngrouped_;
    const index_t n = n_, R = R_, C0 = C0_;
    const double sa = sqrt_A_, o = v0_[0], dv = dg0_;
    double *const T = W_, *const w = P_, *const u = u_;
    std::int32_t *const new_cls = tmp_;
    const double t = block_sum(o, dv, k);
    // u of the classes, read at the first group column.
    classes_u(T + rows[0] * n, 1, R, k, sa, u);
    // u of the group rows (at u + R), each taking a new class per distinct value (the last one
    // first; the distinct values are gathered in place, from u + R).
    group_rows_u((o * sa) * sa, (dv * sa) * sa, k, u + R);
    index_t R2 = R;
    {
      std::int32_t last = -1;
      for (index_t e = 0; e < k; ++e) new_cls[e] = last = place_of(u, R, &R2, u[R + e], last);
    }
    const double c = t * call_.A + 1.0;
    *D = *D * c;
    // W/c by column: column y < C0 (class y of the columns outside the group) at w + y S,
    // the group's column e at w + (C0 + e) S, each over the R2 row classes (lanes past R2 see
    // values that are never read).
    const index_t S = (R2 + kLanes - 1) / kLanes * kLanes;
    repeated_rows(u, R2, S, k, v0_, C0, c, w, S);
    for (index_t d = 0; d < S; d += kLanes)
      group_columns_one<Vec, true>(u + d, k, o, dv, c, w + C0 * S + d, S);
    // Where column q's W/c starts: at[q].
    std::int32_t *const at = at_;
    for (index_t q = 0; q < n; ++q) at[q] = static_cast<std::int32_t>(cc0_[q] * S);
    for (index_t e = 0; e < k; ++e) at[rows[e]] = static_cast<std::int32_t>((C0 + e) * S);
    // T -= W/c, up to four registers of classes at a time across the columns, the new classes
    // starting from class 0's values: the registers from the last, so that class 0's register
    // is updated after the others have read it. (Class 0 is updated even when the group takes
    // all its rows: it is not read again.)
    Vec lane;
    for (int l = 0; l < kLanes; ++l) lane[l] = static_cast<double>(l);
    for (index_t x = (S - 1) / (4 * kLanes) * (4 * kLanes); x >= 0; x -= 4 * kLanes) {
      const index_t nb = std::min<index_t>(4, (S - x) / kLanes);
      Mask fresh[4];
      for (index_t b = 0; b < nb; ++b) {
        const Vec place = lane + static_cast<double>(x + b * kLanes);
        fresh[b] = (place >= static_cast<double>(R)) & (place < static_cast<double>(R2));
      }
      const bool any = x < R2 && x + nb * kLanes > R;
      switch (nb) {
        case 1: subtract_blocks_of<1>(any, T + x, T, w + x, at, n, fresh); break;
        case 2: subtract_blocks_of<2>(any, T + x, T, w + x, at, n, fresh); break;
        case 3: subtract_blocks_of<3>(any, T + x, T, w + x, at, n, fresh); break;
        default: subtract_blocks_of<4>(any, T + x, T, w + x, at, n, fresh); break;
      }
    }
    // The diagonals: rows grouped before from their class's W/c at their column's class, the
    // group's rows from their new class's at their own column, class 0 from column class 0.
    // (The rows grouped so far are the first ngrouped of cols_.)
    for (index_t g = 0; g < ngrouped_; ++g) {
      const index_t p = cols_[g];
      dg_[p] = dg_[p] - w[cc0_[p] * S + rc_[p]];
    }
    for (index_t e = 0; e < k; ++e) {
      const index_t p = rows[e];
      dg_[p] = dv - w[(C0 + e) * S + new_cls[e]];
      rc_[p] = new_cls[e];
    }
    ngrouped_ += k;
    if (n - ngrouped_ > 0) {
      dg0_ = dv - w[0];
      // Row 0's values per column class follow T's row 0; the group's columns take new
      // classes, one per distinct value (the last one first).
      for (index_t y = 0; y < C0; ++y) v0_[y] = v0_[y] - w[y * S];
      index_t C2 = C0;
      std::int32_t last = -1;
      for (index_t e = 0; e < k; ++e)
        cc0_[rows[e]] = last = place_of(v0_, C0, &C2, o - w[(C0 + e) * S], last);
      C0_ = C2;
    }
    R_ = R2;
    update_bound(u, R2, k, c);
  }

  // ---- Row classes in the dense form ----
  //
  // The classes of rows of the class form (below) without its table: P stays dense, and the
  // rows of a class, having equal P off the diagonal at every column not yet grouped, have equal
  // u for every group to come. So u is formed once per class, from one of its rows, and once per
  // group row; the group rows take new classes, one per distinct u among them, and each class
  // has one row of W/c, at its own index. This replaces the search of every row's u among the
  // distinct values. Any literal update ends the classes for the rest of the pair.
  // U holds the classes' u (n doubles), the rows they are read from, and each row's class.

  void row_classes_start() {
    row_classes_ = classify_pays(n_);
    if (!row_classes_) return;
    rcl_ = reinterpret_cast<std::int32_t *>(U_ + n_);
    for (index_t p = 0; p < n_; ++p) rcl_[p] = 0;
    R_ = 1;
    first0_ = 0;
  }

  // The fast update with row classes; needs R + k <= n, so that the new classes have rows of W.
  void update_row_classes(const std::int32_t *rows, index_t k, double *D) {
    const index_t n = n_, R = R_;
    double *const u = U_;
    std::int32_t *const cls = rcl_, *const from = rcl_ + n;  // from: R + k
    // Each class's u is read from one of its rows (from[x], kept from the class's first group),
    // except class 0's: its rows' terms are k copies of the one value o that P holds between two
    // columns not yet grouped, read between two group columns or, for a group of one, between
    // it and another such column. (If class 0 has no member outside the group, its u is formed
    // all the same and its row of W/c is not read.) The group's block is o off the diagonal and
    // dv on it, which gives t.
    const double dv = P_[rows[0] * (n + 1)];
    double o;
    if (k >= 2) {
      o = P_[rows[0] * n + rows[1]];
    } else {
      index_t q = first0_;
      while (q < n && cls[q] != 0) ++q;
      first0_ = q;
      if (q == rows[0]) ++q;
      while (q < n && cls[q] != 0) ++q;
      o = P_[rows[0] * n + (q < n ? q : rows[0])];
    }
    const double t = block_sum(o, dv, k);
    classes_u(&o, 0, 1, k, sqrt_A_, u);
    rows_u(P_, n, from + 1, R - 1, rows[0], k, sqrt_A_, u + 1);
    group_rows_u((o * sqrt_A_) * sqrt_A_, (dv * sqrt_A_) * sqrt_A_, k, u + R);
    // New classes for the group's rows, one per distinct u among them (the last one first).
    index_t R2 = R;
    std::int32_t last = -1;
    for (index_t e = 0; e < k; ++e) {
      const index_t before = R2;
      last = place_of(u, R, &R2, u[R + e], last);
      if (R2 != before) from[last] = rows[e];
      cls[rows[e]] = last;
    }
    const double c = t * call_.A + 1.0;
    *D = *D * c;
    corrections(P_, n, n, rows, k, u, R2, c, W_, n);
    subtract_rows(P_, W_, cls, n);
    R_ = R2;
    update_bound(u, R2, k, c);
  }

  // The dense fast update with one row of W/c per distinct value of u.
  void update_classified(const std::int32_t *rows, index_t k, double *D) {
    const index_t n = n_;
    // U holds the distinct values of u (n doubles), their bits (n), each row's class (n int32)
    // and every row's u (n): 4n doubles, within n^2 for the n > 8 this path runs at.
    double *u = U_;
    std::uint64_t *distinct_bits = reinterpret_cast<std::uint64_t *>(U_ + n);
    std::int32_t *cls = reinterpret_cast<std::int32_t *>(U_ + 2 * n);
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
    // t = sum of P over the group's (row, column) pairs, row outer, column inner: first
    // in the program, so that its chain of k^2 additions runs under the classification.
    double t = 0.0;
    for (index_t a = 0; a < k; ++a) {
      const double *row = P_ + rows[a] * n;
      for (index_t b = 0; b < k; ++b) t = t + row[rows[b]];
    }
    // Every u_p first (into U + 3n, past the classes), then their classes, row by row.
    double *const raw = U_ + 3 * n;
    all_u(P_, rows, n, k, sqrt_A_, raw);
    for (index_t p = 0; p < n; ++p) classify(p, raw[p]);
    const double c = t * call_.A + 1.0;
    *D = *D * c;
    corrections(P_, n, n, rows, k, u, nd, c, W_, n);
    subtract_rows(P_, W_, cls, n);
    update_bound(u, nd, k, c);
  }

  // The dense fast update with one correction per row: at small n most rows have a u of their
  // own, and classifying them costs more than the rows of W/c it saves.
  void update_all_rows(const std::int32_t *rows, index_t k, double *D) {
    const index_t n = n_;
    double *G = W_;
    for (index_t e = 0; e < k; ++e) {
      const double *src = P_ + rows[e] * n;
      double *dst = G + e * n;
      index_t q = 0;
      for (; q + kLanes <= n; q += kLanes) Ops<Vec>::store(dst + q, Ops<Vec>::load(src + q));
      for (; q < n; ++q) dst[q] = src[q];
    }
    // t = sum of P over the group's (row, column) pairs, row outer, column inner.
    double t = 0.0;
    if (uniform_ && k <= 8) {
      t = small_block_sum(G[rows[k >= 2 ? 1 : 0]], G[rows[0]], k);
    } else {
      for (index_t a = 0; a < k; ++a) {
        const double *row = G + a * n;
        for (index_t b = 0; b < k; ++b) t = t + row[rows[b]];
      }
    }
    // u after t in the program: independent of t's chain of k^2 additions, it runs in its
    // shadow, and the corrections, which wait for c, start with every u ready.
    double *const u = U_;
    const double mass = all_u(P_, rows, n, k, sqrt_A_, u);
    const double c = t * call_.A + 1.0;
    *D = *D * c;
    switch (n % kLanes == 0 ? n / kLanes : 0) {
      case 1: correct_all_rows<1>(P_, G, u, n, k, c); break;
      case 2: correct_all_rows<2>(P_, G, u, n, k, c); break;
      case 3: correct_all_rows<3>(P_, G, u, n, k, c); break;
      case 4: correct_all_rows<4>(P_, G, u, n, k, c); break;
      default: correct_all_rows<0>(P_, G, u, n, k, c); break;
    }
    bound_after(mass, k, c);
  }

  // Every sum of W is at most k * sum|u_d| * |P| before its division by c, and |P - W/c| at most
  // |P| + that / |c|; the sums' rounding is covered by the margin. A bound that fails its
  // comparison (an overflow, a NaN, a tiny c) is dropped, and P is scanned when next needed.
  void update_bound(const double *u, index_t nd, index_t k, double c) {
    double u_mass = 0.0;
    for (index_t e = 0; e < nd; ++e) u_mass += __builtin_fabs(u[e]);
    bound_after(u_mass, k, c);
  }

  // The bound after an update whose values of u have u_mass = sum |u_d| (or more).
  void bound_after(double u_mass, index_t k, double c) {
    const double sums = static_cast<double>(k) * u_mass * bound_ * (1.0 + 0x1p-30);
    // (c is at least 1 in most updates, and the division is then left out.)
    const double ac = __builtin_fabs(c);
    const double next = (bound_ + (ac >= 1.0 ? sums : sums / ac)) * (1.0 + 0x1p-30);
    bound_ = sums < kSafeBound && next < kSafeBound ? next : -1.0;  // NaN fails too
  }

  // ---- The class form ----
  //
  // Off its diagonal, P takes few distinct values: P[p][q] = T[rc[p]][cc[q]] for p != q, with
  // row classes rc, column classes cc and a table T of R x C values. The start step is one class
  // of each, class 0, with T[0][0] the off-diagonal value. Rows and columns that have not yet
  // been in a group stay in class 0 and keep one diagonal value, dg0, so a group's rows are all
  // of row class 0 and its columns of column class 0 (the groups are disjoint), and its block
  // of P is o = T[0][0] off the diagonal and dg0 on it. The fast update then keeps the form
  // exactly, and most of its sums add copies of one term:
  //   u of the rows of class x outside the group: k copies of (T[x][0] sqrt(A)) sqrt(A);
  //   u of group row e: the term of o, with the term of dg0 at place e;
  //   row d of W/c at a column of class y: k copies of u_d T[0][y], over c;
  //   row d of W/c at group column e: u_d o, with u_d dg0 at place e, over c;
  // and the group's rows (columns) move to new classes, one per distinct value of u (column of
  // W/c). Every value is formed by the operations, in the order, of the dense fast update, so P
  // expanded from the form has the same bits. Rows leave class 0 only, so no other class ever
  // empties, and at most n classes are added.
  // Cost per group of k columns: R k + k^2 for u and t, (distinct u) (C + k) k additions for
  // W/c, R C for the update, and the diagonals of the rows grouped so far; the dense form costs
  // n^2 for the update alone.
  //
  // Storage: T in W (stride n), the rows of W/c in P (stride n), the rest in U (8n doubles).
  // Anything the fast update does not cover expands P and continues in the dense form.

  void class_start(double off, double diag) {
    const index_t n = n_;
    dg_ = U_;
    ux_ = U_ + n;
    uval_ = U_ + 2 * n;
    ubits_ = reinterpret_cast<std::uint64_t *>(U_ + 3 * n);
    std::int32_t *ip = reinterpret_cast<std::int32_t *>(U_ + 4 * n);
    rc_ = ip;
    cc_ = ip + n;
    rdist_ = ip + 2 * n;
    grouped_ = ip + 3 * n;
    tmp_ = ip + 4 * n;  // 4n
    for (index_t p = 0; p < n; ++p) {
      rc_[p] = 0;
      cc_[p] = 0;
    }
    W_[0] = off;
    dg0_ = diag;
    R_ = 1;
    C_ = 1;
    ngrouped_ = 0;
  }

  // The dense P from the class form: one gathered row per row class, copied to its other rows.
  void expand() {
    using O = Ops<Vec>;
    classes_ = false;
    const index_t n = n_;
    // (P, T and the class arrays in U do not overlap.)
    double *__restrict P = P_;
    const double *__restrict T = W_;
    const std::int32_t *__restrict rc = rc_, *__restrict cc = cc_;
    std::int32_t *__restrict first = tmp_;
    for (index_t x = 0; x < R_; ++x) first[x] = -1;
    for (index_t p = 0; p < n; ++p) {
      double *__restrict row = P + p * n;
      const std::int32_t x = rc[p];
      if (first[x] < 0) {
        const double *t = T + x * n;
        index_t q = 0;
        for (; q + 4 <= n; q += 4) {
          const double a = t[cc[q]], b = t[cc[q + 1]], c = t[cc[q + 2]], d = t[cc[q + 3]];
          row[q] = a;
          row[q + 1] = b;
          row[q + 2] = c;
          row[q + 3] = d;
        }
        for (; q < n; ++q) row[q] = t[cc[q]];
        first[x] = static_cast<std::int32_t>(p);
      } else {
        const double *src = P + first[x] * n;
        index_t q = 0;
        for (; q + kLanes <= n; q += kLanes) O::store(row + q, O::load(src + q));
        for (; q < n; ++q) row[q] = src[q];
      }
    }
    const double d0 = dg0_;
    for (index_t p = 0; p < n; ++p) P[p * n + p] = d0;
    for (index_t g = 0; g < ngrouped_; ++g) P[grouped_[g] * (n + 1)] = dg_[grouped_[g]];
  }

  // The class of value u among the distinct values so far (hint first), adding it if new.
  std::int32_t distinct(double value, index_t *nd, std::int32_t hint) {
    const std::uint64_t b = bits_of(value);
    if (hint >= 0 && hint < *nd && ubits_[hint] == b) return hint;
    index_t d = 0;
    while (d < *nd && ubits_[d] != b) ++d;
    if (d == *nd) {
      ubits_[d] = b;
      uval_[(*nd)++] = value;
    }
    return static_cast<std::int32_t>(d);
  }

  // Whether columns a and b of the rows of W/c are bitwise equal over the nd rows.
  bool same_column(const double *V, index_t a, index_t b, index_t nd) const {
    for (index_t d = 0; d < nd; ++d)
      if (bits_of(V[d * n_ + a]) != bits_of(V[d * n_ + b])) return false;
    return true;
  }

  // Whether the group's rows and columns are all still in class 0. They are (see above); the
  // check costs k.
  bool fresh(const std::int32_t *rows, index_t k) const {
    for (index_t e = 0; e < k; ++e)
      if (rc_[rows[e]] != 0 || cc_[rows[e]] != 0) return false;
    return true;
  }

  // The fast update for a group of k columns rows[0..k), in the class form; needs R + k <= n,
  // C + k <= n and fresh(rows, k).
  void class_update(const std::int32_t *rows, index_t k, double *D) {
    using O = Ops<Vec>;
    const index_t n = n_, R = R_, C = C_;
    const double sa = sqrt_A_, o = W_[0], dv = dg0_;
    double *const T = W_, *const V = P_;
    // u of the row classes, read at column class 0.
    classes_u(T, n, R, k, sa, ux_);
    // u of the group rows.
    group_rows_u((o * sa) * sa, (dv * sa) * sa, k, ux_ + R);
    const double t = block_sum(o, dv, k);
    const double c = t * call_.A + 1.0;
    *D = *D * c;

    // The distinct values of u: one per row class with members outside the group (rdist_; -1
    // for class 0 when the group holds all its rows), one per group row. Class 0 holds exactly
    // the rows not yet grouped.
    const bool zero_stays = n - ngrouped_ > k;
    index_t nd = 0;
    std::int32_t hint = -1;
    for (index_t x = 0; x < R; ++x)
      rdist_[x] = hint = x == 0 && !zero_stays ? -1 : distinct(ux_[x], &nd, hint);
    std::int32_t *const group_dist = tmp_;
    for (index_t e = 0; e < k; ++e) group_dist[e] = hint = distinct(ux_[R + e], &nd, hint);

    // Rows of W/c: at the column classes (columns y < C), k copies; at the group's columns
    // (column C + e), the running prefix.
    // (Whole registers may pass column C: the group's columns follow there and overwrite them.)
    const index_t up = (C + kLanes - 1) / kLanes * kLanes;
    const index_t C_whole = up <= n ? up : C / kLanes * kLanes;
    repeated_rows(T, C, C_whole, k, uval_, nd, c, V, n);
    group_columns_of_w(uval_, nd, o, dv, k, c, V + C, n);

    // New column classes for the group's columns: one per distinct column of W/c, which stays
    // where it is (new class C + j reads column first_col[j] of W/c). (A group column never
    // rejoins class 0, even with the same column: class 0 stays the columns that have not been
    // in a group, with their one diagonal value.)
    std::int32_t *const new_cc = tmp_ + k;
    std::int32_t *const first_col = tmp_ + 3 * k;
    index_t C2 = C;
    for (index_t e = 0; e < k; ++e) {
      const index_t col = C + e;
      std::int32_t to = -1;
      for (index_t z = C; z < C2 && to < 0; ++z)
        if (same_column(V, first_col[z - C], col, nd)) to = static_cast<std::int32_t>(z);
      if (to < 0) {
        to = static_cast<std::int32_t>(C2++);
        first_col[to - C] = static_cast<std::int32_t>(col);
      }
      new_cc[e] = to;
    }
    // New row classes for the group's rows, likewise, one per distinct value of u.
    std::int32_t *const new_rc = tmp_ + 2 * k;
    index_t R2 = R;
    for (index_t e = 0; e < k; ++e) {
      const std::int32_t d = group_dist[e];
      std::int32_t to = -1;
      for (index_t z = R; z < R2 && to < 0; ++z)
        if (rdist_[z] == d) to = static_cast<std::int32_t>(z);
      if (to < 0) {
        to = static_cast<std::int32_t>(R2++);
        rdist_[to] = d;
      }
      new_rc[e] = to;
    }

    // T -= W/c. The new rows first, from row 0 (new classes come from class 0); then, row by
    // row, the new columns from column 0 before the old columns are updated in place.
    // Rows have room up to n: when the last register of columns fits, it runs whole (its lanes
    // past C see values that are overwritten or never read) and the new columns follow.
    const auto update_row = [&](double *dst, const double *src, const double *w) {
      const double first = src[0];
      index_t y = 0;
      for (; y < C_whole; y += kLanes) O::store(dst + y, O::load(src + y) - O::load(w + y));
      for (; y < C; ++y) dst[y] = src[y] - w[y];
      for (y = C; y < C2; ++y) dst[y] = first - w[first_col[y - C]];
    };
    for (index_t z = R; z < R2; ++z) update_row(T + z * n, T, V + rdist_[z] * n);
    for (index_t x = 0; x < R; ++x) {
      double *row = T + x * n;
      if (rdist_[x] < 0) {  // class 0 without members: read only by the u of the row classes
        for (index_t y = C; y < C2; ++y) row[y] = 0.0;
        continue;
      }
      update_row(row, row, V + rdist_[x] * n);
    }
    // The diagonals: P[p][p] -= (W/c)[p][p], from the column class of p for the rows outside
    // the group (one value for class 0) and from p's own column for the group's rows.
    for (index_t g = 0; g < ngrouped_; ++g) {
      const index_t p = grouped_[g];
      dg_[p] = dg_[p] - V[rdist_[rc_[p]] * n + cc_[p]];
    }
    for (index_t e = 0; e < k; ++e) {
      const index_t p = rows[e];
      dg_[p] = dv - V[group_dist[e] * n + C + e];
      rc_[p] = new_rc[e];
      cc_[p] = new_cc[e];
      grouped_[ngrouped_++] = static_cast<std::int32_t>(p);
    }
    if (zero_stays) dg0_ = dv - V[rdist_[0] * n];
    R_ = R2;
    C_ = C2;
    update_bound(uval_, nd, k, c);
  }

  const LikeCall &call_;
  const index_t n_;
  double *const P_, *const W_, *const U_;
  const double sqrt_A_;
  const bool class_form_, row_table_;  // the forms n calls for (see the constructor)
  Grouping g_{nullptr, 0};
  double bound_ = -1.0;
  bool all_nan_ = false;
  // No literal update so far in this build: the columns not yet grouped are interchangeable, so
  // P between two of them is one value off the diagonal and one on it.
  bool uniform_ = true;
  // Row classes in the dense form (see row_classes_start).
  bool row_classes_ = false;
  std::int32_t *rcl_ = nullptr;
  index_t first0_ = 0;  // no row before it is in class 0
  // The row table (see table_start).
  bool table_ = false;
  double *u_ = nullptr, *v0_ = nullptr;
  const std::int32_t *cols_ = nullptr;
  std::int32_t *cc0_ = nullptr, *at_ = nullptr;
  index_t C0_ = 0;
  // The class form (see class_start).
  bool classes_ = false;
  index_t R_ = 0, C_ = 0, ngrouped_ = 0;
  double dg0_ = 0.0;
  double *dg_ = nullptr, *ux_ = nullptr, *uval_ = nullptr;
  std::uint64_t *ubits_ = nullptr;
  std::int32_t *rc_ = nullptr, *cc_ = nullptr, *rdist_ = nullptr, *grouped_ = nullptr;
  std::int32_t *tmp_ = nullptr;
};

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
      const double Q = form_one(c_.data + at(i, 0, c_.N), c_.N, DenseRows{P_, n}, n);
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
  // The last n doubles: the grouping's columns and its groups' ends, n int32 each.
  std::int32_t *cols = reinterpret_cast<std::int32_t *>(U + nn), *ends = cols + n;
  const double norm = std::pow(kSqrtTwoPi, static_cast<double>(n));
  PrecisionBuilder builder(call, P, W, U);
  // Once P is built, W and U are free: rows are gathered there.
  RunForms forms(call, P, W, 2 * nn);
  for (index_t m = 0; m < call.M; ++m) {
    const Grouping g{call.labels + m, call.M};
    const std::int32_t G = call.ngroups[m];
    const index_t count = group_columns(g, n, G, cols);
    for (index_t pos = 0; pos < count;) {
      const std::int32_t j = g.label(cols[pos]);
      index_t end = pos + 1;
      while (end < count && g.label(cols[end]) == j) ++end;
      ends[pos] = static_cast<std::int32_t>(end);
      pos = end;
    }
    for (index_t first = 0; first < N;) {
      const double s = call.rowvar[call.order[first]];
      index_t last = first + 1;
      while (last < N && bits_of(call.rowvar[call.order[last]]) == bits_of(s)) ++last;
      if (m == 0) call.pow_s[first] = std::pow(s, static_cast<double>(n));
      double D = 0.0;
      builder.build(s, call.pow_s[first], g, G, cols, ends, count, &D);
      const double denom = std::sqrt(D) * norm;
      if (last - first == 1) {
        const index_t i = call.order[first];
        call.dens[at(i, m, N)] = std::exp(-0.5 * builder.form(call.data + at(i, 0, N), N)) / denom;
      } else {
        builder.make_dense();
        forms.densities(first, last, m, denom);
      }
      first = last;
    }
  }
}

}  // namespace KORVAL_NS
}  // namespace korval
