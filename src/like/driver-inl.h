// like for one target: the driver. It builds P and D per run of rows and grouping, following
// each grouping's plan (plan.h), and writes the densities.
//
// Method.
// Pairs are independent, so the work is regrouped: for each grouping and each run of rows of
// bitwise-equal variance, P and D are built once. Only the quadratic forms remain per row
// (densities-inl.h). P is the start step, then one update per non-empty group, ascending.
// Builder::update alone picks each group's update, from the plan and the group's conditions:
//   fast = the plan is fast, sqrt(A) finite, P known finite with bound * sqrt(A) < kSafeBound;
//   class form:  fast and room           -> ClassForm::update   (class_form-inl.h)
//                fast and takes_whole    -> ClassForm::whole    (whole_group-inl.h)
//                else P is expanded to the dense form;
//   row table:   fast and room           -> RowTable::update    (row_table-inl.h)
//                fast and takes_whole    -> RowTable::whole
//                else P is expanded to the dense form;
//   dense:       not fast                -> literal_update      (literal-inl.h)
//                plan dense              -> update_each_row     (dense-inl.h)
//                row classes with room   -> RowClasses::update  (row_classes-inl.h)
//                else                    -> update_classified   (dense-inl.h).
// The strategies' interface is in docs/internals.md.
// Under the lanes plan, kLanes runs of one row each are built at once, a row a lane
// (Lanes::block, lanes-inl.h). A row whose lane fails is built here alone, as any other run.
// A build starts in the plan's form when the start values are finite, else dense.
// The densities go to the table through TableOut (table_out-inl.h): in place, or in a large
// call through a stage and streaming stores. There the runs and the blocks of lanes end at
// the stage's chunks; a run cut there goes on in the next chunk with its P and D.
// Special cases:
//   empty groups leave a finite P and D bitwise unchanged when A is finite, and are skipped;
//   otherwise the literal fallback applies them (at most two);
//   a P that is NaN throughout gives NaN densities whatever follows: its updates are skipped.
// Cost: one build per (grouping, run of rows), each strategy's in its own file; one quadratic
// form per row.
// Scratch: P, W, U of n^2 doubles each, shared out among the strategies (plan.h,
// u_doubles_per_column); n int32 for the group columns and n for the ends of their groups.
#ifndef KORVAL_LIKE_DRIVER_INL_H_
#define KORVAL_LIKE_DRIVER_INL_H_

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/assertions.h"
#include "common/constants.h"
#include "common/offsets.h"
#include "common/target.h"
#include "like/like_kernel.h"
#include "like/plan.h"
#include "like/precision.h"
#include "like/runs.h"

#include "like/class_form-inl.h"
#include "like/dense-inl.h"
#include "like/densities-inl.h"
#include "like/lanes-inl.h"
#include "like/literal-inl.h"
#include "like/row_classes-inl.h"
#include "like/row_table-inl.h"
#include "like/state-inl.h"
#include "like/sums-inl.h"
#include "like/table_out-inl.h"

KORVAL_BEGIN_TARGET
namespace korval {
namespace KORVAL_NS {
namespace {

class Builder {
 public:
  Builder(const LikeCall &call, double *P, double *W, double *U)
      : st_(call, P, W, U), plan_(call.plan) {}

  // The plan of the builds that follow (one grouping's).
  void follow(Plan plan) {
    KORVAL_ASSERT(plan_valid(plan, st_.n));
    plan_ = plan;
  }

  // P and D for variance s (pow_s_n = pow(s, n)) and grouping g, whose columns with labels in
  // 1..G are cols[0..count) sorted by (label, column); a group starting at position pos ends
  // before ends[pos] (found once per grouping: every row's build runs through the same groups).
  void build(double s, double pow_s_n, Grouping g, std::int32_t G, const std::int32_t *cols,
             const std::int32_t *ends, index_t count, double *D) {
    const index_t n = st_.n;
    const StartValues sv = start_values(s, st_.call.B, n, pow_s_n);
    *D = sv.D;
    st_.g = g;
    st_.all_nan = false;
    st_.uniform = true;
    st_.bound = n == 0 ? 0.0 : -1.0;  // -1: unknown
    if (n >= 1 && finite(sv.off) && finite(sv.diag))
      st_.bound = __builtin_fabs(sv.off) > __builtin_fabs(sv.diag) ? __builtin_fabs(sv.off)
                                                                    : __builtin_fabs(sv.diag);
    const bool classed = st_.bound >= 0.0;
    classes_.on = false;
    table_.on = false;
    rows_.on = false;
    if (classed && plan_.form == Form::kClassForm) {
      classes_.start(st_, sv.off, sv.diag);
    } else if (classed && plan_.form == Form::kRowTable) {
      table_.start(st_, sv.off, sv.diag, cols);
    } else {
      fill_start(st_, sv.off, sv.diag);
      rows_.start(st_, plan_.classify());
    }
    std::int64_t done = 0;  // groups 1..done are applied
    index_t pos = 0;
    while (pos < count) {
      const std::int32_t j = g.label(cols[pos]);
      const index_t end = ends[pos];
      if (!empty_groups(done, j - 1 - done, D)) return;
      update(j, cols + pos, end - pos, D);
      if (st_.all_nan) return;
      done = j;
      pos = end;
    }
    empty_groups(done, G - done, D);
    if (classes_.on) classes_.expand(st_);
  }

