// loglike for the avx2 target (common/cpu.h).
#define KORVAL_TARGET avx2
#include "loglike/loglike-inl.h"
