// like's kernels for one target: the kernel list, written once.
//
// Each per-target source (like_<target>.cpp) defines KORVAL_TARGET and includes this file.
// Each room includes what it uses; the driver tries them in the order its head gives.
#ifndef KORVAL_LIKE_KERNELS_INL_H_
#define KORVAL_LIKE_KERNELS_INL_H_

// clang-format off
#include "common/simd-inl.h"        // the vector operations
#include "common/forms-inl.h"       // quadratic forms of a block of rows
#include "like/sums-inl.h"          // the sums every update shares
#include "like/state-inl.h"         // Build: P, its bound and the call
#include "like/table_out-inl.h"     // TableOut: where the densities go
#include "like/densities-inl.h"     // RunForms: the forms of a run of rows
#include "like/literal-inl.h"       // the literal update
#include "like/dense-inl.h"         // the dense updates
#include "like/lanes-inl.h"         // Lanes: rows in lanes
#include "like/whole_group-inl.h"   // a first group of every column
#include "like/row_classes-inl.h"   // RowClasses: rows of P in classes
#include "like/row_table-inl.h"     // RowTable: P as a table of distinct rows
#include "like/class_form-inl.h"    // ClassForm: P in the class form
#include "like/driver-inl.h"        // like_kernel
// clang-format on

#endif  // KORVAL_LIKE_KERNELS_INL_H_
