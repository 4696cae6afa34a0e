// The per-thread lock table: exclusive per key, and empty again once nobody holds or waits.
#include "chat/locks.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace qb {
namespace {

TEST(ThreadLocks, ExclusivePerKeyAndPrunedWhenFree) {
  ThreadLocks locks;
  {
    auto a = locks.Lock("C1/1.1");
    auto b = locks.Lock("C1/2.2");
    EXPECT_EQ(locks.size(), 2u);
  }
  EXPECT_EQ(locks.size(), 0u);

  // Many threads over a few keys: never two inside one key at once, nothing left after.
  std::atomic<int> inside[3] = {0, 0, 0};
  std::atomic<bool> overlap{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        int k = (t + i) % 3;
        auto held = locks.Lock("key" + std::to_string(k));
        if (++inside[k] > 1) overlap = true;
        std::this_thread::yield();
        --inside[k];
      }
    });
  }
  // A waiter keeps the entry: the holder's release does not remove it under the waiter.
  auto held = locks.Lock("held");
  std::jthread waiter([&] { auto w = locks.Lock("held"); });
  std::this_thread::sleep_for(50ms);
  threads.clear();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(locks.size(), 1u);
  { auto gone = std::move(held); }
  waiter.join();
  EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
}  // namespace qb
