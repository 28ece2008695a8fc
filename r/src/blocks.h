// Numbered blocks of work run on worker threads while R's thread waits and answers Ctrl-C: the
// machinery that the package's tables (table.cpp: like, loglike, product; fit.cpp: fit) share.
#ifndef KORVAL_R_BLOCKS_H_
#define KORVAL_R_BLOCKS_H_

#include <Rinternals.h>

#include <cstdint>

namespace korval_r {

// What the workers run: compute(ctx, worker, chunk, first, count) for the units first ..
// first + count - 1 of a chunk, every unit of every chunk once, on the threads 0 .. workers - 1
// (worker is the index of the thread, for its own buffers). A table's chunk is a run of
// groupings or matrices and its units are rows; fit has one chunk whose units are groupings.
// compute never touches R: it uses only addresses taken before the workers start; it returns
// false when it could not have the memory it needed (the run then stops and reports
// "memory"). release(ctx) frees ctx and everything it holds.
//
// Blocks are sized by measured time: a worker's first block is an eighth of `most` units, and
// each next one is what its last took per unit makes 10 ms, at most twice the last and never
// more than `most` (the units a worker's buffers hold). A cost model gives `most`; a path
// slower than the model (values that take a careful evaluation) only makes the blocks smaller,
// so an interrupt waits for about 10 ms of work whatever the values.
struct Blocks {
  bool (*compute)(void *ctx, int worker, std::int64_t chunk, std::int64_t first,
                  std::int64_t count);
  void (*release)(void *ctx);
  void *ctx;
  std::int64_t chunks, units, most;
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

// Whether `workers` threads can each have `bytes` from the heap at once (they are freed again):
// the scratch that the library's routine takes in every worker's call. Each block is taken on
// a thread of its own, so the threads' stacks and heap arenas count as the run's will.
bool scratch_available(std::uint64_t bytes, int workers);

}  // namespace korval_r

#endif  // KORVAL_R_BLOCKS_H_
