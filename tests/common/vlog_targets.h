// The vector logarithm of src/common/vlog-inl.h as each target's kernels compile it.
// Each vlog_<target>.cpp includes it exactly as a kernel source does.
#ifndef KORVAL_TESTS_COMMON_VLOG_TARGETS_H_
#define KORVAL_TESTS_COMMON_VLOG_TARGETS_H_

#include <cstddef>

#include "common/cpu.h"

namespace vlog_test {

// How the values are taken: one at a time (the tails' scalar form), a register at a time, or
// two registers at a time (Pack<2>); count must be a multiple of the width.
enum class Form { kScalar, kVec, kPack2 };
constexpr int kForms = 3;
// Doubles one step of the form takes on target t.
std::size_t width(korval::Target t, Form f);
// out[e] = vlog(x[e]) on target t in the given form; vlog_scaled(x[e], d[e]) where d is given.
void vlog_on(korval::Target t, Form f, const double *x, std::size_t count, double *out,
             const double *d = nullptr);

}  // namespace vlog_test

#endif  // KORVAL_TESTS_COMMON_VLOG_TARGETS_H_
