// The manager over the real Local: btrfs on loop images, the bus doubles and the test agent.

#include <gtest/gtest.h>

#include "scheduling/manager.h"
#include "support/btrfs_image.h"
#include "support/fake_systemd.h"
#include "support/local_host.h"
#include "support/paths.h"

namespace qb {
namespace {

using Call = test::FakeSystemd::Call;

// One container's whole life in a single test, because each step works on what the step before
// left behind: a started machine, its agent, its limits and its quota.
TEST(ManagerOnLocal, PlaceStartDialResizeLimitStop) {
  const Context ctx = Context::background();
  // The sizes differ so that the second drive has the most headroom and the choice of drive below
  // is certain.
  test::BtrfsImage small(1024), big(1536);
  test::LocalHost host{{small.path().string(), big.path().string()}, [](Config& c) {
                         c.Container = {512, 0.5};
                         c.MaxContainer = {2048, 1};
                         c.Storage.MinMB = 100;
                         c.Storage.MaxMB = 300;
                         c.Storage.LimitMB = 1000;
                       }};
  host.systemd->setAgentsReadyAfter(0);
  auto store = OpenStore(host.dir / "state/state.json");
  ASSERT_TRUE(store) << store.error().message();
  // The move hands the Local to the manager and leaves host.local empty, so from here on the node
  // is reached through m.
  Manager m{std::make_shared<SchedulingConfig>(schedulingConfig(*host.cfg)), **store,
            std::shared_ptr<Node>(std::move(host.local))};

  auto ensured = m.Ensure(ctx, "U0E2E", KindUser);
  ASSERT_TRUE(ensured.Err) << ensured.Err.error().message();
  // A copy: the resize and the storage change below don't reach it, but its node, drive, machine
  // and secret stay good for the later calls.
  const Owner o = *ensured.Owner;
  EXPECT_EQ(o.Node, "test-node");
  EXPECT_EQ(o.Drive, big.path().string());
  EXPECT_TRUE(host.systemd->registered("u-u0e2e"));
  EXPECT_EQ(m.State(&o), State::Running);
  // The storage maximum becomes the btrfs quota, in bytes: 300 * 1048576 = 314572800.
  EXPECT_EQ(test::quotaLimit(o.Drive + "/u-u0e2e"), std::to_string(300 * 1048576));

  auto conn = m.DialAgent(ctx, o);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE((*conn)->Write(ctx, "hello"));
  auto echo = (*conn)->Read(ctx);
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(*echo, "hello");
  ASSERT_TRUE((*conn)->Close());

  auto resized = m.Resize(ctx, "U0E2E", KindUser, [](Size) -> Result<Size> {
    return Size{1024, 1};
  });
  ASSERT_TRUE(resized.Err) << resized.Err.error().message();
  EXPECT_EQ(resized.Next, (Size{1024, 1}));
  // The whole list is compared, so starting the container made no such call. 1024 MB becomes
  // 1073741824 bytes, and 1 cpu becomes 1000000 microseconds of cpu time per second.
  EXPECT_EQ(host.systemd->calls("SetUnitProperties"),
            (std::vector<Call>{{"SetUnitProperties",
                                {"spawn-u-u0e2e.service", "true", "MemoryMax=t:1073741824",
                                 "CPUQuotaPerSecUSec=t:1000000"}}}));

  // 512 and 800 stay under the limit of 1000, and the quota follows while the container runs.
  auto limited = m.SetStorage(ctx, "U0E2E", KindUser,
                              [](int64_t, int64_t) -> Result<std::pair<int64_t, int64_t>> {
                                return std::pair<int64_t, int64_t>{512, 800};
                              });
  ASSERT_TRUE(limited.Err) << limited.Err.error().message();
  ASSERT_TRUE(limited.Change->Drive);
  EXPECT_EQ(limited.Change->Drive->Path, big.path().string());
  EXPECT_EQ(test::quotaLimit(o.Drive + "/u-u0e2e"), std::to_string(800 * 1048576));
  // Zero is a real answer here: the home was found. An unknown use would be nullopt.
  EXPECT_EQ(m.StorageUsed(ctx, &o), 0);

  ASSERT_TRUE(m.Poweroff(ctx, o));
  auto node = m.node(o.Node);
  ASSERT_TRUE(node);
  // The state is read only after this wait, so the test doesn't count on the machine being down as
  // soon as Poweroff returns.
  ASSERT_TRUE((*node)->WaitStopped(ctx, o.Machine));
  EXPECT_EQ(m.State(&o), State::Stopped);
  EXPECT_TRUE(m.RunningOwners(ctx).empty());
}

}  // namespace
}  // namespace qb
