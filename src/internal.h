// Internal entry points of the library, reachable from the tests through the static build.
// None of these is exported from KORVAL.so. Each routine declares its own (like/like.h, ...);
// this header only gathers them, and no library source includes it.
#ifndef KORVAL_INTERNAL_H_
#define KORVAL_INTERNAL_H_

#include "checks/check.h"
#include "common/cpu.h"
#include "like/like.h"
#include "loglike/loglike.h"
#include "product/product.h"

#endif  // KORVAL_INTERNAL_H_
