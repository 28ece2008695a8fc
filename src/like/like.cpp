// like: the N x M table of structured-covariance normal densities.
//
// Method: for every (row i, grouping m) pair, P and D of s_i*I + B*J + A*sum g_j g_j^T by the
// start step and one group update per label 1..G_m, then the quadratic form
//   Q = sum_p x_p * (sum_q x_q * P[q][p])   (both sums from 0.0, ascending)
// and dens = exp(-0.5*Q) / (sqrt(D) * pow(2.5066282731988805, n)).
// Special cases: nothing is checked, NaN and infinities propagate; N <= 0 or M <= 0 writes
// nothing; n < 0, or scratch that cannot be obtained, writes NaN to every element.
// Cost: N*M*(n^2 + G_m * 2n^3) for this literal form; scratch 8*(3n^2 + n) bytes per call.
//
// like_literal below is that order written plainly. The export runs the per-target kernel
// (driver-inl.h, following plan.h), through like_kernel_table: the same bits, at a fraction
// of the cost. Its scratch, obtained once per call:
//   8*(3n^2 + n) bytes, as the literal form's;
//   12 bytes per row: the row order and pow(s, n);
//   128n bytes for groupings to share builds, where the system gives them (without them every
//   grouping builds its own P).
// The kernel takes the rows a block at a time and uses the per-row room of one block only
// (block_rows, like_kernel.h), so the pages of the rest are never touched.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/assertions.h"
#include "common/constants.h"
#include "common/dispatch.h"
#include "common/exactness.h"
#include "common/offsets.h"
#include "common/overlap.h"
#include "common/scratch.h"
#include "korval.h"
#include "like/like.h"
#include "like/like_kernel.h"
#include "like/plan.h"
#include "like/precision.h"

