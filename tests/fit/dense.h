// The dense ML and REML criteria of fit's model, independent of the library: each row's
// covariance s*I + B*J + A*sum_j g_j g_j^T built as a matrix over its observed cells, Cholesky
// and generalised least squares in long double. Shared by the tests and the fuzzer.
#ifndef KORVAL_TESTS_FIT_DENSE_H_
#define KORVAL_TESTS_FIT_DENSE_H_

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace fit_dense {

// The log-likelihood (REML: restricted) with beta at its GLS value, given s, A, B, of the
// data (N x n, NaN missing) under one grouping (label of column k at labels[k * stride]);
// beta returned through *beta. NaN when a covariance or F^T V^-1 F is not positive
// definite.
using LD = long double;
inline LD loglik(const double *data, std::int32_t N, std::int32_t n, const double *design,
                 std::int32_t p, const std::int32_t *labels, std::ptrdiff_t stride, std::int32_t G,
                 LD s, LD A, LD B, bool reml, std::vector<LD> *beta = nullptr) {
  const auto at = [&](std::int32_t i, std::int32_t k) {
    return data[std::size_t(i) + std::size_t(k) * std::size_t(N)];
  };
  const auto label = [&](std::int32_t k) { return labels[std::ptrdiff_t(k) * stride]; };
  // Far from 0 the whitened forms would cancel in y^T V^-1 y - beta^T F^T V^-1 y: the ordinary
  // least-squares fit over the observed cells (normal equations, Cholesky, in long double) is
  // subtracted first and its coefficients added back to beta; a design of rank below p keeps
  // the data as they are.
  std::vector<LD> b0(std::size_t(p), 0), mu(std::size_t(n), 0);
  if (p > 0) {
    std::vector<LD> S(std::size_t(p * p), 0);
    for (std::int32_t k = 0; k < n; ++k) {
      LD cnt = 0, sx = 0;
      for (std::int32_t i = 0; i < N; ++i)
        if (!std::isnan(at(i, k))) cnt += 1, sx += at(i, k);
      for (std::int32_t a = 0; a < p; ++a) {
        const LD fa = design[std::size_t(k + a * n)];
        b0[std::size_t(a)] += fa * sx;
        for (std::int32_t b = 0; b < p; ++b) S[std::size_t(a + b * p)] += cnt * fa * LD(design[std::size_t(k + b * n)]);
      }
    }
    bool ok = true;
    for (std::int32_t j = 0; j < p && ok; ++j) {
      LD d = S[std::size_t(j + j * p)];
      for (std::int32_t k = 0; k < j; ++k) d -= S[std::size_t(j + k * p)] * S[std::size_t(j + k * p)];
      ok = d > 1e-13L * S[std::size_t(j + j * p)] && std::isfinite(double(d));
      if (!ok) break;
      S[std::size_t(j + j * p)] = std::sqrt(d);
      for (std::int32_t r = j + 1; r < p; ++r) {
        LD t = S[std::size_t(r + j * p)];
        for (std::int32_t k = 0; k < j; ++k) t -= S[std::size_t(r + k * p)] * S[std::size_t(j + k * p)];
        S[std::size_t(r + j * p)] = t / S[std::size_t(j + j * p)];
      }
    }
    if (ok) {
      for (std::int32_t r = 0; r < p; ++r) {
        for (std::int32_t k = 0; k < r; ++k) b0[std::size_t(r)] -= S[std::size_t(r + k * p)] * b0[std::size_t(k)];
        b0[std::size_t(r)] /= S[std::size_t(r + r * p)];
      }
      for (std::int32_t r = p - 1; r >= 0; --r) {
        for (std::int32_t k = r + 1; k < p; ++k) b0[std::size_t(r)] -= S[std::size_t(k + r * p)] * b0[std::size_t(k)];
        b0[std::size_t(r)] /= S[std::size_t(r + r * p)];
      }
      for (std::int32_t k = 0; k < n; ++k)
        for (std::int32_t c = 0; c < p; ++c) mu[std::size_t(k)] += LD(design[std::size_t(k + c * n)]) * b0[std::size_t(c)];
    } else {
      std::fill(b0.begin(), b0.end(), LD(0));
    }
    for (const LD &v : b0)
      if (!std::isfinite(double(v))) return std::numeric_limits<LD>::quiet_NaN();
  }
  std::vector<LD> xtx(std::size_t(p * p), 0), xty(std::size_t(p), 0);
  LD yy = 0, logdet = 0;
  long nobs = 0;
  for (std::int32_t i = 0; i < N; ++i) {
    std::vector<std::int32_t> obs;
    for (std::int32_t k = 0; k < n; ++k)
      if (!std::isnan(at(i, k))) obs.push_back(k);
    const std::size_t o = obs.size();
    if (o == 0) continue;
    nobs += long(o);
    std::vector<LD> V(o * o);
    for (std::size_t r = 0; r < o; ++r)
      for (std::size_t c = 0; c < o; ++c) {
        const std::int32_t lr = label(obs[r]), lc = label(obs[c]);
        const bool same = lr >= 1 && lr <= G && lr == lc;
        V[r + c * o] = B + (same ? A : 0) + (r == c ? s : 0);
      }
    for (std::size_t j = 0; j < o; ++j) {  // Cholesky, lower
      LD d = V[j + j * o];
      for (std::size_t k = 0; k < j; ++k) d -= V[j + k * o] * V[j + k * o];
      if (!(d > 0)) return std::numeric_limits<LD>::quiet_NaN();
      V[j + j * o] = std::sqrt(d);
      logdet += std::log(d);
      for (std::size_t r = j + 1; r < o; ++r) {
        LD t = V[r + j * o];
        for (std::size_t k = 0; k < j; ++k) t -= V[r + k * o] * V[j + k * o];
        V[r + j * o] = t / V[j + j * o];
      }
    }
    // Whitened y and F columns.
    std::vector<LD> Z(o * std::size_t(p + 1));
    for (std::int32_t c = 0; c <= p; ++c)
      for (std::size_t r = 0; r < o; ++r) {
        LD t = c < p ? LD(design[std::size_t(obs[r]) + std::size_t(c) * std::size_t(n)])
                     : LD(at(i, obs[r])) - mu[std::size_t(obs[r])];
        for (std::size_t k = 0; k < r; ++k) t -= V[r + k * o] * Z[k + std::size_t(c) * o];
        Z[r + std::size_t(c) * o] = t / V[r + r * o];
      }
    for (std::size_t r = 0; r < o; ++r) {
      const LD y = Z[r + std::size_t(p) * o];
      yy += y * y;
      for (std::int32_t c = 0; c < p; ++c) {
        const LD f = Z[r + std::size_t(c) * o];
        xty[std::size_t(c)] += f * y;
        for (std::int32_t c2 = 0; c2 < p; ++c2) xtx[std::size_t(c + c2 * p)] += f * Z[r + std::size_t(c2) * o];
      }
    }
  }
  // GLS: Cholesky of xtx.
  LD ldff = 0;
  std::vector<LD> L = xtx, z(static_cast<std::size_t>(p));
  for (std::int32_t j = 0; j < p; ++j) {
    LD d = L[std::size_t(j + j * p)];
    for (std::int32_t k = 0; k < j; ++k) d -= L[std::size_t(j + k * p)] * L[std::size_t(j + k * p)];
    if (!(d > 0)) return std::numeric_limits<LD>::quiet_NaN();
    L[std::size_t(j + j * p)] = std::sqrt(d);
    ldff += std::log(d);
    for (std::int32_t r = j + 1; r < p; ++r) {
      LD t = L[std::size_t(r + j * p)];
      for (std::int32_t k = 0; k < j; ++k) t -= L[std::size_t(r + k * p)] * L[std::size_t(j + k * p)];
      L[std::size_t(r + j * p)] = t / L[std::size_t(j + j * p)];
    }
  }
  LD rss = yy;
  for (std::int32_t r = 0; r < p; ++r) {
    LD t = xty[std::size_t(r)];
    for (std::int32_t k = 0; k < r; ++k) t -= L[std::size_t(r + k * p)] * z[std::size_t(k)];
    z[std::size_t(r)] = t / L[std::size_t(r + r * p)];
    rss -= z[std::size_t(r)] * z[std::size_t(r)];
  }
  if (beta) {
    beta->assign(std::size_t(p), 0);
    for (std::int32_t r = p - 1; r >= 0; --r) {
      LD t = z[std::size_t(r)];
      for (std::int32_t k = r + 1; k < p; ++k) t -= L[std::size_t(k + r * p)] * (*beta)[std::size_t(k)];
      (*beta)[std::size_t(r)] = t / L[std::size_t(r + r * p)];
    }
    for (std::int32_t c = 0; c < p; ++c) (*beta)[std::size_t(c)] += b0[std::size_t(c)];
  }
  const LD log2pi = 1.837877066409345483560659472811L;
  const LD m = reml ? LD(nobs - p) : LD(nobs);
  LD crit = m * log2pi + logdet + rss;
  if (reml) crit += ldff;
  return -0.5L * crit;
}

}  // namespace fit_dense

#endif  // KORVAL_TESTS_FIT_DENSE_H_
