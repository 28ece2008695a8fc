// Splitting the rows into blocks, and the progress bar drawn while they are worked through.
#ifndef KORVAL_CLI_WORK_H_
#define KORVAL_CLI_WORK_H_

#include <chrono>
#include <cstdint>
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

// A progress bar on standard error, drawn only when it is a terminal and only once a second
// has passed, so quick runs and redirected runs print nothing. When the table itself goes to
// that terminal, its scrolling lines are the progress and no bar is drawn over them.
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
