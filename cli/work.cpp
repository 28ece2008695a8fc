/*
 * Sizes and schedules heavy row-wise work: cost and memory estimates decide how many rows go in a
 * call and how many calls fit, and the classes then carry that out. Both schedulers keep their
 * counters under one mutex and release it while the caller's function runs. Workers hands out task
 * numbers from a shared counter that the calling thread also draws from, while ScratchGate holds
 * calls back and retries those that report no memory. Progress takes no lock, so its updates must
 * come from one thread at a time.
 */
#include "work.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "table.h"

namespace korval_cli {

// With n = 10 and one grouping of 3 groups, like_cost_per_row gives 100 * (2 + 3) = 500, so a
// block is 4e6 / 500 = 8000 rows unless fewer exist. The final floor of 1 holds even for zero
// rows.
std::int64_t block_rows(double cost_per_row, std::int64_t rows, std::int64_t width) {
  constexpr double kCostPerBlock = 4e6;  // a millisecond or two of arithmetic
  const double wanted = kCostPerBlock / std::max(cost_per_row, 1.0);
  std::int64_t block = wanted >= double(rows) ? rows : std::int64_t(wanted);
  block = std::min(block, kMaxCount / std::max<std::int64_t>(width, 1));
  return std::max<std::int64_t>(block, 1);
}

double like_cost_per_row(std::int64_t n, const std::vector<std::int32_t> &ngroups) {
  double cost = 0;
  // No more than n groups can be non-empty, so a larger G counts as n, and a negative one as 0.
  for (std::int32_t G : ngroups)
    cost += double(n) * double(n) * (2.0 + double(std::min<std::int64_t>(std::max(G, 0), n)));
  return cost;
}

double product_cost_per_row(std::int64_t d, std::int64_t K) {
  return double(K) * double(d) * double(d);
}

int available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(CPU_COUNT(&set), 1);
}

// For n = 1000 and 10 rows this is 8 * 3001000 + 120 = 24008120. Use *bytes only after true: on
// overflow it is either unwritten or wrapped.
bool like_scratch_bytes(std::int64_t n, std::int64_t rows, std::uint64_t *bytes) {
  const std::uint64_t un = std::uint64_t(n), ur = std::uint64_t(rows);
  std::uint64_t sq, b, r;
  return !__builtin_mul_overflow(un, un, &sq) && !__builtin_mul_overflow(sq, 3, &sq) &&
         !__builtin_add_overflow(sq, un, &sq) && !__builtin_mul_overflow(sq, 8, &b) &&
         !__builtin_mul_overflow(ur, 12, &r) && !__builtin_add_overflow(b, r, bytes);
}

SetShape shape_of(const std::vector<double> &set, std::int64_t n) {
  SetShape s;
  s.patterns = set[5];
  std::size_t at = std::size_t(8 + n);
  for (double e = 0; e < s.patterns; ++e) {
    const double c = set[at + 2];
    s.cells += c, s.pairs += c * (c + 1) / 2, s.squares += c * c;
    // Each record's first element is its own length, so the walk depends on it to reach the next
    // pattern.
    at += std::size_t(set[at]);
  }
  return s;
}

double fit_call_bytes(std::int64_t n, std::int64_t p, const SetShape &s) {
  return 96 * s.patterns + 8 * double(p + 6) * s.cells + 16 * s.pairs + 8 * s.squares +
         16 * double(n + 1) * double(n + 1) + 104 * double(n + 1) + 336 * double(p + 1) * double(p + 1) +
         4096;
}

int scratch_blocks_available(std::uint64_t bytes, int wanted) {
  if (bytes > std::uint64_t(PTRDIFF_MAX)) return 0;
  const long page = sysconf(_SC_PAGESIZE);
  std::vector<char *> got;
  // All blocks are held until the count is taken; freeing each in turn would let one piece of
  // memory count repeatedly.
  for (int t = 0; t < wanted; ++t) {
    char *p = static_cast<char *>(std::malloc(std::size_t(bytes)));
    if (!p) break;
    got.push_back(p);
  }
  // Touching a page of each is no proof under overcommit, but it is what the library's own
  // allocation would face: malloc succeeding or not.
  for (char *p : got) {
    for (std::uint64_t at = 0; at < bytes && at < std::uint64_t(page) * 4; at += std::uint64_t(page))
      p[at] = 0;
  }
  const int count = int(got.size());
  for (char *p : got) std::free(p);
  return count;
}

