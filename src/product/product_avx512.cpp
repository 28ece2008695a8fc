// product for the avx512 target (common/cpu.h).
#define KORVAL_TARGET avx512
#include "product/product-inl.h"
