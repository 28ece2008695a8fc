// The workers of the package's tables (see blocks.h).
//
// Method: the units of every chunk, one after another, are taken by the workers from one
// atomic cursor, a block at a time (never across the end of a chunk), so every unit is
// computed once whatever the number of workers. Each worker times its blocks (a monotonic
// clock) and sizes its next one from the last (see blocks.h). The workers inherit a mask that
// blocks every signal. R's thread waits on a condition variable in slices of 20 ms (a
// monotonic clock) and calls R_CheckUserInterrupt between them, inside R_UnwindProtect, whose
// cleanup, when an interrupt (or any other jump) leaves the wait, sets the stop flag, joins
// every worker and frees everything before the jump goes on. The wait holds nothing with a
// destructor: it is left by a long jump.
// Special cases: a worker that cannot be started leaves its share to the others; when none
// can be, nothing is computed and "threads" is returned.
// Cost: one atomic exchange and two clock reads per block; R's thread wakes every 20 ms.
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
  std::atomic<std::int64_t> next;  // the first unit not yet taken, over all chunks
  std::atomic<int> stop;
  std::atomic<int> memory;  // a block could not have its memory
  int running;              // workers not yet finished, under lock
  Slot *slot;
  pthread_mutex_t lock;
  pthread_cond_t done;
};

constexpr double kTargetNs = 1e7;  // a block of about 10 ms

double now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return 1e9 * static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec);
}

// Takes up to `want` units from the cursor, within one chunk: false when none are left.
bool take(Pool *p, std::int64_t want, std::int64_t *chunk, std::int64_t *first,
          std::int64_t *count) {
  const std::int64_t units = p->work.units, total = p->work.chunks * units;
  std::int64_t at = p->next.load(std::memory_order_relaxed);
  for (;;) {
    if (at >= total) return false;
    const std::int64_t c = at / units, end = (c + 1) * units;
    const std::int64_t to = (end - at < want) ? end : at + want;
    if (p->next.compare_exchange_weak(at, to, std::memory_order_relaxed)) {
      *chunk = c;
      *first = at - c * units;
      *count = to - at;
      return true;
    }
  }
}

void *work(void *arg) {
  Slot *s = static_cast<Slot *>(arg);
  Pool *p = s->pool;
  const std::int64_t most = p->work.most > 0 ? p->work.most : 1;
  std::int64_t want = most / 8 > 0 ? most / 8 : 1;
  std::int64_t chunk = 0, first = 0, count = 0;
  while (!p->stop.load(std::memory_order_relaxed) && take(p, want, &chunk, &first, &count)) {
    const double t0 = now_ns();
    if (!p->work.compute(p->work.ctx, s->index, chunk, first, count)) {
      p->memory.store(1);
      p->stop.store(1);
      break;
    }
    const double per = (now_ns() - t0) / static_cast<double>(count);
    double next = per > 0 ? kTargetNs / per : static_cast<double>(most);
    if (next > 2.0 * static_cast<double>(count)) next = 2.0 * static_cast<double>(count);
    if (next > static_cast<double>(most)) next = static_cast<double>(most);
    want = next < 1 ? 1 : static_cast<std::int64_t>(next);
    if (want > 64) want -= want % 64;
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
  Slot *slot = static_cast<Slot *>(
      std::calloc(static_cast<std::size_t>(work.workers > 0 ? work.workers : 1), sizeof(Slot)));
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
  const bool memory = p->memory.load() != 0;
  finish(p);
  return memory ? "memory" : nullptr;
}

namespace {

// Each probe thread takes its bytes and holds them until every one has tried.
struct Probe {
  std::size_t bytes;
  int tried, failed;
  bool release;
  pthread_mutex_t lock;
  pthread_cond_t changed;
};

void *probe(void *arg) {
  Probe *p = static_cast<Probe *>(arg);
  void *held = std::malloc(p->bytes);
  pthread_mutex_lock(&p->lock);
  ++p->tried;
  p->failed += held ? 0 : 1;
  pthread_cond_broadcast(&p->changed);
  while (!p->release) pthread_cond_wait(&p->changed, &p->lock);
  pthread_mutex_unlock(&p->lock);
  std::free(held);
  return nullptr;
}

}  // namespace

bool scratch_available(std::uint64_t bytes, int workers) {
  if (bytes > static_cast<std::uint64_t>(PTRDIFF_MAX)) return false;
  if (workers < 1) workers = 1;
  pthread_t *threads =
      static_cast<pthread_t *>(std::calloc(static_cast<std::size_t>(workers), sizeof(pthread_t)));
  if (!threads) return false;
  Probe p;
  p.bytes = static_cast<std::size_t>(bytes > 0 ? bytes : 1);
  p.tried = p.failed = 0;
  p.release = false;
  pthread_mutex_init(&p.lock, nullptr);
  pthread_cond_init(&p.changed, nullptr);
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int started = 0;
  while (started < workers && pthread_create(&threads[started], nullptr, probe, &p) == 0) ++started;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_mutex_lock(&p.lock);
  while (p.tried < started) pthread_cond_wait(&p.changed, &p.lock);
  const bool ok = started == workers && p.failed == 0;
  p.release = true;
  pthread_cond_broadcast(&p.changed);
  pthread_mutex_unlock(&p.lock);
  for (int t = 0; t < started; ++t) pthread_join(threads[t], nullptr);
  pthread_cond_destroy(&p.changed);
  pthread_mutex_destroy(&p.lock);
  std::free(threads);
  return ok;
}

}  // namespace korval_r
