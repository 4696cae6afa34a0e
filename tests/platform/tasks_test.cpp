#include "platform/tasks.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace qb {
namespace {

TEST(TaskGroup, DestructionWaitsForEveryTask) {
  std::atomic<int> done{0};
  {
    TaskGroup g;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(g.spawn([&] {
        std::this_thread::sleep_for(30ms);
        ++done;
      }));
    }
  }
  EXPECT_EQ(done, 3);
}

TEST(TaskGroup, FinishedThreadsAreReapedByTheNextSpawn) {
  TaskGroup g;
  for (int i = 0; i < 50; ++i) {
    std::atomic<bool> ran{false};
    ASSERT_TRUE(g.spawn([&] { ran = true; }));
    g.wait();
    EXPECT_TRUE(ran);
  }
  EXPECT_EQ(g.threads(), 0u);
  // Without wait: each spawn joins the threads that ended before it.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(g.spawn([] {}));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LE(g.threads(), 3u);
}

TEST(TaskGroup, OwnerDroppedByItsOwnTask) {
  // The last reference to the owner goes inside a task: the group's destructor runs on that
  // task's thread and must neither wait for it nor end the process.
  struct Owner {
    TaskGroup tasks;
  };
  auto owner = std::make_shared<Owner>();
  std::atomic<bool> dropped{false};
  std::atomic<bool> go{false};
  ASSERT_TRUE(owner->tasks.spawn([&] {
    while (!go) std::this_thread::sleep_for(1ms);
  }));
  auto* raw = owner.get();
  ASSERT_TRUE(raw->tasks.spawn([&, self = std::move(owner)]() mutable {
    while (!go) std::this_thread::sleep_for(1ms);
    self.reset();
    dropped = true;
  }));
  go = true;
  for (int i = 0; i < 5000 && !dropped; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(dropped);
}

}  // namespace
}  // namespace qb
