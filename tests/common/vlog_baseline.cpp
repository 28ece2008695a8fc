// The vector logarithm on the baseline target, compiled as the kernels compile it.
#define KORVAL_TARGET baseline
#define KORVAL_NS vlog_baseline
#include "vlog_all-inl.h"
