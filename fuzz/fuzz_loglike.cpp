// loglike (the exported routine, and on every target the CPU runs) against the extended-precision log density: every element within
// loglike_close of it, NaN and infinities in the same class; exactly the N x M table written,
// inputs untouched. Outside the interface's sizes (n < 0) every element is NaN, as for like.
#include <cstddef>
#include <cstdint>

#include "fuzz_common.h"
#include "internal.h"
#include "korval.h"
#include "loglike_exact.h"

namespace {

void check(fuzz::Guarded &got, const fuzz::LikeCall &c, const char *what) {
  got.check_guards(what);
  const std::int32_t N = c.dims[0], n = c.dims[1];
  if (n < 0) {
    fuzz::check_all_nan(got.data(), c.cells(), what);
    return;
  }
  for (std::int32_t m = 0; m < c.M; ++m)
    for (std::int32_t i = 0; i < N; ++i) {
      const std::size_t e = std::size_t(i) + std::size_t(m) * std::size_t(N);
      const double exact = loglike_exact(c.data.data() + i, N, n, c.rowvar[std::size_t(i)], c.A,
                                         c.B, c.labels.data() + m, c.M, c.ngroups[std::size_t(m)]);
      if (!loglike_close(got.data()[e], exact)) fuzz::fail(what, e, got.data()[e], exact);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
  fuzz::Bytes in(bytes, size);
  const fuzz::LikeCall c = fuzz::decode_like(in);
  const fuzz::LikeCall before = c;
  const std::size_t cells = c.cells();

  for (int t = 0; t < korval::kTargetCount; ++t) {
    const auto target = static_cast<korval::Target>(t);
    if (!korval::target_supported(target)) continue;
    fuzz::Guarded got(cells);
    korval::loglike_on(target, c.data.data(), c.dims, c.rowvar.data(), &c.A, &c.B, c.labels.data(),
                       &c.M, c.ngroups.data(), got.data());
    check(got, c, korval::target_name(target));
  }
  fuzz::Guarded got(cells);
  loglike(c.data.data(), c.dims, c.rowvar.data(), &c.A, &c.B, c.labels.data(), &c.M,
          c.ngroups.data(), got.data());
  check(got, c, "exported loglike");

  fuzz::check_unchanged(c.data, before.data, "loglike modified data");
  fuzz::check_unchanged(c.rowvar, before.rowvar, "loglike modified rowvar");
  fuzz::check_unchanged(c.labels, before.labels, "loglike modified labels");
  fuzz::check_unchanged(c.ngroups, before.ngroups, "loglike modified ngroups");
  return 0;
}
