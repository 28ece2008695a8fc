// The vector logarithm on the avx512 target, compiled as the kernels compile it.
#define KORVAL_TARGET avx512
#define KORVAL_NS vlog_avx512
#include "vlog_all-inl.h"
