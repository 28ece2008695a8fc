// The plan of one grouping of a call of like: how P is held while it is built and which update
// its groups take while they can. Every plan gives the literal bits; the plan decides only the
// cost.
//
// Method: choose_plan(n, lanes, groups, even) looks at the number of columns, the vector width
// and the grouping's non-empty groups (how many, and whether their sizes are even):
//   n < kFastFrom                  the literal fallback for every group;
//   n < kLanesBelow                rows of distinct variances built a register's lanes at a
//                                  time, the other rows as the dense strategy builds them;
//   n < kClassifyFrom              dense P, one correction per row (below kLanesBelow, the
//                                  lanes plan's path for the rows its lanes leave);
//   rows of <= kDenseRowRegisters  dense P with classes of rows;
//     whole registers
//   many columns and many groups   the class form (classes of rows and of columns): from
//     (per lane, up to             kClassFormColumnsPerLane columns per lane, and
//     kClassFormLanes)
//                                  kClassFormGroupsPerLane groups per lane of even sizes or
//                                  groups of varied sizes for half the columns (more, with
//                                  four lanes or eight, below 192 columns);
//   otherwise                      the row table (one row of P per class of rows).
// The driver (driver-inl.h) asks for the plan once per grouping, follows it from each build's
// start and gives way, group by group, where a strategy's conditions fail: to the one-group
// update, to the dense updates, to the literal fallback.
// Special cases: none; plan_valid says which plans the scratch of n columns can hold, so that
// tests can force any of them.
// Cost: a few comparisons per grouping.
#ifndef KORVAL_LIKE_PLAN_H_
#define KORVAL_LIKE_PLAN_H_

#include <cstdint>

#include "common/offsets.h"

namespace korval {

enum class Strategy : std::int8_t {
  kLiteral,     // every group by the literal update (literal-inl.h)
  kDense,       // dense P, one correction per row (dense-inl.h)
  kRowClasses,  // dense P with classes of rows (row_classes-inl.h)
  kRowTable,    // one row of values per class of rows (row_table-inl.h)
  kClassForm,   // a table over classes of rows and columns (class_form-inl.h)
  kLanes,       // rows in the lanes of a register, the rest dense (lanes-inl.h, dense-inl.h)
};
constexpr int kStrategyCount = 6;

// How P is held while the groups are applied.
enum class Form : std::int8_t { kDense, kRowTable, kClassForm };

struct Plan {
  Strategy strategy;
  Form form;  // how P is held at the start of each build

