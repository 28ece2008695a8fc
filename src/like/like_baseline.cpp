// like for the baseline target (common/cpu.h).
#define KORVAL_TARGET baseline
#include "like/kernels-inl.h"
