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
// The class form or the row table, from the crossovers measured in docs/plans.md:
//   the class form's classes of columns pay once groups are many and P has few values;
//   groups of equal sizes (`even`): from kClassFormGroupsPerLane groups per lane,
//     at kClassFormColumnsPerLane columns per lane or more;
//   groups of varied sizes: from n/2 groups;
//   with kClassFormLanes lanes or more, varied sizes need n (1 - n / kVariedCrossoverColumns)
//     groups where that is more (about 5n/6 at 64 columns, 2n/3 at 128, n/2 from 192);
//   otherwise the row table, whose update runs across its classes in whole registers.
constexpr index_t kClassFormGroupsPerLane = 6;
constexpr index_t kClassFormColumnsPerLane = 12;
constexpr index_t kClassFormLanes = 4;
constexpr index_t kVariedCrossoverColumns = 384;
// The row table's columns are column_stride(n) doubles apart. That is n, except where n is a
// multiple of kStrideColumns doubles (512 bytes) from kStrideFrom on. There the columns would
// fall into few cache sets, so the stride is one register of the widest target less. That
// leaves room for all but the last few of the table's n classes of rows (docs/plans.md).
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
