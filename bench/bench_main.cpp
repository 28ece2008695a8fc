// The benchmark binary's entry point: the usual Google Benchmark main, with the facts a reader
// of the results needs added to the context (the library's target on this CPU, OpenBLAS's
// kernels and thread count, how the reference was compiled).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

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
  // Variables that steer OpenBLAS's choice of kernels, as this run saw them.
  std::string env;
  for (const char *name : {"OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE", "OPENBLAS_NUM_THREADS"}) {
    if (const char *value = std::getenv(name)) {
      env += (env.empty() ? "" : " ") + std::string(name) + "=" + value;
    }
  }
  benchmark::AddCustomContext("openblas_env", env.empty() ? "none set" : env);
#else
  benchmark::AddCustomContext("openblas", "not found: peers not built");
#endif
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
