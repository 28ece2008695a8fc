// like's internal entry points (src/internal.h gathers them for the tests).
#ifndef KORVAL_LIKE_LIKE_H_
#define KORVAL_LIKE_LIKE_H_

#include <cstdint>

#include "common/cpu.h"
#include "like/plan.h"

namespace korval {

// like on a chosen target (which the caller has checked with target_supported); the export
// calls it with best_target(). Same arguments and results as the export.
void like_on(Target target, const double *data, const std::int32_t *dims, const double *rowvar,
             const double *groupvar, const double *commonvar, const std::int32_t *labels,
             const std::int32_t *ngroupings, const std::int32_t *ngroups, double *dens);
// like under a given plan (plan_valid at n = dims[1]; every such plan gives the same bits), so
// that tests can hold each strategy to the reference; like_on follows like_default_plan, the
// plan of a grouping of `groups` non-empty groups, `even` when their sizes are within one
// column of each other (asked for each grouping).
void like_with_plan(Target target, Plan plan, const double *data, const std::int32_t *dims,
                    const double *rowvar, const double *groupvar, const double *commonvar,
                    const std::int32_t *labels, const std::int32_t *ngroupings,
                    const std::int32_t *ngroups, double *dens);
// The kernel like_on runs on `target` at n columns: the target's own, but on AVX-512 below 16
// columns, where a row is less than two registers of eight lanes, the AVX2 one (the same bits,
// faster there), except where the lanes plan builds rows eight at a time (kFastFrom <= n <
// kLanesBelow). like_default_plan is that kernel's plan for a grouping of `groups` non-empty
// groups, `even` when their sizes are within one column of each other (asked for each
// grouping).
Target like_kernel_target(Target target, std::int32_t n);
Plan like_default_plan(Target target, std::int32_t n, std::int32_t groups, bool even);
// like evaluated literally, in the operation order that defines its results.
void like_literal(const double *data, const std::int32_t *dims, const double *rowvar,
                  const double *groupvar, const double *commonvar, const std::int32_t *labels,
                  const std::int32_t *ngroupings, const std::int32_t *ngroups, double *dens);

}  // namespace korval

#endif  // KORVAL_LIKE_LIKE_H_
