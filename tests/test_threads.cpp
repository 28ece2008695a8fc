// Concurrent calls on shared inputs and separate outputs give the bits of one call.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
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

// Every routine, on every target the CPU runs, at the same time: each thread walks the list of
// calls from its own starting point, so that different routines overlap, all of them reading
// the same inputs and each writing its own table. A start line holds the threads until all
// exist, so the calls really do run at once (and ThreadSanitizer sees them together).
TEST(Concurrency, AllRoutinesAtOnceGiveTheBitsOfOneCall) {
  Values v(testing_util::seed(22), 0.03);
  const auto la = testing_util::random_like(v, 23, 13, 4);
  const auto pa = testing_util::random_product(v, 37, 11, 3);

  struct Call {
    std::string name;
    std::size_t cells;
    std::function<void(double *)> run;
  };
  std::vector<Call> calls;
  calls.push_back({"like", la.cells(), [&](double *out) { la.run(like, out); }});
  calls.push_back({"product", pa.cells(), [&](double *out) { pa.run(product, out); }});
  calls.push_back({"loglike", la.cells(), [&](double *out) { la.run(loglike, out); }});
  for (int t = 0; t < korval::kTargetCount; ++t) {
    const auto target = static_cast<korval::Target>(t);
    if (!korval::target_supported(target)) continue;
    const std::string on = std::string(" on ") + korval::target_name(target);
    calls.push_back(
        {"like" + on, la.cells(), [&, target](double *out) { la.run_on(target, out); }});
    calls.push_back(
        {"product" + on, pa.cells(), [&, target](double *out) { pa.run_on(target, out); }});
    calls.push_back({"loglike" + on, la.cells(), [&, target](double *out) {
                       korval::loglike_on(target, la.data.data(), la.dims, la.rowvar.data(), &la.A,
                                          &la.B, la.labels.data(), &la.M, la.ngroups.data(), out);
                     }});
  }
  std::vector<std::vector<double>> once(calls.size());
  for (std::size_t c = 0; c < calls.size(); ++c) {
    once[c].resize(calls[c].cells);
    calls[c].run(once[c].data());
  }

  constexpr int kThreads = 12, kRounds = 3;
  std::atomic<int> waiting{kThreads};
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t) {
    pool.emplace_back([&, t] {
      std::vector<std::vector<double>> out(calls.size());
      for (std::size_t c = 0; c < calls.size(); ++c) out[c].resize(calls[c].cells);
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r)
        for (std::size_t step = 0; step < calls.size(); ++step) {
          const std::size_t c = (std::size_t(t) + step) % calls.size();
          calls[c].run(out[c].data());
          if (!same_table(out[c].data(), once[c].data(), calls[c].cells) && failures[t].empty())
            failures[t] = calls[c].name + " in round " + std::to_string(r);
        }
    });
  }
  for (auto &th : pool) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
