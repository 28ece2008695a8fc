// Dispatch: a table per kernel, one pointer per target, indexed by Target.
//
//   using LikeKernel = void(LikeCall &);
//   KORVAL_KERNEL_TABLE(LikeKernel, like_kernel);
// declares like_kernel in the namespace of every target of KORVAL_TARGETS (common/cpu.h) and
// defines like_kernel_table, so that like_kernel_table[t] is the kernel of target t.
// Each target's kernel file defines its function (common/target.h).
#ifndef KORVAL_COMMON_DISPATCH_H_
#define KORVAL_COMMON_DISPATCH_H_

#include "common/assertions.h"
#include "common/cpu.h"

#define KORVAL_TYPE_OF_(type, name) type
#define KORVAL_NAME_OF_(type, name) name
#define KORVAL_DECLARE_IN_(args, e, ns, ...) \
  namespace ns {                             \
  KORVAL_TYPE_OF_ args KORVAL_NAME_OF_ args; \
  }
#define KORVAL_ADDRESS_IN_(args, e, ns, ...) &ns::KORVAL_NAME_OF_ args,

#define KORVAL_KERNEL_TABLE(type, name)                   \
  KORVAL_TARGETS(KORVAL_DECLARE_IN_, (type, name))        \
  constexpr type *const name##_table[kTargetCount] = {    \
      KORVAL_TARGETS(KORVAL_ADDRESS_IN_, (type, name))}

namespace korval {

// The entry of `table` for target t.
template <class F>
constexpr F *kernel_of(F *const (&table)[kTargetCount], Target t) {
  KORVAL_ASSERT(static_cast<int>(t) >= 0 && static_cast<int>(t) < kTargetCount);
  return table[static_cast<int>(t)];
}

}  // namespace korval

#endif  // KORVAL_COMMON_DISPATCH_H_