  constexpr bool fast() const { return strategy != Strategy::kLiteral; }
  // Where P is (or becomes) dense: whether the updates classify the rows (by their classes of
  // rows while those last, then by the values of u) rather than correct every row on its own.
  constexpr bool classify() const {
    return strategy != Strategy::kLiteral && strategy != Strategy::kDense &&
           strategy != Strategy::kLanes;
  }
};

constexpr Plan plan_of(Strategy s) {
  return {s, s == Strategy::kRowTable    ? Form::kRowTable
             : s == Strategy::kClassForm ? Form::kClassForm
                                         : Form::kDense};
}

// From this many columns on, a group may take a fast update (below it, the literal one).
constexpr index_t kFastFrom = 3;
// From this many columns on, the rows are classified: the search costs about as much per row
// as a row of corrections at smaller n.
constexpr index_t kClassifyFrom = 9;
// Below this many columns (from kFastFrom on), rows of distinct variances are built a
// register's lanes at a time, one row a lane: a row of P is then one or two registers, mostly
// empty lanes where the dense update vectorises across columns. (The lanes keep P on the stack,
// which holds up to 8 columns.)
constexpr index_t kLanesBelow = 9;
// Rows of up to this many whole registers keep P dense with classes of rows: the dense n^2
// work is then a few instructions a row, and the dense row classes take fewer than the table.
constexpr index_t kDenseRowRegisters = 4;
// The class form's classes of columns save more than their searches cost once groups are many
// and the values of P fall into few classes, which groups of equal sizes give (balanced
// designs: sizes within one column of each other, `even`): from kClassFormGroupsPerLane
// non-empty groups per lane, in calls of at least kClassFormColumnsPerLane columns per lane.
// Groups of varied sizes leave more classes, and the class form wins only once the groups are
// at least half as many as the columns; with kClassFormLanes lanes or more, where the row table
// keeps its classes in whole registers of four or eight, only from n (1 - n /
// kVariedCrossoverColumns) groups on where that is more (about 5n/6 at 64 columns, 2n/3 at 128,
// n/2 from 192). Below, the row table, whose update runs across the classes of rows in whole
// registers, is faster. Measured with both plans forced (bench/bench_plans.cpp, distinct
// variances, M = 20, the faster of three interleaved runs): equal sizes cost the same near G =
// 24..32 for n = 48..128 with four lanes (the row table up to 2x faster at G = 2, the class form
// 1.3-1.5x at G = 32 from n = 64 and 2.4x at G = n = 128), near G = 12..16 with two lanes, and
// the same with eight lanes; exactly G groups of random sizes, with four and eight lanes:
//   n = 48, 64: the row table 1.0-2.4x faster at G = n/2 .. 3n/4, the class form 1.5x at
//               G = n = 48 with four lanes (as fast with eight);
//   n = 96, 128: the row table 1.1-1.5x faster at G = n/2, the class form 1.2-1.3x at 3n/4 at
//               128 (at 96, either by about a tenth);
//   n = 192 .. 512: the row table 1.2-1.6x faster at G = n/4 .. n/3, the class form 1.1-1.4x at
//               n/2 with four lanes (as fast or 1.1x with eight), 1.5-1.8x at 3n/4 at 192;
// with two lanes near G = n/2 .. 2n/3 from 48 to 128 columns. Below 48 columns (24 with two
// lanes) the row table is as fast or faster.
constexpr index_t kClassFormGroupsPerLane = 6;
constexpr index_t kClassFormColumnsPerLane = 12;
constexpr index_t kClassFormLanes = 4;
constexpr index_t kVariedCrossoverColumns = 384;
// The row table's columns are column_stride(n) doubles apart: n, except where n is a multiple
// of kStrideColumns doubles (512 bytes) from kStrideFrom on, whose columns would fall into few
// cache sets (T's update reads and writes every column): there one register of the widest target
// fewer, which leaves room for all but the last few of the n classes of rows the table can hold.
// With n, the row table lost to the class form from 3 groups per lane at n = 256 (1.1-1.5x) and
// at every G from n = 512 (1.25-1.4x); with the shorter stride it is 1.2-3x faster than with n
// at n = 256 and 512 for groups of random sizes, and as fast as the class form or faster for
// equal sizes up to G = 32 (bench/bench_plans.cpp).
constexpr index_t kStrideColumns = 64;
constexpr index_t kStrideFrom = 128;
constexpr index_t kWidestLanes = 8;  // doubles in a register of the widest target (AVX-512)
constexpr index_t column_stride(index_t n) {
  return n >= kStrideFrom && n % kStrideColumns == 0 ? n - kWidestLanes : n;
}

// The plan of a grouping of n columns, `groups` non-empty groups, `even` when their sizes are
// within one column of each other, for registers of `lanes` doubles.
constexpr Plan choose_plan(index_t n, int lanes, index_t groups, bool even) {
  if (n < kFastFrom) return plan_of(Strategy::kLiteral);
  if (n < kLanesBelow) return plan_of(Strategy::kLanes);
  if (n < kClassifyFrom) return plan_of(Strategy::kDense);
  if (n % lanes == 0 && n / lanes <= kDenseRowRegisters) return plan_of(Strategy::kRowClasses);
  const index_t l = lanes < kClassFormLanes ? lanes : kClassFormLanes;
  const bool varied_many =
      2 * groups >= n && (lanes < kClassFormLanes ||
                          kVariedCrossoverColumns * groups + n * n >= kVariedCrossoverColumns * n);
  if (n >= kClassFormColumnsPerLane * l &&
      ((even && groups >= kClassFormGroupsPerLane * l) || varied_many))
    return plan_of(Strategy::kClassForm);
  return plan_of(Strategy::kRowTable);
}

// Each strategy's share of U (n^2 doubles): its state takes this many doubles per column.
// The strategy's file lays them out (kUPerColumn there).
//   row classes  4n, with the classified dense update (dense-inl.h);
//   row table    7n;
//   class form   8n;
//   the others   P, W and U as the dense update uses them, nothing more.
constexpr index_t u_doubles_per_column(Strategy s) {
  return s == Strategy::kRowClasses ? 4 : s == Strategy::kRowTable ? 7
                                     : s == Strategy::kClassForm  ? 8
                                                                  : 0;
}

// The fewest columns whose scratch holds the strategy's state (n of U's n columns).
constexpr index_t smallest_n(Strategy s) {
  const index_t fast = s == Strategy::kLiteral ? 0 : kFastFrom;
  return u_doubles_per_column(s) > fast ? u_doubles_per_column(s) : fast;
}

// Whether `plan` may be followed at n columns (every plan so valid gives the literal bits).
constexpr bool plan_valid(Plan plan, index_t n) {
  return n >= smallest_n(plan.strategy) && plan.form == plan_of(plan.strategy).form &&
         (plan.strategy != Strategy::kLanes || n < kLanesBelow);
}

constexpr const char *strategy_name(Strategy s) {
  switch (s) {
    case Strategy::kLiteral: return "literal";
    case Strategy::kDense: return "dense";
    case Strategy::kRowClasses: return "row classes";
    case Strategy::kRowTable: return "row table";
    case Strategy::kClassForm: return "class form";
    case Strategy::kLanes: return "lanes";
  }
  return "?";
}

}  // namespace korval

#endif  // KORVAL_LIKE_PLAN_H_
