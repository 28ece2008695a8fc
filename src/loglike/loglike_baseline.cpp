// loglike for the baseline target (common/cpu.h).
#define KORVAL_TARGET baseline
#include "loglike/loglike-inl.h"
