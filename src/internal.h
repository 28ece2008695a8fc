// Internal entry points of the library, reachable from the tests through the static build.
// None of these is exported from KORVAL.so.
#ifndef KORVAL_INTERNAL_H_
#define KORVAL_INTERNAL_H_

#include <cstdint>

#include "common/cpu.h"

namespace korval {

// The number of columns from which like builds P in the class form rather than the row table.
constexpr std::int32_t kClassFormFrom = 101;

// The routines on a chosen target (which the caller has checked with target_supported); the
// exported routines call these with best_target(). Same arguments and results as the exports.
// class_form_from moves like's choice between two forms of P that give the same bits, so that
// tests can hold both against the reference at small sizes.
void like_on(Target target, const double *data, const std::int32_t *dims, const double *rowvar,
             const double *groupvar, const double *commonvar, const std::int32_t *labels,
             const std::int32_t *ngroupings, const std::int32_t *ngroups, double *dens,
             std::int32_t class_form_from = kClassFormFrom);
void product_on(Target target, const double *data, const std::int32_t *dims, const double *mats,
                double *forms);
void loglike_on(Target target, const double *data, const std::int32_t *dims,
                const double *rowvar, const double *groupvar, const double *commonvar,
                const std::int32_t *labels, const std::int32_t *ngroupings,
                const std::int32_t *ngroups, double *dens);

// The routines evaluated literally, in the operation order that defines their results.
void like_literal(const double *data, const std::int32_t *dims, const double *rowvar,
                  const double *groupvar, const double *commonvar, const std::int32_t *labels,
                  const std::int32_t *ngroupings, const std::int32_t *ngroups, double *dens);
void product_literal(const double *data, const std::int32_t *dims, const double *mats,
                     double *forms);

}  // namespace korval

#endif  // KORVAL_INTERNAL_H_
