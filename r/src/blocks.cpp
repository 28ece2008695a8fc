// The workers of the package's tables (see blocks.h).
//
// Method: the blocks are numbered and taken by the workers from one atomic counter, so every
// block is computed once whatever the number of workers. The workers inherit a mask that
// blocks every signal. R's thread waits on a condition variable in slices of 20 ms (a
// monotonic clock) and calls R_CheckUserInterrupt between them, inside R_UnwindProtect, whose
// cleanup, when an interrupt (or any other jump) leaves the wait, sets the stop flag, joins
// every worker and frees everything before the jump goes on. The wait holds nothing with a
// destructor: it is left by a long jump.
// Special cases: a worker that cannot be started leaves its share to the others; when none
// can be, nothing is computed and "threads" is returned.
// Cost: one atomic increment per block; R's thread wakes every 20 ms.
#include "blocks.h"

#include <R.h>
#include <Rinternals.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace korval_r {
namespace {

struct Pool;

struct Slot {
  Pool *pool;
  int index;
  bool started;
  pthread_t thread;
};

struct Pool {
  Blocks work;
  std::atomic<std::int64_t> next;
  std::atomic<int> stop;
  int running;  // workers not yet finished, under lock
  Slot *slot;
  pthread_mutex_t lock;
  pthread_cond_t done;
};

void *work(void *arg) {
  Slot *s = static_cast<Slot *>(arg);
  Pool *p = s->pool;
  for (;;) {
    if (p->stop.load(std::memory_order_relaxed)) break;
    const std::int64_t b = p->next.fetch_add(1, std::memory_order_relaxed);
    if (b >= p->work.blocks) break;
    p->work.compute(p->work.ctx, s->index, b);
  }
  pthread_mutex_lock(&p->lock);
  --p->running;
  pthread_cond_signal(&p->done);
  pthread_mutex_unlock(&p->lock);
  return nullptr;
}

// Waits up to 20 ms for the workers; true when every one has finished.
bool wait_slice(Pool *p) {
  timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_nsec += 20 * 1000 * 1000;
  if (until.tv_nsec >= 1000 * 1000 * 1000) {
    until.tv_nsec -= 1000 * 1000 * 1000;
    until.tv_sec += 1;
  }
  pthread_mutex_lock(&p->lock);
  int rc = 0;
  while (p->running > 0 && rc != ETIMEDOUT) rc = pthread_cond_timedwait(&p->done, &p->lock, &until);
  const bool finished = p->running == 0;
  pthread_mutex_unlock(&p->lock);
  return finished;
}

// Joins the workers that were started, frees the pool and releases the caller's work.
void finish(Pool *p) {
  for (int t = 0; t < p->work.workers; ++t)
    if (p->slot[t].started) pthread_join(p->slot[t].thread, nullptr);
  const Blocks work = p->work;
  std::free(p->slot);
  pthread_cond_destroy(&p->done);
  pthread_mutex_destroy(&p->lock);
  p->~Pool();
  std::free(p);
  work.release(work.ctx);
}

// The body and cleanup of R_UnwindProtect.
SEXP wait_body(void *arg) {
  Pool *p = static_cast<Pool *>(arg);
  while (!wait_slice(p)) R_CheckUserInterrupt();
  return R_NilValue;
}

void wait_cleanup(void *arg, Rboolean jump) {
  if (!jump) return;
  Pool *p = static_cast<Pool *>(arg);
  p->stop.store(1);
  finish(p);
}

}  // namespace

const char *run_blocks(const Blocks &work, SEXP cont) {
  Pool *p = static_cast<Pool *>(std::calloc(1, sizeof(Pool)));
  Slot *slot = static_cast<Slot *>(std::calloc(static_cast<std::size_t>(work.workers > 0 ? work.workers : 1), sizeof(Slot)));
  if (!p || !slot) {
    std::free(p);
    std::free(slot);
    work.release(work.ctx);
    return "memory";
  }
  new (p) Pool();
  p->work = work;
  p->slot = slot;
  pthread_mutex_init(&p->lock, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&p->done, &attr);
  pthread_condattr_destroy(&attr);

  // The workers start with every signal blocked (they inherit the mask).
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_mutex_lock(&p->lock);
  for (int t = 0; t < work.workers; ++t) {
    Slot &s = slot[t];
    s.pool = p;
    s.index = t;
    s.started = pthread_create(&s.thread, nullptr, korval_r::work, &s) == 0;
    p->running += s.started ? 1 : 0;
  }
  const int running = p->running;
  pthread_mutex_unlock(&p->lock);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (running == 0) {
    finish(p);
    return "threads";
  }
  R_UnwindProtect(wait_body, p, wait_cleanup, p, cont);
  finish(p);
  return nullptr;
}

bool scratch_available(std::uint64_t bytes, int workers) {
  if (bytes > static_cast<std::uint64_t>(PTRDIFF_MAX)) return false;
  if (workers < 1) workers = 1;
  void **held = static_cast<void **>(std::calloc(static_cast<std::size_t>(workers), sizeof(void *)));
  if (!held) return false;
  bool ok = true;
  for (int t = 0; t < workers && ok; ++t)
    ok = (held[t] = std::malloc(static_cast<std::size_t>(bytes > 0 ? bytes : 1))) != nullptr;
  for (int t = 0; t < workers; ++t) std::free(held[t]);
  std::free(held);
  return ok;
}

}  // namespace korval_r
