#include "common/cpu.h"

#include <cpuid.h>
#if __has_include(<sys/platform/x86.h>)
// The header is written for C: its inline functions return _Bool, which clang's C++ (unlike
// g++) does not know.
#if defined(__clang__)
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#define KORVAL_HAVE_GLIBC_CPUID 1
#endif

namespace korval {
namespace {

// The register state the operating system saves (XCR0). xgetbv is an ordinary instruction;
// only cpuid traps to a hypervisor.
unsigned os_saved_state() {
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return lo;
}
// The XMM and YMM halves of the registers (XCR0 bits 1, 2).
constexpr unsigned kYmmState = 0x6u;
// Those, the opmask registers, the upper halves of ZMM0-15 and ZMM16-31 (bits 5, 6, 7).
constexpr unsigned kZmmState = 0xE6u;

bool os_saves_ymm() { return (os_saved_state() & kYmmState) == kYmmState; }
bool os_saves_zmm() { return (os_saved_state() & kZmmState) == kZmmState; }

// What the CPU reports in cpuid leaves 1 and 7. Under a hypervisor each cpuid instruction is a
// VM exit of a microsecond or more, which small calls would feel, so where the C library keeps
// the raw cpuid words it read at process start (glibc 2.33 and later) they are read from
// there: the same bits, without the trap. The raw words are taken, not the C library's
// "active" set, which its tunables can change: the choice of kernel has no configuration.
bool cpu_has_avx2() {
#if defined(KORVAL_HAVE_GLIBC_CPUID)
  if (!CPU_FEATURE_PRESENT(OSXSAVE) || !CPU_FEATURE_PRESENT(AVX)) return false;
  return os_saves_ymm() && CPU_FEATURE_PRESENT(AVX2);
#else
  // The maximum-leaf query that __get_cpuid adds is left out: a CPU that reports AVX in
  // leaf 1 has leaf 7.
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid(1, a, b, c, d);
  if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0 || !os_saves_ymm()) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & bit_AVX2) != 0;
#endif
}

// AVX-512 F, VL, DQ and BW with the operating system's support of the opmask and ZMM state.
bool cpu_has_avx512() {
#if defined(KORVAL_HAVE_GLIBC_CPUID)
  if (!CPU_FEATURE_PRESENT(OSXSAVE) || !CPU_FEATURE_PRESENT(AVX)) return false;
  return os_saves_zmm() && CPU_FEATURE_PRESENT(AVX2) && CPU_FEATURE_PRESENT(AVX512F) &&
         CPU_FEATURE_PRESENT(AVX512VL) && CPU_FEATURE_PRESENT(AVX512DQ) &&
         CPU_FEATURE_PRESENT(AVX512BW);
#else
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid(1, a, b, c, d);
  if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0 || !os_saves_zmm()) return false;
  __cpuid_count(7, 0, a, b, c, d);
  const unsigned wanted = bit_AVX2 | bit_AVX512F | bit_AVX512VL | bit_AVX512DQ | bit_AVX512BW;
  return (b & wanted) == wanted;
#endif
}

}  // namespace

bool target_supported(Target t) {
  switch (t) {
    case Target::kBaseline: return true;
    case Target::kAvx2: return cpu_has_avx2();
    case Target::kAvx512: return cpu_has_avx512();
  }
  return false;
}

Target best_target() {
  for (int t = kTargetCount - 1; t > 0; --t)
    if (target_supported(static_cast<Target>(t))) return static_cast<Target>(t);
  return Target::kBaseline;
}

}  // namespace korval