  // P in the dense form: the row table expanded if the build left P in it.
  void make_dense() {
    if (table_.on) table_.expand(st_);
  }

  // Q of one row (x_q at x[q * stride]) in P, from the row table (turned by rows) if P is still
  // in it, which saves expanding P for a single row.
  double form(const double *x, index_t stride) {
    if (table_.on) {
      table_.rows(st_);
      return table_.form(st_, x, stride);
    }
    return form_one(x, stride, DenseRows{st_.P, st_.n}, st_.n);
  }

 private:
  // P dense, whichever form held it.
  void to_dense() {
    if (classes_.on) classes_.expand(st_);
    if (table_.on) table_.expand(st_);
  }

  // Groups done+1 .. done+gap carry no column. Returns false when P has become NaN throughout.
  bool empty_groups(std::int64_t done, std::int64_t gap, double *D) {
    if (gap <= 0) return true;
    if (finite(st_.call.A) && known_finite()) return true;
    to_dense();
    rows_.on = false;  // the literal update keeps no classes
    return literal_empty_groups(st_, done, gap, D);
  }

  // Whether P is known to be finite with |P| <= bound; scans P when the bound was lost.
  bool known_finite() {
    if (st_.bound_safe()) return true;
    to_dense();
    const Scan r = st_.rescan();
    return r.all_finite && st_.bound < kSafeBound;
  }

  // The update of group j, whose k columns are rows[0..k): the plan's strategy where its
  // conditions hold, else the next in the order of the head of this file.
  void update(std::int32_t j, const std::int32_t *rows, index_t k, double *D) {
    const bool fast = plan_.fast() && finite(st_.sqrt_A) && known_finite() &&
                      st_.bound * st_.sqrt_A < kSafeBound;
    if (classes_.on) {
      if (fast && classes_.room(st_, rows, k)) return classes_.update(st_, rows, k, D);
      if (fast && classes_.takes_whole(st_, k)) return classes_.whole(st_, D);
      classes_.expand(st_);
    }
    if (table_.on) {
      if (fast && table_.room(st_, rows, k)) return table_.update(st_, rows, k, D);
      if (fast && table_.takes_whole(st_, k)) return table_.whole(st_, D);
      table_.expand(st_);
    }
    if (!fast) {
      rows_.on = false;  // the literal update keeps no classes
      literal_update(st_, j, D);
      return;
    }
    if (!plan_.classify()) return update_each_row(st_, rows, k, D);
    if (rows_.room(st_, rows, k)) return rows_.update(st_, rows, k, D);
    rows_.on = false;
    update_classified(st_, rows, k, D);
  }

