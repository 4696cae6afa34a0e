#include "platform/context.h"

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

}  // namespace
}  // namespace qb
