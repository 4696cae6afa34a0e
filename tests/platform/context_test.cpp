#include "platform/context.h"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace qb {
namespace {

TEST(Context, CancelReachesChildrenNotParents) {
  auto root = Context::background();
  auto child = root.withCancel();
  auto grandchild = child.withTimeout(1h);
  child.cancel();
  EXPECT_FALSE(root.done());
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(is(grandchild.err(), ErrCanceled));
  // A child of an ended context is born ended.
  EXPECT_TRUE(child.withCancel().done());
}

TEST(Context, DeadlineEndsWaits) {
  auto ctx = Context::background().withTimeout(20ms);
  Slot<int> slot;
  auto r = slot.take(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded));
  // The earlier deadline of a parent holds for a child asking for a later one.
  auto parent = Context::background().withTimeout(10ms);
  auto child = parent.withTimeout(1h);
  EXPECT_EQ(child.deadline(), parent.deadline());
}

TEST(Context, SlotDeliversWhicheverComesFirst) {
  auto ctx = Context::background().withCancel();
  Slot<std::string> slot;
  std::jthread t([&] { slot.put("value"); });
  auto r = slot.take(ctx);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "value");
  EXPECT_FALSE(slot.put("a") && slot.put("b"));

  Slot<int> empty;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(10ms);
    ctx.cancel();
  });
  auto r2 = empty.take(ctx);
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(is(r2.error(), ErrCanceled));
}

TEST(Context, SleepEndsEarlyOnCancel) {
  auto ctx = Context::background().withCancel();
  EXPECT_TRUE(ctx.sleep(1ms).has_value());
  std::jthread canceller([&] { ctx.cancel(); });
  canceller.join();
  EXPECT_FALSE(ctx.sleep(1h).has_value());
}

TEST(Context, RegistrationRunsOnceAndNotAfterDrop) {
  auto ctx = Context::background().withCancel();
  int ran = 0, dropped = 0;
  auto reg = ctx.onDone([&] { ++ran; });
  {
    auto gone = ctx.onDone([&] { ++dropped; });
  }
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(dropped, 0);
  auto late = ctx.onDone([&] { ++ran; });
  EXPECT_EQ(ran, 2);
}

// Waits (a few seconds at most) until flag is set.
void awaitFlag(const std::atomic<bool>& flag) {
  for (int i = 0; i < 5000 && !flag; ++i) std::this_thread::sleep_for(1ms);
}

TEST(Context, DroppedRegistrationNeverRunsLater) {
  // Dropped by an earlier callback on the cancelling thread.
  {
    auto ctx = Context::background().withCancel();
    bool ran = false;
    Context::Registration second;
    auto first = ctx.onDone([&] { second = Context::Registration(); });
    second = ctx.onDone([&] { ran = true; });
    ctx.cancel();
    EXPECT_FALSE(ran);
  }
  // Dropped on another thread while an earlier callback holds the cancelling thread.
  {
    auto ctx = Context::background().withCancel();
    std::atomic<bool> firstStarted{false}, ran{false};
    auto first = ctx.onDone([&] {
      firstStarted = true;
      std::this_thread::sleep_for(100ms);
    });
    std::optional<Context::Registration> second = ctx.onDone([&] { ran = true; });
    std::jthread canceller([&] { ctx.cancel(); });
    awaitFlag(firstStarted);
    second.reset();
    canceller.join();
    EXPECT_FALSE(ran);
  }
}

TEST(Context, DropWaitsForItsCallbackRunningElsewhere) {
  auto ctx = Context::background().withCancel();
  std::atomic<bool> started{false}, finished{false};
  std::optional<Context::Registration> reg = ctx.onDone([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::jthread canceller([&] { ctx.cancel(); });
  awaitFlag(started);
  ASSERT_TRUE(started);
  reg.reset();
  EXPECT_TRUE(finished);
}

TEST(Context, DropInsideItsOwnCallbackReturns) {
  auto ctx = Context::background().withCancel();
  std::optional<Context::Registration> self;
  bool ran = false;
  self = ctx.onDone([&] {
    self.reset();
    ran = true;
  });
  ctx.cancel();
  EXPECT_TRUE(ran);
}

TEST(Context, ReplyRacingCancelNeverTouchesAFreedSlot) {
  // The caller frees its slot as soon as take returns; the cancelling thread must be done with
  // the slot's mutex by then (a heap-use-after-free under the sanitizers otherwise).
  for (int i = 0; i < 300; ++i) {
    auto ctx = Context::background().withCancel();
    auto slot = std::make_unique<Slot<int>>();
    std::jthread canceller([&] { ctx.cancel(); });
    std::jthread replier([&] { slot->put(i); });
    (void)slot->take(ctx);
    replier.join();
    slot.reset();
    canceller.join();
  }
}

}  // namespace
}  // namespace qb