bool ScratchGate::run(const std::function<bool()> &call) {
  for (;;) {
    bool alone;  // no other call can start while this one runs
    {
      std::unique_lock<std::mutex> lock(mutex_);
      freed_.wait(lock, [&] { return running_ < limit_; });
      ++running_;
      // The limit never rises, so a call admitted at limit 1 stays alone until it ends.
      alone = limit_ == 1;
    }
    const bool ok = call();
    std::lock_guard<std::mutex> lock(mutex_);
    // running_ still includes this call. With 4 running at limit 4, a failure leaves both at 3, so
    // the retry waits for another call to finish.
    if (!ok && !alone) limit_ = std::max(1, std::min(limit_, running_ - 1));
    --running_;
    freed_.notify_all();
    if (ok || alone) return ok;
  }
}

int ScratchGate::limit() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return limit_;
}

Workers::Workers(int threads) {
  // A thread that cannot be started (its stack beyond an address-space limit, the process's
  // thread limit) leaves the work to those that could: the bits do not depend on their number.
  for (int t = 1; t < threads; ++t) {
    try {
      // Threads start in the body because loop() uses members declared after threads_, which must
      // already be constructed.
      threads_.emplace_back([this] { loop(); });
    } catch (const std::system_error &) {
      break;
    }
  }
}

Workers::~Workers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  start_.notify_all();
  for (std::thread &t : threads_) t.join();
}

void Workers::loop() {
  std::uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    start_.wait(lock, [&] { return stop_ || generation_ != seen; });
    if (stop_) return;
    seen = generation_;
    while (next_ < count_) {
      const int task = next_++;
      // Claiming a task and raising running_ under one lock keeps run() from seeing every task
      // taken and none running while this one is about to start.
      ++running_;
      lock.unlock();
      std::exception_ptr failed;
      try {
        (*task_)(task);
      } catch (...) {
        failed = std::current_exception();
      }
      lock.lock();
      if (failed && !failed_) failed_ = failed;
      --running_;
    }
    if (running_ == 0) done_.notify_all();
  }
}

void Workers::run(int count, const std::function<void(int)> &task) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Only the address is kept, which is enough because run() waits for every claimed task. Runs
  // must not overlap or nest, since they share these counters.
  task_ = &task;
  count_ = count;
  next_ = 0;
  ++generation_;
  start_.notify_all();
  while (next_ < count_) {
    const int t = next_++;
    ++running_;
    lock.unlock();
    std::exception_ptr failed;
    try {
      task(t);
    } catch (...) {
      failed = std::current_exception();
    }
    lock.lock();
    if (failed && !failed_) failed_ = failed;
    --running_;
  }
  done_.wait(lock, [&] { return running_ == 0 && next_ >= count_; });
  task_ = nullptr;
  if (failed_) {
    std::exception_ptr failed = failed_;
    // Cleared so that the next run does not rethrow this exception.
    failed_ = nullptr;
    std::rethrow_exception(failed);
  }
}

Progress::Progress(std::int64_t total, bool table_on_stdout)
    : total_(total),
      terminal_(isatty(STDERR_FILENO) == 1 && !(table_on_stdout && isatty(STDOUT_FILENO) == 1)),
      start_(Clock::now()),
      last_(start_) {}

Progress::~Progress() {
  if (drawn_) std::fprintf(stderr, "\r%*s\r", 79, "");
}

void Progress::update(std::int64_t done) {
  if (!terminal_) return;
  const Clock::time_point now = Clock::now();
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  if (elapsed < 1.0 || (drawn_ && now - last_ < std::chrono::milliseconds(100))) return;
  last_ = now;
  drawn_ = true;
  if (total_ <= 0) {
    std::fprintf(stderr, "\rkorval: %lld rows  %.0fs ", static_cast<long long>(done), elapsed);
    std::fflush(stderr);
    return;
  }
  constexpr int kWidth = 30;
  const double share = double(done) / double(total_);
  const int filled = int(share * kWidth);
  char bar[kWidth + 1];
  for (int c = 0; c < kWidth; ++c) bar[c] = c < filled ? '#' : '.';
  bar[kWidth] = '\0';
  // With 250 of 1000 rows done in 10 s, this gives 10 * 750 / 250 = 30 s left.
  const double left = done > 0 ? elapsed * double(total_ - done) / double(done) : 0.0;
  std::fprintf(stderr, "\rkorval [%s] %3d%%  %lld/%lld rows  %.0fs left ", bar, int(share * 100),
               static_cast<long long>(done), static_cast<long long>(total_), left);
  std::fflush(stderr);
}

}  // namespace korval_cli
