// The literal reference: the routines written out step by step, in the operation order that
// defines their results, with nothing shared with the library. Every fast path is held to
// these bit for bit (a NaN matches any NaN).
#ifndef KORVAL_TESTS_REFERENCE_H_
#define KORVAL_TESTS_REFERENCE_H_

#include <cstdint>
#include <vector>

namespace ref {

// P (row by row, P[p*n + q]) and D of s*I + B*J.
void start_step(double s, double B, std::int64_t n, std::vector<double> &P, double &D);

// One Sherman-Morrison update for the columns of `labels` (n values) equal to j.
void group_update(std::vector<double> &P, double &D, const std::int32_t *labels,
                  std::int64_t label_stride, std::int32_t j, double A, std::int64_t n);

// The same with the update's scratch (v, U, W) kept by the caller, as one (row, grouping)
// pair keeps it for all of its groups.
struct Scratch {
  std::vector<double> v, U, W;
};
void group_update(std::vector<double> &P, double &D, const std::int32_t *labels,
                  std::int64_t label_stride, std::int32_t j, double A, std::int64_t n,
                  Scratch &scratch);

void like(const double *data, const std::int32_t *dims, const double *rowvar,
          const double *groupvar, const double *commonvar, const std::int32_t *labels,
          const std::int32_t *ngroupings, const std::int32_t *ngroups, double *dens);

void product(const double *data, const std::int32_t *dims, const double *mats, double *forms);

}  // namespace ref

#endif  // KORVAL_TESTS_REFERENCE_H_
