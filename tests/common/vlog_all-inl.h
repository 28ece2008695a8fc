// vlog_all for one target: the vector logarithm over an array in each form the kernels use.
// Included once by each per-target source, after it has defined KORVAL_NS and included
// common/simd-inl.h and common/vlog-inl.h for that target. (No include guard.)

namespace korval {
namespace KORVAL_NS {

template <class V>
void run(const double *x, std::size_t count, double *out) {
  for (std::size_t e = 0; e < count; e += Ops<V>::kWidth)
    Ops<V>::store(out + e, vlog(Ops<V>::load(x + e)));
}

void vlog_all(vlog_test::Form f, const double *x, std::size_t count, double *out) {
  switch (f) {
    case vlog_test::Form::kScalar:
      run<double>(x, count, out);
      break;
    case vlog_test::Form::kVec:
      run<Vec>(x, count, out);
      break;
    case vlog_test::Form::kPack2:
      run<Pack<2>>(x, count, out);
      break;
  }
}

}  // namespace KORVAL_NS
}  // namespace korval
