// Internal entry points of the library, reachable from the tests through the static build.
// None of these is exported from KORVAL.so.
#ifndef KORVAL_INTERNAL_H_
#define KORVAL_INTERNAL_H_

#include <cstdint>

namespace korval {

// The routines evaluated literally, in the operation order that defines their results.
void like_literal(const double *data, const std::int32_t *dims, const double *rowvar,
                  const double *groupvar, const double *commonvar, const std::int32_t *labels,
                  const std::int32_t *ngroupings, const std::int32_t *ngroups, double *dens);
void product_literal(const double *data, const std::int32_t *dims, const double *mats,
                     double *forms);

}  // namespace korval

#endif  // KORVAL_INTERNAL_H_
