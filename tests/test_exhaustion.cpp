// A call whose scratch cannot be obtained returns with NaN in every element of its table, and
// the process goes on. The call runs in a forked child whose address space is capped (setrlimit
// RLIMIT_AS) below the 8 (3 n^2 + n) bytes that like needs for n columns, while the caller's
// own arrays of n elements were allocated before the cap; the parent checks the child's exit.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "korval.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define KORVAL_UNDER_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVAL_UNDER_SANITIZER 1
#endif

namespace {

using LikeFn = void (*)(const double *, const std::int32_t *, const double *, const double *,
                        const double *, const std::int32_t *, const std::int32_t *,
                        const std::int32_t *, double *);

// Child exit codes.
enum : int { kAllNaN = 0, kNotNaN = 10, kCannotLimit = 11, kCanaryHit = 12 };

// Runs `fn` with N = 1, M = 1 and n columns in a child limited to `limit` bytes of address
// space; returns the child's exit code (or 128 + signal).
[[maybe_unused]] int call_in_limited_child(LikeFn fn, std::int32_t n, rlim_t limit) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Everything the caller owns exists before the cap.
    std::vector<double> data(std::size_t(n), 0.25), rowvar(1, 1.0);
    std::vector<std::int32_t> labels(std::size_t(n), 1), ngroups(1, 2), dims = {1, n};
    const double A = 0.7, B = 0.3;
    const std::int32_t M = 1;
    double dens[3] = {-1.0, 12345.678, -1.0};  // canaries around the one cell
    rlimit rl{limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(kCannotLimit);
    fn(data.data(), dims.data(), rowvar.data(), &A, &B, labels.data(), &M, ngroups.data(), dens + 1);
    if (dens[0] != -1.0 || dens[2] != -1.0) _exit(kCanaryHit);
    _exit(std::isnan(dens[1]) ? kAllNaN : kNotNaN);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

struct Routine {
  const char *name;
  LikeFn fn;
};

TEST(Exhaustion, UnobtainableScratchGivesNaNAndTheProcessGoesOn) {
#if defined(KORVAL_UNDER_SANITIZER)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under a lowered address-space limit";
#else
  std::vector<Routine> routines = {{"like", like}};
#if defined(KORVAL_HAVE_LOGLIKE)
  routines.push_back({"loglike", loglike});
#endif
  // n = 20000 needs 8 * (3 n^2 + n) bytes, about 9.6 GB, under a 1 GiB cap; n = 12000 (3.5 GB)
  // under 2 GiB, so that a second size and a second limit are covered.
  const struct {
    std::int32_t n;
    rlim_t limit;
  } cases[] = {{20000, rlim_t{1} << 30}, {12000, rlim_t{2} << 30}};
  for (const Routine &r : routines)
    for (const auto &c : cases) {
      const int code = call_in_limited_child(r.fn, c.n, c.limit);
      if (code == kCannotLimit) GTEST_SKIP() << "setrlimit(RLIMIT_AS) refused";
      EXPECT_EQ(code, kAllNaN) << r.name << " with n = " << c.n << ": child exit " << code
                               << (code == kNotNaN ? " (a number, not NaN)"
                                   : code == kCanaryHit ? " (wrote outside its table)"
                                   : code >= 128 ? " (killed by a signal)" : "");
    }
  // The parent, untouched by the children's limit, still computes: n = 0 gives density 1.
  const std::int32_t dims[2] = {1, 0}, M = 1, G = 1, labels[1] = {1};
  const double x[1] = {0.0}, s = 1.0, A = 0.7, B = 0.3;
  double dens = 0.0;
  like(x, dims, &s, &A, &B, labels, &M, &G, &dens);
  EXPECT_EQ(dens, 1.0);
#endif
}

}  // namespace