  Build st_;
  Plan plan_;
  ClassForm classes_;
  RowTable table_;
  RowClasses rows_;
};

// The columns of grouping g with labels in 1..G, in (label, column) order, and the end of each
// group at its first position. Returns their count.
index_t grouping_columns(Grouping g, index_t n, std::int32_t G, std::int32_t *cols,
                         std::int32_t *ends) {
  const index_t count = group_columns(g, n, G, cols);
  for (index_t pos = 0; pos < count;) {
    const std::int32_t j = g.label(cols[pos]);
    index_t end = pos + 1;
    while (end < count && g.label(cols[end]) == j) ++end;
    ends[pos] = static_cast<std::int32_t>(end);
    pos = end;
  }
  return count;
}

// What decides a grouping's build up to the order of the columns: G and the labels of its
// grouped columns in (label, column) order (so the size of every group 1..G, empty ones too).
std::uint64_t size_key(Grouping g, std::int32_t G, const std::int32_t *cols, index_t count) {
  std::uint64_t h = 0x6B6F7276616C0001ull ^ static_cast<std::uint32_t>(G);
  h = (h ^ static_cast<std::uint64_t>(count)) * 0x9E3779B97F4A7C15ull;
  for (index_t pos = 0; pos < count; ++pos)
    h = (h ^ static_cast<std::uint32_t>(g.label(cols[pos]))) * 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 29);
}

// The map of grouping b's columns onto those of grouping a that shares its build, into map (n
// int32): b's grouped columns in (label, column) order onto a's in that order, and b's
// ungrouped columns onto a's in ascending order. False when the two differ in the sizes of
// their groups (both have the same G).
bool column_map(Grouping a, const std::int32_t *cols_a, index_t count_a, Grouping b,
                const std::int32_t *cols_b, index_t count_b, std::int32_t G, index_t n,
                std::int32_t *map) {
  if (count_a != count_b) return false;
  for (index_t pos = 0; pos < count_a; ++pos)
    if (a.label(cols_a[pos]) != b.label(cols_b[pos])) return false;
  for (index_t pos = 0; pos < count_a; ++pos) map[cols_b[pos]] = cols_a[pos];
  const auto grouped = [G](std::int32_t j) { return j >= 1 && j <= G; };
  index_t ka = 0;
  for (index_t kb = 0; kb < n; ++kb) {
    if (grouped(b.label(kb))) continue;
    while (grouped(a.label(ka))) ++ka;
    map[kb] = static_cast<std::int32_t>(ka++);
  }
  return true;
}

// P of grouping b from P of grouping a that shares its build: Pb[q][p] = Pa[map q][map p].
void map_precision(const double *Pa, const std::int32_t *map, index_t n, double *Pb) {
  for (index_t q = 0; q < n; ++q) {
    const double *row = Pa + static_cast<index_t>(map[q]) * n;
    double *out = Pb + q * n;
    for (index_t p = 0; p < n; ++p) out[p] = row[map[p]];
  }
}

}  // namespace

// Sharing: groupings whose groups have the same sizes in label order (and the same G) have
// the same P and D up to the order of the columns, bit for bit; docs/internals.md proves it.
// So the groupings of a window are taken in classes of equal sizes: P and D are built once
// per class and run of rows, and every other member reads P through its map.
void like_kernel(LikeCall &call) {
  const index_t N = call.N, n = call.n, nn = n * n;
  double *P = call.scratch, *W = P + nn, *U = W + nn;
  // The last n doubles: the grouping's columns and its groups' ends, n int32 each.
  std::int32_t *cols = reinterpret_cast<std::int32_t *>(U + nn), *ends = cols + n;
  const double norm = std::pow(kSqrtTwoPi, static_cast<double>(n));
  Builder builder(call, P, W, U);
  // Once P is built, W and U are free: rows are gathered there. A member of a class reads its
  // P from W (mapped there from P) and gathers into U.
  TableOut out(call);  // where the densities go (table_out-inl.h)
  RunForms forms(call, &out, P, W, 2 * nn);
  RunForms mapped_forms(call, &out, W, U, nn);
  Lanes lanes(call);  // the lanes strategy: single-row runs kLanes at a time (lanes-inl.h)
  // Without room for the maps, every grouping is a window of its own.
  const index_t window = call.maps != nullptr ? kShareWindow : 1;
  // The rows are taken in blocks whose data stay in the cache while every grouping runs through
  // them, each block's rows in runs of equal variance at positions 0 .. r1 - r0 - 1 of the
  // order (runs.h; pow_s is the runs' scratch until the first grouping fills it).
  const index_t rows_per_block = call.block;
  for (index_t b0 = 0; b0 < N; b0 += rows_per_block) {
    const index_t len = N - b0 < rows_per_block ? N - b0 : rows_per_block;
    group_runs(call.rowvar + b0, len, static_cast<std::int32_t>(b0), call.order,
               reinterpret_cast<std::int32_t *>(call.pow_s));
    call.positions = len;
    const index_t r0 = 0, r1 = len;
    out.block(b0, len);
    for (index_t m0 = 0; m0 < call.M; m0 += window) {
      const index_t w = call.M - m0 < window ? call.M - m0 : window;
      std::uint64_t key[kShareWindow];
      for (index_t a = 0; a < w; ++a) {
        const Grouping g{call.labels + m0 + a, call.M};
        const std::int32_t G = call.ngroups[m0 + a];
        key[a] = size_key(g, G, cols, group_columns(g, n, G, cols));
      }
      std::uint64_t done = 0;  // bit a: grouping m0 + a is taken
      for (index_t a = 0; a < w; ++a) {
        if (done >> a & 1) continue;
        const index_t m = m0 + a;
        const Grouping g{call.labels + m, call.M};
        const std::int32_t G = call.ngroups[m];
        // The later members of m's class, each with its map (ends is their columns' room).
        index_t members[kShareWindow], nmembers = 0;
        const index_t count = group_columns(g, n, G, cols);
        for (index_t b = a + 1; b < w; ++b) {
          if ((done >> b & 1) || key[b] != key[a] || call.ngroups[m0 + b] != G) continue;
          const Grouping gb{call.labels + m0 + b, call.M};
          const index_t count_b = group_columns(gb, n, G, ends);
          std::int32_t *map = call.maps + nmembers * n;
          if (!column_map(g, cols, count, gb, ends, count_b, G, n, map)) continue;
          members[nmembers++] = m0 + b;
          done |= std::uint64_t{1} << b;
        }
        grouping_columns(g, n, G, cols, ends);
        // The non-empty groups and the spread of their sizes, on which the plan depends.
        index_t groups = 0, smallest = n, largest = 0;
        for (index_t pos = 0; pos < count; pos = ends[pos], ++groups) {
          smallest = std::min<index_t>(smallest, ends[pos] - pos);
          largest = std::max<index_t>(largest, ends[pos] - pos);
        }
        const Plan plan =
            call.forced ? call.plan : choose_plan(n, kLanes, groups, largest - smallest <= 1);
        builder.follow(plan);
        // m's densities go to slot 0 of the writes, member b's to slot 1 + b.
        out.pass(m, members, nmembers);
        // Whether P and D in the builder (denom from D) are the last run's, whose variance has
        // the bits `built`, dense: a run cut at the end of the stage's chunk goes on with them.
        bool kept = false;
        std::uint64_t built = 0;
        double kept_denom = 0.0;
        // The row at position e of the order alone (pow_s[e] set), where its lane fails.
        const auto one_row = [&](index_t e) {
          const index_t i = call.order[e];
          double D = 0.0;
          kept = false;
          builder.build(call.rowvar[i], call.pow_s[e], g, G, cols, ends, count, &D);
          const double denom = std::sqrt(D) * norm;
          builder.make_dense();
          forms.densities(e, e + 1, 0, denom);
          const double *x = call.data + at(i, 0, N);
          for (index_t b = 0; b < nmembers; ++b)
            out.put(e, 1 + b, std::exp(-0.5 * form_mapped(x, N, P, call.maps + b * n, n, U)) / denom);
        };
        for (index_t first = r0; first < r1;) {
          // Runs and blocks of lanes end at the end of the positions the writes take now.
          const index_t reach = out.reach(first), end = reach < r1 ? reach : r1;
          if (plan.strategy == Strategy::kLanes && first + kLanes <= end &&
              lanes.single_runs(first)) {
            lanes.block(&out, first, m, members, nmembers, call.maps, g, G, cols, ends, count,
                        norm, one_row);
            first += kLanes;
            continue;
          }
          const double s = call.rowvar[call.order[first]];
          index_t last = first + 1;
          while (last < end && bits_of(call.rowvar[call.order[last]]) == bits_of(s)) ++last;
          if (m == 0) call.pow_s[first] = std::pow(s, static_cast<double>(n));
          if (kept && last - first > 1 && bits_of(s) == built) {
            // The rest of a cut run: the forms of its rows in the P and D built for it.
            forms.densities(first, last, 0, kept_denom);
            for (index_t e = 0; e < nmembers; ++e) {
              map_precision(P, call.maps + e * n, n, W);
              mapped_forms.densities(first, last, 1 + e, kept_denom);
            }
            first = last;
            continue;
          }
          double D = 0.0;
          kept = false;
          builder.build(s, call.pow_s[first], g, G, cols, ends, count, &D);
          const double denom = std::sqrt(D) * norm;
          if (last - first == 1 && nmembers == 0) {
            const index_t i = call.order[first];
            out.put(first, 0, std::exp(-0.5 * builder.form(call.data + at(i, 0, N), N)) / denom);
          } else if (last - first == 1) {
            // One row: each member's form reads P through its map.
            builder.make_dense();
            forms.densities(first, last, 0, denom);
            const index_t i = call.order[first];
            const double *x = call.data + at(i, 0, N);
            for (index_t e = 0; e < nmembers; ++e)
              out.put(first, 1 + e,
                      std::exp(-0.5 * form_mapped(x, N, P, call.maps + e * n, n, U)) / denom);
          } else {
            // Rows sharing the variance: each member's P mapped once, then the forms of the run.
            builder.make_dense();
            forms.densities(first, last, 0, denom);
            for (index_t e = 0; e < nmembers; ++e) {
              map_precision(P, call.maps + e * n, n, W);
              mapped_forms.densities(first, last, 1 + e, denom);
            }
            kept = true;
            built = bits_of(s);
            kept_denom = denom;
          }
          first = last;
        }
        out.end_pass();
      }
    }
  }
}

}  // namespace KORVAL_NS
}  // namespace korval
KORVAL_END_TARGET

#endif  // KORVAL_LIKE_DRIVER_INL_H_
