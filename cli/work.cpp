#include "work.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "table.h"

namespace korval_cli {

std::int64_t block_rows(double cost_per_row, std::int64_t rows, std::int64_t width) {
  constexpr double kCostPerBlock = 4e6;  // a millisecond or two of arithmetic
  const double wanted = kCostPerBlock / std::max(cost_per_row, 1.0);
  std::int64_t block = wanted >= double(rows) ? rows : std::int64_t(wanted);
  block = std::min(block, kMaxCount / std::max<std::int64_t>(width, 1));
  return std::max<std::int64_t>(block, 1);
}

double like_cost_per_row(std::int64_t n, const std::vector<std::int32_t> &ngroups) {
  double cost = 0;
  for (std::int32_t G : ngroups)
    cost += double(n) * double(n) * (2.0 + double(std::min<std::int64_t>(std::max(G, 0), n)));
  return cost;
}

double product_cost_per_row(std::int64_t d, std::int64_t K) {
  return double(K) * double(d) * double(d);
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
  if (!terminal_ || total_ <= 0) return;
  const Clock::time_point now = Clock::now();
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  if (elapsed < 1.0 || (drawn_ && now - last_ < std::chrono::milliseconds(100))) return;
  last_ = now;
  drawn_ = true;
  constexpr int kWidth = 30;
  const double share = double(done) / double(total_);
  const int filled = int(share * kWidth);
  char bar[kWidth + 1];
  for (int c = 0; c < kWidth; ++c) bar[c] = c < filled ? '#' : '.';
  bar[kWidth] = '\0';
  const double left = done > 0 ? elapsed * double(total_ - done) / double(done) : 0.0;
  std::fprintf(stderr, "\rkorval [%s] %3d%%  %lld/%lld rows  %.0fs left ", bar, int(share * 100),
               static_cast<long long>(done), static_cast<long long>(total_), left);
  std::fflush(stderr);
}

}  // namespace korval_cli
