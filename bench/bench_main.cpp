// The benchmark binary's entry point: the usual Google Benchmark main, with the facts a reader
// of the results needs added to the context (the library's target on this CPU, OpenBLAS's
// kernels and thread count, how the reference was compiled).
#include <benchmark/benchmark.h>

#include "internal.h"
#ifdef KORVAL_BENCH_HAVE_OPENBLAS
#include "peers.h"
#endif

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("korval_best_target", korval::target_name(korval::best_target()));
  benchmark::AddCustomContext("reference_flags", KORVAL_BENCH_REFERENCE_FLAGS);
#ifdef KORVAL_BENCH_HAVE_OPENBLAS
  benchmark::AddCustomContext("openblas", korval_bench::openblas_setup() + "; 1 thread");
#else
  benchmark::AddCustomContext("openblas", "not found: peers not built");
#endif
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
