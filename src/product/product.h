// product's internal entry points (src/internal.h gathers them for the tests).
#ifndef KORVAL_PRODUCT_PRODUCT_H_
#define KORVAL_PRODUCT_PRODUCT_H_

#include <cstdint>

#include "common/cpu.h"

namespace korval {

// product on a chosen target (checked with target_supported); the export calls it with
// best_target().
void product_on(Target target, const double *data, const std::int32_t *dims, const double *mats,
                double *forms);
// product evaluated literally, in the operation order that defines its results.
void product_literal(const double *data, const std::int32_t *dims, const double *mats,
                     double *forms);

}  // namespace korval

#endif  // KORVAL_PRODUCT_PRODUCT_H_
