// The vector logarithm on the avx2 target, compiled as the kernels compile it.
#define KORVAL_TARGET avx2
#define KORVAL_NS vlog_avx2
#include "vlog_all-inl.h"
