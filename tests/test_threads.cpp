// Concurrent calls on shared inputs and separate outputs give the bits of one call.
#include <gtest/gtest.h>

#include <thread>

#include "inputs.h"
#include "korval.h"

namespace {

using testing_util::same_table;
using testing_util::Values;

TEST(Concurrency, ThreadsGiveTheBitsOfOneCall) {
  Values v(testing_util::seed(21), 0.02);
  const auto la = testing_util::random_like(v, 40, 12, 6);
  const auto pa = testing_util::random_product(v, 300, 9, 4);
  std::vector<double> like_once(la.cells()), product_once(pa.cells());
  la.run(like, like_once.data());
  pa.run(product, product_once.data());

  constexpr int kThreads = 8, kRounds = 5;
  std::vector<std::vector<double>> like_out(kThreads, std::vector<double>(la.cells()));
  std::vector<std::vector<double>> product_out(kThreads, std::vector<double>(pa.cells()));
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t) {
    pool.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        la.run(like, like_out[t].data());
        pa.run(product, product_out[t].data());
        if (!same_table(like_out[t].data(), like_once.data(), la.cells()) ||
            !same_table(product_out[t].data(), product_once.data(), pa.cells()))
          ++mismatches[t];
      }
    });
  }
  for (auto &th : pool) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
