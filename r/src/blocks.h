// Numbered blocks of work run on worker threads while R's thread waits and answers Ctrl-C: the
// machinery that the package's tables (table.cpp: like, loglike, product; fit.cpp: fit) share.
#ifndef KORVAL_R_BLOCKS_H_
#define KORVAL_R_BLOCKS_H_

#include <Rinternals.h>

#include <cstdint>

namespace korval_r {

// What the workers run: compute(ctx, worker, b) for every block b of 0 .. blocks - 1, each once,
// on the threads 0 .. workers - 1 (worker is the index of the thread, for its own buffers).
// compute never touches R: it uses only addresses taken before the workers start.
// release(ctx) frees ctx and everything it holds.
struct Blocks {
  void (*compute)(void *ctx, int worker, std::int64_t b);
  void (*release)(void *ctx);
  void *ctx;
  std::int64_t blocks;
  int workers;
};

// Runs the blocks on up to `workers` threads, started with every signal blocked so that SIGINT
// reaches R's own handler on R's thread. R's thread waits in slices of 20 ms and calls
// R_CheckUserInterrupt between them inside R_UnwindProtect(cont); on an interrupt the workers
// stop after their current block, are joined, and release(ctx) is called, all before R goes on
// unwinding. On every path ctx is released once the workers are joined. Returns nullptr when
// every block has been computed, else what could not be had ("memory", "threads"; then no
// block or only some were computed). `cont` comes from R_MakeUnwindCont, made (and protected)
// before ctx was, since nothing that can raise an R error may come between ctx and this call.
// A worker that cannot be started leaves its share to the others.
const char *run_blocks(const Blocks &work, SEXP cont);

// Whether `workers` blocks of `bytes` each can be had at once from the heap (they are freed
// again): the scratch that the library's routine takes in every worker's call.
bool scratch_available(std::uint64_t bytes, int workers);

}  // namespace korval_r

#endif  // KORVAL_R_BLOCKS_H_
