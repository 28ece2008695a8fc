// The work of a command: the scratch a call of `like` needs, the rows split into blocks over
// threads, and the progress bar drawn meanwhile.
#ifndef KORVAL_CLI_WORK_H_
#define KORVAL_CLI_WORK_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korval_cli {

// Rows per call of a routine, for `rows` rows whose work is about `cost_per_row` operations
// each and whose calls take tables `width` columns wide (the wider of the input and output).
// Rows are independent, so the block size changes no result; blocks of a few milliseconds
// keep the progress bar live, and every block's tables stay below 2^31 elements.
std::int64_t block_rows(double cost_per_row, std::int64_t rows, std::int64_t width);

// The rough work of one row: for `like`, per grouping the n^2 start step and quadratic form
// and about n^2 per non-empty group; for `product`, K*d^2.
double like_cost_per_row(std::int64_t n, const std::vector<std::int32_t> &ngroups);
double product_cost_per_row(std::int64_t d, std::int64_t K);

// The cores this process may run on (sched_getaffinity), at least 1.
int available_cores();

// The scratch one call of `like` takes from the heap: 8*(3n^2 + n) bytes for the precision
// matrix and its update, plus 12 bytes per row. False when the size passes 2^64.
bool like_scratch_bytes(std::int64_t n, std::int64_t rows, std::uint64_t *bytes);

// The shape of a set of fit's statistics (fit_stats) of n columns: its patterns of observed
// cells and, over them, the sums of c, c(c + 1)/2 and c^2 (c a pattern's observed cells).
struct SetShape {
  double patterns = 0, cells = 0, pairs = 0, squares = 0;
};
SetShape shape_of(const std::vector<double> &set, std::int64_t n);

// The scratch one call of fit_stats_fit takes from the heap on a set of that shape with p
// fixed effects, whatever the number of groupings, a little above the library's own sum: per
// pattern its record (64 bytes), per observed cell 8*(p + 6) bytes, the c(c + 1)/2 products in
// double-double and the c^2 products of a grouping's parts; per column of the set about 104
// bytes and the (n + 1)^2 products of a row in double-double; 336*(p + 1)^2 for the design's
// products and an evaluation with its first and second derivatives; 4096 for the alignment of
// the pieces.
double fit_call_bytes(std::int64_t n, std::int64_t p, const SetShape &s);

// How many of `wanted` blocks of `bytes` bytes can be had at once (each allocated, touched
// and freed again): the number of calls of `like` that may run side by side.
int scratch_blocks_available(std::uint64_t bytes, int wanted);

// How many calls that each take a large scratch run at once. It starts at what memory
// allowed when the run began, and is lowered when a call finds its scratch cannot be had, so
// that the run goes on with as many calls side by side as the memory left allows.
class ScratchGate {
 public:
  explicit ScratchGate(int limit) : limit_(limit < 1 ? 1 : limit) {}
  ScratchGate(const ScratchGate &) = delete;
  ScratchGate &operator=(const ScratchGate &) = delete;

  // Runs call() (which returns false when its scratch could not be had) until it has its
  // scratch. A call that fails beside others waits until fewer run and tries again; false
  // when it fails running alone.
  bool run(const std::function<bool()> &call);
  int limit() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  int limit_, running_ = 0;
};

// Runs tasks on a fixed set of threads.
class Workers {
 public:
  // Up to `threads` threads, the calling one included: fewer when no more can be started.
  explicit Workers(int threads);
  ~Workers();
  Workers(const Workers &) = delete;
  Workers &operator=(const Workers &) = delete;

  int size() const { return int(threads_.size()) + 1; }
  // Runs task(0), ..., task(count - 1), at most size() at once (one on the calling thread),
  // and returns when all are done, throwing the first exception a task threw.
  void run(int count, const std::function<void(int)> &task);

 private:
  void loop();
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable start_, done_;
  const std::function<void(int)> *task_ = nullptr;
  std::exception_ptr failed_;  // the first exception a task threw
  int count_ = 0, next_ = 0, running_ = 0;
  std::uint64_t generation_ = 0;
  bool stop_ = false;
};

// A progress bar on standard error, drawn only when it is a terminal and only once a second
// has passed, so quick runs and redirected runs print nothing. When the table itself goes to
// that terminal, its scrolling lines are the progress and no bar is drawn over them. The total
// is unknown (0) when the rows are read as they come.
class Progress {
 public:
  Progress(std::int64_t total, bool table_on_stdout);
  ~Progress();
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  void update(std::int64_t done);

 private:
  using Clock = std::chrono::steady_clock;
  std::int64_t total_;
  bool terminal_;
  bool drawn_ = false;
  Clock::time_point start_, last_;
};

}  // namespace korval_cli

#endif  // KORVAL_CLI_WORK_H_
