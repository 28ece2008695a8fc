// A call whose scratch cannot be obtained returns with NaN in every element of its table, and
// the process goes on. The call runs in a forked child: the caller's arrays (N = 1, M = 1, n
// columns) are allocated first, then the child's address space is capped (setrlimit RLIMIT_AS)
// at what it already uses plus a small margin, far below the scratch of the call (like needs
// 8 (3 n^2 + n) bytes, loglike a few vectors of n); the parent checks the child's exit.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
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
enum : int { kAllNaN = 0, kNotNaN = 10, kCannotLimit = 11, kCanaryHit = 12 };  // kNotNaN: a number

// Bytes of address space this process has mapped (the first field of /proc/self/statm, in
// pages); 0 when unknown.
rlim_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  unsigned long long pages = 0;
  if (!(statm >> pages)) return 0;
  return rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE));
}

// The room left to the call once the cap is set: enough for the routine's own few small
// allocations and the C library, not for any scratch of the sizes used below.
constexpr rlim_t kMargin = rlim_t{64} << 20;

// Runs `fn` with N = 1, M = 1 and n columns in a child whose address space is capped at what
// it maps once the arguments exist plus kMargin; returns the child's exit code (or 128 +
// signal).
[[maybe_unused]] int call_in_limited_child(LikeFn fn, std::int32_t n) {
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
    const rlim_t used = mapped_bytes();
    rlimit rl{used + kMargin, used + kMargin};
    if (used == 0 || setrlimit(RLIMIT_AS, &rl) != 0) _exit(kCannotLimit);
    fn(data.data(), dims.data(), rowvar.data(), &A, &B, labels.data(), &M, ngroups.data(),
       dens + 1);
    if (dens[0] != -1.0 || dens[2] != -1.0) _exit(kCanaryHit);
    _exit(std::isnan(dens[1]) ? kAllNaN : kNotNaN);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

struct Case {
  const char *name;
  LikeFn fn;
  std::int32_t n;
  bool scratch_fits;  // a control: under the same cap a small call still computes its number
};

TEST(Exhaustion, UnobtainableScratchGivesNaNAndTheProcessGoesOn) {
#if defined(KORVAL_UNDER_SANITIZER)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under a lowered address-space limit";
#else
  // like: n = 20000 needs about 9.6 GB of scratch, n = 12000 about 3.5 GB. loglike's scratch
  // grows with n alone (at least 2 M n doubles): n = 2^24, 256 MB at the least, with 192 MB of
  // arguments allocated before the cap.
  std::vector<Case> cases = {
      {"like", like, 20000, false}, {"like", like, 12000, false}, {"like", like, 8, true}};
  cases.push_back({"loglike", loglike, std::int32_t{1} << 24, false});
  cases.push_back({"loglike", loglike, 8, true});
  for (const Case &c : cases) {
    const int code = call_in_limited_child(c.fn, c.n);
    if (code == kCannotLimit) GTEST_SKIP() << "cannot read or lower the address-space limit";
    EXPECT_EQ(code, c.scratch_fits ? kNotNaN : kAllNaN)
        << c.name << " with n = " << c.n << ": child exit " << code
        << (code == kAllNaN      ? " (NaN)"
            : code == kNotNaN    ? " (a number, not NaN)"
            : code == kCanaryHit ? " (wrote outside its table)"
            : code >= 128        ? " (killed by a signal)"
                                 : "");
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
