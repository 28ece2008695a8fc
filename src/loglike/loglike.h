// loglike's internal entry point (src/internal.h gathers it for the tests).
#ifndef KORVAL_LOGLIKE_LOGLIKE_H_
#define KORVAL_LOGLIKE_LOGLIKE_H_

#include <cstdint>

#include "common/cpu.h"

namespace korval {

// loglike on a chosen target (checked with target_supported); the export calls it with
// best_target().
void loglike_on(Target target, const double *data, const std::int32_t *dims,
                const double *rowvar, const double *groupvar, const double *commonvar,
                const std::int32_t *labels, const std::int32_t *ngroupings,
                const std::int32_t *ngroups, double *dens);

}  // namespace korval

#endif  // KORVAL_LOGLIKE_LOGLIKE_H_
