// like on every target the CPU runs, and the exported routine, against the literal reference:
// the same bits (a NaN matches any NaN), exactly the N x M table written, inputs untouched.
// Outside the interface's sizes (n < 0) the library writes NaN to every element.
#include <cstddef>
#include <cstdint>

#include "fuzz_common.h"
#include "internal.h"
#include "korval.h"
#include "reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
  fuzz::Bytes in(bytes, size);
  const fuzz::LikeCall c = fuzz::decode_like(in);
  const fuzz::LikeCall before = c;
  const std::size_t cells = c.cells();
  const std::int32_t n = c.dims[1];

  fuzz::Guarded want(cells);
  if (n >= 0)
    ref::like(c.data.data(), c.dims, c.rowvar.data(), &c.A, &c.B, c.labels.data(), &c.M,
              c.ngroups.data(), want.data());

  auto check = [&](fuzz::Guarded &got, const char *what) {
    fuzz::check_table(got, want, cells, n < 0, what);
  };

  for (int t = 0; t < korval::kTargetCount; ++t) {
    const auto target = static_cast<korval::Target>(t);
    if (!korval::target_supported(target)) continue;
    fuzz::Guarded got(cells);
    korval::like_on(target, c.data.data(), c.dims, c.rowvar.data(), &c.A, &c.B, c.labels.data(),
                    &c.M, c.ngroups.data(), got.data());
    check(got, korval::target_name(target));
    if (n >= 0 && korval::like_kernel_target(target, n) != target) {
      // The target's own kernel too, which like_on leaves to another at this n (under the plan
      // of a grouping of few groups).
      fuzz::Guarded own(cells);
      korval::like_with_plan(target, korval::choose_plan(n, korval::target_lanes(target), 1, true),
                             c.data.data(), c.dims, c.rowvar.data(), &c.A, &c.B, c.labels.data(),
                             &c.M, c.ngroups.data(), own.data());
      check(own, korval::target_name(target));
    }
  }
  fuzz::Guarded got(cells);
  like(c.data.data(), c.dims, c.rowvar.data(), &c.A, &c.B, c.labels.data(), &c.M, c.ngroups.data(),
       got.data());
  check(got, "exported like");

  fuzz::check_unchanged(c.data, before.data, "like modified data");
  fuzz::check_unchanged(c.rowvar, before.rowvar, "like modified rowvar");
  fuzz::check_unchanged(c.labels, before.labels, "like modified labels");
  fuzz::check_unchanged(c.ngroups, before.ngroups, "like modified ngroups");
  return 0;
}