namespace korval {

KORVAL_KERNEL_TABLE(LikeKernel, like_kernel);

namespace {

double quadratic_form(const double *data, index_t N, index_t i, index_t n, const double *P) {
  double Q = 0.0;
  for (index_t p = 0; p < n; ++p) {
    double a = 0.0;
    for (index_t q = 0; q < n; ++q) a += data[at(i, q, N)] * P[q * n + p];
    a *= data[at(i, p, N)];
    Q += a;
  }
  return Q;
}

// The scratch of one call: 3n^2 + n doubles for P and its update, and `extra` more. False when
// the call has nothing to compute: an empty table (nothing written), or n < 0, a size beyond
// the address space, or memory the system will not give (the table marked invalid with NaN).
bool prepare(const std::int32_t *dims, const std::int32_t *ngroupings, double *dens,
             std::size_t extra, Scratch *scratch) {
  const std::size_t cells = table_size(dims[0], ngroupings[0]);
  if (cells == 0) return false;
  std::size_t doubles = 0, total = 0;
  if (dims[1] < 0 || !like_scratch_doubles(dims[1], &doubles) ||
      __builtin_add_overflow(doubles, extra, &total) || !scratch->allocate(total)) {
    fill_nan(dens, cells);
    return false;
  }
  return true;
}

}  // namespace

void like_literal(const double *data, const std::int32_t *dims, const double *rowvar,
                  const double *groupvar, const double *commonvar, const std::int32_t *labels,
                  const std::int32_t *ngroupings, const std::int32_t *ngroups, double *dens) {
  const index_t N = dims[0], n = dims[1], M = ngroupings[0];
  Scratch scratch;
  if (!prepare(dims, ngroupings, dens, 0, &scratch)) return;
  const index_t nn = n * n;
  double *P = scratch.get(), *U = P + nn, *W = U + nn;
  const double A = groupvar[0], B = commonvar[0], sqrt_A = std::sqrt(A);
  const double norm = std::pow(kSqrtTwoPi, static_cast<double>(n));
  for (index_t i = 0; i < N; ++i) {
    for (index_t m = 0; m < M; ++m) {
      double D = 0.0;
      start_step(rowvar[i], B, n, P, &D);
      const Grouping g{labels + m, M};
      for (std::int32_t j = 1; j <= ngroups[m]; ++j)
        group_update_literal(P, &D, g, j, A, sqrt_A, n, U, W);
      const double Q = quadratic_form(data, N, i, n, P);
      dens[at(i, m, N)] = std::exp(-0.5 * Q) / (std::sqrt(D) * norm);
    }
  }
}

Target like_kernel_target(Target target, std::int32_t n) {
  return target == Target::kAvx512 && n < 16 && !(n >= kFastFrom && n < kLanesBelow)
             ? Target::kAvx2
             : target;
}

Plan like_default_plan(Target target, std::int32_t n, std::int32_t groups, bool even) {
  return choose_plan(n, target_lanes(like_kernel_target(target, n)), groups, even);
}

namespace {
void like_planned(Target target, Plan plan, bool forced, const double *data,
                  const std::int32_t *dims, const double *rowvar, const double *groupvar,
                  const double *commonvar, const std::int32_t *labels,
                  const std::int32_t *ngroupings, const std::int32_t *ngroups, double *dens);
}  // namespace

void like_on(Target target, const double *data, const std::int32_t *dims, const double *rowvar,
             const double *groupvar, const double *commonvar, const std::int32_t *labels,
             const std::int32_t *ngroupings, const std::int32_t *ngroups, double *dens) {
  like_planned(like_kernel_target(target, dims[1]), plan_of(Strategy::kLiteral), false, data,
               dims, rowvar, groupvar, commonvar, labels, ngroupings, ngroups, dens);
}

void like_with_plan(Target target, Plan plan, const double *data, const std::int32_t *dims,
                    const double *rowvar, const double *groupvar, const double *commonvar,
                    const std::int32_t *labels, const std::int32_t *ngroupings,
                    const std::int32_t *ngroups, double *dens) {
  like_planned(target, plan, true, data, dims, rowvar, groupvar, commonvar, labels, ngroupings,
               ngroups, dens);
}

namespace {

// like on `target`: under `plan` for every grouping when `forced`, else under choose_plan's
// for each grouping (the kernel asks for it).
void like_planned(Target target, Plan plan, bool forced, const double *data,
                  const std::int32_t *dims, const double *rowvar, const double *groupvar,
                  const double *commonvar, const std::int32_t *labels,
                  const std::int32_t *ngroupings, const std::int32_t *ngroups, double *dens) {
  const index_t N = dims[0], n = dims[1], M = ngroupings[0];
  // Per row, pow(s, n) (one double) and the order (one int32) follow the kernel's scratch, and
  // then, where the system gives them, the column maps of a window of groupings (kShareWindow *
  // n int32, 128n bytes): without them no grouping shares another's build.
  Scratch scratch;
  const std::size_t per_row = static_cast<std::size_t>(N) + static_cast<std::size_t>(N / 2 + 1);
  const std::size_t maps = M > 1 ? static_cast<std::size_t>(n < 0 ? 0 : n) * (kShareWindow / 2) : 0;
  bool share = maps > 0 && n >= 0 && table_size(dims[0], ngroupings[0]) > 0;
  if (share) {
    std::size_t doubles = 0, total = 0;
    share = like_scratch_doubles(n, &doubles) &&
            !__builtin_add_overflow(doubles, per_row + maps, &total) && scratch.allocate(total);
  }
  if (!share && !prepare(dims, ngroupings, dens, per_row, &scratch)) return;
  std::size_t doubles = 0;
  like_scratch_doubles(n, &doubles);
  // The kernel takes the rows a block at a time: the order and pow_s of one block, at the
  // start of the per-row room (its pages beyond a block's are never touched).
  const index_t block = block_rows(n, target_lanes(target));
  const index_t block_room = N < block ? N : block;
  double *pow_s = scratch.get() + doubles;
  std::int32_t *order = reinterpret_cast<std::int32_t *>(pow_s + block_room);
  std::int32_t *share_maps = share ? reinterpret_cast<std::int32_t *>(pow_s + per_row) : nullptr;
  LikeCall call{data,  N,     n,     M,      rowvar,        groupvar[0], commonvar[0],
                labels, ngroups, dens, block, order, 0, pow_s, scratch.get(), plan,
                forced, share_maps};
  kernel_of(like_kernel_table, target)(call);
}

}  // namespace

}  // namespace korval

extern "C" KORVAL_API void like(const double *data, const int32_t *dims, const double *rowvar,
                                const double *groupvar, const double *commonvar,
                                const int32_t *labels, const int32_t *ngroupings,
                                const int32_t *ngroups, double *dens) noexcept {
  KORVAL_ASSERT(korval::density_args_disjoint(data, dims, rowvar, groupvar, commonvar, labels,
                                              ngroupings, ngroups, dens, sizeof *dens));
  korval::like_on(korval::best_target(), data, dims, rowvar, groupvar, commonvar, labels,
                  ngroupings, ngroups, dens);
}
