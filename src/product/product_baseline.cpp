// product for the baseline target (common/cpu.h).
#define KORVAL_TARGET baseline
#include "product/product-inl.h"
