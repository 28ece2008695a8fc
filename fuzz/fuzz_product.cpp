// product on every target the CPU runs, and the exported routine, against the literal
// reference: the same bits (a NaN matches any NaN), exactly the N x K table written, inputs
// untouched. Outside the interface's sizes (d < 0) the library writes NaN to every element.
#include <cstddef>
#include <cstdint>

#include "fuzz_common.h"
#include "internal.h"
#include "korval.h"
#include "reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
  fuzz::Bytes in(bytes, size);
  const fuzz::ProductCall c = fuzz::decode_product(in);
  const fuzz::ProductCall before = c;
  const std::size_t cells = c.cells();
  const std::int32_t d = c.dims[1];

  fuzz::Guarded want(cells);
  if (d >= 0) ref::product(c.data.data(), c.dims, c.mats.data(), want.data());

  auto check = [&](fuzz::Guarded &got, const char *what) {
    fuzz::check_table(got, want, cells, d < 0, what);
  };

  for (int t = 0; t < korval::kTargetCount; ++t) {
    const auto target = static_cast<korval::Target>(t);
    if (!korval::target_supported(target)) continue;
    fuzz::Guarded got(cells);
    korval::product_on(target, c.data.data(), c.dims, c.mats.data(), got.data());
    check(got, korval::target_name(target));
  }
  fuzz::Guarded got(cells);
  product(c.data.data(), c.dims, c.mats.data(), got.data());
  check(got, "exported product");

  fuzz::check_unchanged(c.data, before.data, "product modified data");
  fuzz::check_unchanged(c.mats, before.mats, "product modified mats");
  return 0;
}
