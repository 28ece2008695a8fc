#include "common/cpu.h"

#include <cpuid.h>

namespace korval {
namespace {

// Two cpuid leaves and xgetbv. Each cpuid can cost microseconds under a hypervisor, so the
// maximum-leaf query that __get_cpuid adds is left out: a CPU that reports AVX in leaf 1 has
// leaf 7.
bool cpu_has_avx2() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid(1, a, b, c, d);
  const bool osxsave = (c & bit_OSXSAVE) != 0, avx = (c & bit_AVX) != 0;
  if (!osxsave || !avx) return false;
  // The operating system must save the XMM and YMM halves of the registers (XCR0 bits 1, 2).
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 6u) != 6u) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & bit_AVX2) != 0;
}

}  // namespace

const char *target_name(Target t) {
  switch (t) {
    case Target::kBaseline: return "baseline";
    case Target::kAvx2: return "avx2";
  }
  return "unknown";
}

bool target_supported(Target t) {
  switch (t) {
    case Target::kBaseline: return true;
    case Target::kAvx2: return cpu_has_avx2();
  }
  return false;
}

Target best_target() { return cpu_has_avx2() ? Target::kAvx2 : Target::kBaseline; }

}  // namespace korval
