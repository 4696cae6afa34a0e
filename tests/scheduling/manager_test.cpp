/*
 * Runs the Manager against fake nodes, whose homes, free space, running machines and failures each
 * test sets itself, and a store kept in a temporary directory. Most tests bring records and nodes
 * into a starting state, make one call such as Ensure, Resize or SetStorage, and then compare the
 * returned result, the stored record and what the fake node recorded. Checking all three shows
 * that a refused request left nothing changed. In the manager's results Err holds a value on
 * success and an error on failure, so a true Err means that the call worked.
 */
#include "scheduling/manager.h"

#include <atomic>
#include <latch>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/random.h"
#include "support/common.h"
#include "support/fake_node.h"
#include "support/log_capture.h"
#include "support/paths.h"

namespace qb {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The cases below are computed from these numbers: a new container gets 2048 MB, 1 cpu and 5120 to
// 10240 MB of storage, and requests are refused above 8192 MB, 4 cpus or 51200 MB of storage. A
// change here changes their expected values.
std::shared_ptr<SchedulingConfig> testConfig() {
  auto cfg = std::make_shared<SchedulingConfig>();
  cfg->Container = {2048, 1};
  cfg->MaxContainer = {8192, 4};
  cfg->Storage.MinMB = 5120;
  cfg->Storage.MaxMB = 10240;
  cfg->Storage.LimitMB = 51200;
  cfg->AgentEnv = {{"MODEL", "small"}};
  return cfg;
}

using test::openStore;

// GoogleTest builds a new fixture for each TEST_F, so records, homes and recorded calls don't
// carry over from one test to the next.
class ManagerTest : public ::testing::Test {
 protected:
  // A record placed on node/drive, saved.
  Owner placed(const std::string& id, const std::string& node, const std::string& drive) {
    // Creates the record with the configured defaults. The placement is then written straight to
    // the store without asking any node, so tests can point an owner at an offline node, an
    // unknown one or a drive that does not exist.
    auto o = m.Owner(id, KindUser);
    EXPECT_TRUE(o);
    EXPECT_TRUE(store->SetPlacement(id, node, drive));
    // Read again, because o was taken before the placement was saved.
    return *store->Owner(id);
  }

  // Order matters: members are destroyed from the bottom up, so the manager goes before the node
  // and store it works with, and the store before its directory.
  test::TempDir dir;
  std::shared_ptr<SchedulingConfig> cfg = testConfig();
  std::unique_ptr<Store> store = openStore(dir / "state.json");
  // /d2 has twice the space of /d1, so a new owner lands there unless a test gives a reason
  // against it.
  std::shared_ptr<test::FakeNode> local = std::make_shared<test::FakeNode>(
      "local", Size{16384, 8},
      std::vector<DriveInfo>{test::emptyDrive("/d1", 100000), test::emptyDrive("/d2", 200000)});
  Manager m{cfg, *store, local};
  Context ctx = Context::background();
};

TEST(KeyedMutex, OneLockPerKey) {
  keyedMutex km;
  auto a = km.Lock("a");
  // Another key is free while "a" is held.
  auto b = km.Lock("b");
  std::atomic<bool> got{false};
  std::thread t([&] {
    auto again = km.Lock("a");
    got = true;
  });
  EXPECT_FALSE(got);
  // Lets the waiting thread's Lock return. The join below ends only once that thread has held the
  // lock and released it, so got must be true by then.
  a.unlock();
  t.join();
  EXPECT_TRUE(got);
}

TEST(RandomHex, LowerCaseHexOfNBytes) {
  std::string a = randomHex(32), b = randomHex(32);
  // Two digits for each byte: 32 bytes give 64 characters.
  EXPECT_THAT(a, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_NE(a, b);
  EXPECT_EQ(randomHex(0), "");
}

TEST(State, Texts) {
  EXPECT_EQ(String(State::Running), "running");
  EXPECT_EQ(String(State::Stopped), "stopped");
  EXPECT_EQ(String(State::NotCreated), "not created");
  EXPECT_EQ(String(State::OnOfflineNode), "on an offline node");
}

TEST(Errors, FixedTexts) {
  // The exact wording is fixed here, so changing a message means changing this test too.
  EXPECT_EQ(errNotCommand.message(), "not a command");
  EXPECT_EQ(ErrMaxedOut.message(), "no node has room for this container");
  EXPECT_EQ(ErrTooBig.message(), "bigger than max_container allows");
  EXPECT_EQ(ErrTooSmall.message(), "smaller than the minimum size");
  EXPECT_EQ(ErrMigrating.message(), "this container is being moved");
  EXPECT_EQ(ErrNoContainer.message(), "there's no container here yet");
  EXPECT_EQ(ErrSameNode.message(), "the container is already on that node");
  EXPECT_EQ(ErrStorageFull.message(), "not enough storage left on the drives");
  EXPECT_EQ(ErrStorageTooBig.message(), "above the storage limit");
  EXPECT_EQ(ErrMinOverMax.message(), "the guaranteed amount can't be more than the max");
  EXPECT_EQ(ErrBelowUsage.message(), "below what's already in use");
  EXPECT_EQ(ErrStorageTooSmall.message(), "too small");
  EXPECT_FALSE(is(ErrStorageFull, ErrMaxedOut));
  // The match survives wrapping, so code can add context to an error and its callers can still
  // tell which one it is.
  EXPECT_TRUE(is(wrap(ErrMigrating, "moving"), ErrMigrating));
}

TEST_F(ManagerTest, NewOwnerGetsDefaultsAndIsSavedBeforeAnyStart) {
  auto o = m.Owner("U0ABC", KindUser);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->ID, "U0ABC");
  EXPECT_EQ(o->Kind, "user");
  EXPECT_EQ(o->Machine, "u-u0abc");
  EXPECT_THAT(o->Secret, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(o->Size, (Size{2048, 1}));
  EXPECT_EQ(o->StorageMinMB, 5120);
  EXPECT_EQ(o->StorageMaxMB, 10240);
  // An empty node means not placed yet; Ensure makes that choice later.
  EXPECT_EQ(o->Node, "");
  EXPECT_EQ(o->IdleTimeout, Duration{0});
  EXPECT_EQ(store->Owner("U0ABC"), *o);
  EXPECT_THAT(local->calls(), IsEmpty());
  // Read back, not made again.
  EXPECT_EQ(m.Owner("U0ABC", KindUser), *o);
  // The prefix comes from the kind, u- or c-, and the ID follows in lower case.
  EXPECT_EQ(m.Owner("C0XYZ", KindChannel)->Machine, "c-c0xyz");
}

TEST_F(ManagerTest, EnsurePlacesOnTheDriveWithMostHeadroomAndStarts) {
  auto r = m.Ensure(ctx, "U0ABC", KindUser);
  ASSERT_TRUE(r.Err) << r.Err.error().message();
  ASSERT_TRUE(r.Owner);
  EXPECT_EQ(r.Owner->Node, "local");
  EXPECT_EQ(r.Owner->Drive, "/d2");
  EXPECT_EQ(store->Owner("U0ABC")->Node, "local");
  EXPECT_EQ(store->Owner("U0ABC")->Drive, "/d2");
  // The node was also asked for its report, but actions() leaves such reads out, so this list
  // shows what was done to containers.
  EXPECT_THAT(local->actions(), ElementsAre("Start u-u0abc /d2 2048 1"));
  EXPECT_EQ(m.State(&*r.Owner), State::Running);

  // The spec joins the owner's record with the configured agent environment.
  StartSpec s = m.spec(*r.Owner);
  EXPECT_EQ(s.Description, "quaybox container for user U0ABC");
  EXPECT_EQ(s.Machine, "u-u0abc");
  EXPECT_EQ(s.Secret, r.Owner->Secret);
  EXPECT_EQ(s.Drive, "/d2");
  EXPECT_EQ(s.StorageMaxMB, 10240);
  EXPECT_EQ(s.Env, cfg->AgentEnv);

  // Running already: nothing is viewed or started.
  size_t before = local->calls().size();
  auto again = m.Ensure(ctx, "U0ABC", KindUser);
  EXPECT_TRUE(again.Err);
  EXPECT_EQ(again.Owner, r.Owner);
  EXPECT_EQ(local->calls().size(), before);
}

TEST_F(ManagerTest, EnsureOfARunningContainerDoesNotWaitForAStart) {
  Owner running = placed("URUN", "local", "/d1");
  local->setRunning(running.Machine, true);
  // inStart makes sure the other start is under way before the second Ensure begins, and release
  // keeps it there until that Ensure has returned. If Ensure of a running container waited for the
  // start, the test would hang instead of passing by luck.
  std::latch inStart(1), release(1);
  local->onStart([&](const StartSpec&) {
    inStart.count_down();
    release.wait();
  });
  std::thread starter([&] { EXPECT_TRUE(m.Ensure(ctx, "UNEW", KindUser).Err); });
  inStart.wait();
  // The other start holds startMu; this returns anyway.
  auto r = m.Ensure(ctx, "URUN", KindUser);
  // Must come before the join, since the starter thread is waiting for it.
  release.count_down();
  starter.join();
  EXPECT_TRUE(r.Err);
}

TEST_F(ManagerTest, ConcurrentEnsuresCountTheFirstContainer) {
  // Room for one default container only.
  auto small = std::make_shared<test::FakeNode>(
      "local", Size{3072, 8}, std::vector<DriveInfo>{test::emptyDrive("/d1", 100000)});
  Manager sm{cfg, *store, small};
  // The delay holds the first start open while the second Ensure arrives, so a manager that didn't
  // take starts one at a time would count both against an empty node.
  small->onStart(
      [](const StartSpec&) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
  EnsureResult a, b;
  std::thread ta([&] { a = sm.Ensure(ctx, "UA", KindUser); });
  std::thread tb([&] { b = sm.Ensure(ctx, "UB", KindUser); });
  ta.join();
  tb.join();
  // Exactly one may succeed: one default container takes 2048 of 3072 MB, and two would need 4096.
  // Which thread wins is not fixed, so the loser is picked from the results.
  ASSERT_NE(a.Err.has_value(), b.Err.has_value());
  const EnsureResult& lost = a.Err ? b : a;
  EXPECT_TRUE(is(lost.Err.error(), ErrMaxedOut)) << lost.Err.error().message();
  ASSERT_TRUE(lost.Owner);
  // The loser keeps its saved record but gets no placement, so a later Ensure chooses afresh.
  EXPECT_EQ(lost.Owner->Node, "");
  EXPECT_EQ(small->actions().size(), 1u);
}

TEST_F(ManagerTest, StoppedContainerOnAFullNodeIsNotStarted) {
  Owner o = placed("U1", "local", "/d1");
  local->setRunning("u-other1", true);  // no owner: counts as a default container
  // 14337 MB, plus 2048 for the container without an owner, is 16385: one more than the node has.
  // Writing to the store directly passes by the manager's limit of 8192.
  store->SetSize("U1", {16384 - 2048 + 1, 1});
  auto r = m.Ensure(ctx, "U1", KindUser);
  ASSERT_FALSE(r.Err);
  // A placed owner is not sent elsewhere, so the error names its node instead of being
  // ErrMaxedOut.
  auto full = as<NodeFullError>(r.Err.error());
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->Node, "local");
  EXPECT_EQ(r.Err.error().message(), "node local is full");
  EXPECT_EQ(r.Owner->Machine, o.Machine);
  EXPECT_THAT(local->actions(), IsEmpty());
}

TEST_F(ManagerTest, MigratingOwnerIsRefused) {
  // The owner counts as migrating for as long as this mark is held, and a second mark for the same
  // ID is refused.
  auto mark = m.markMigrating("U1");
  ASSERT_TRUE(mark);
  EXPECT_FALSE(m.markMigrating("U1"));
  EXPECT_TRUE(m.isMigrating("U1"));

  auto r = m.Ensure(ctx, "U1", KindUser);
  EXPECT_TRUE(is(r.Err.error(), ErrMigrating));
  // The refusal comes before a record is made, so neither the result nor the store has an owner
  // for U1.
  EXPECT_FALSE(r.Owner);
  EXPECT_TRUE(is(m.Recreate("U1").error(), ErrMigrating));
  auto rs = m.Resize(ctx, "U1", KindUser, [](Size s) -> Result<Size> { return s; });
  EXPECT_TRUE(is(rs.Err.error(), ErrMigrating));
  auto st = m.SetStorage(ctx, "U1", KindUser,
                         [](int64_t a, int64_t b) -> Result<std::pair<int64_t, int64_t>> {
                           return std::pair{a, b};
                         });
  EXPECT_TRUE(is(st.Err.error(), ErrMigrating));
  EXPECT_FALSE(store->Owner("U1"));

  // Dropping the mark ends the refusal, and the same Ensure now goes through.
  mark.reset();
  EXPECT_FALSE(m.isMigrating("U1"));
  EXPECT_TRUE(m.Ensure(ctx, "U1", KindUser).Err);
}

TEST_F(ManagerTest, RemotesOnlineAndOffline) {
  auto up = std::make_shared<test::FakeNode>("b-up", Size{8192, 4},
                                             std::vector<DriveInfo>{test::emptyDrive("/r", 1)});
  auto down = std::make_shared<test::FakeNode>("a-down", Size{8192, 4}, std::vector<DriveInfo>{});
  auto failing =
      std::make_shared<test::FakeNode>("c-failing", Size{8192, 4}, std::vector<DriveInfo>{});
  down->setOnline(false);
  failing->failInfo(errorf("link broke"));
  m.addRemote(up);
  m.addRemote(down);
  m.addRemote(failing);

  EXPECT_THAT(m.OfflineNodes(), ElementsAre("a-down"));
  auto online = m.onlineNodes();
  // The local node comes first, then the connected slaves. A slave whose report fails still counts
  // as online; only a-down is missing.
  ASSERT_EQ(online.size(), 3u);
  EXPECT_EQ(online[0], local);
  EXPECT_EQ(*m.node("b-up"), up);
  // A name that was never added gives the same error as a slave that is disconnected.
  for (const std::string name : {"a-down", "nowhere"}) {
    auto n = m.node(name);
    ASSERT_FALSE(n);
    ASSERT_NE(as<NodeOfflineError>(n.error()), nullptr);
    EXPECT_EQ(as<NodeOfflineError>(n.error())->Node, name);
  }

  // The failing slave has no view; the views come sorted by name.
  auto views = m.Views(ctx);
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 2u);
  EXPECT_EQ((*views)[0].Name, "b-up");
  EXPECT_EQ((*views)[1].Name, "local");
  SizeTotals t = m.Totals(ctx);
  // The sum covers only nodes with a view: 8192 + 16384 MB and 4 + 8 cpus.
  EXPECT_EQ(t.Usable, (Size{8192 + 16384, 12}));
  EXPECT_EQ(t.Used, (Size{}));

  // An owner placed on the disconnected slave.
  Owner o = placed("U1", "a-down", "/r");
  EXPECT_EQ(m.State(&o), State::OnOfflineNode);
  auto r = m.Ensure(ctx, "U1", KindUser);
  ASSERT_FALSE(r.Err);
  ASSERT_NE(as<NodeOfflineError>(r.Err.error()), nullptr);
  EXPECT_EQ(as<NodeOfflineError>(r.Err.error())->Node, "a-down");
  // The placement stays as it was. The owner is not moved to the local node, although that one has
  // room.
  EXPECT_EQ(r.Owner->Node, "a-down");
  EXPECT_FALSE(m.DialAgent(ctx, o));
  EXPECT_FALSE(m.Poweroff(ctx, o));
}

TEST_F(ManagerTest, HomesNoOwnerPointsToAreLoggedOnceAndKept) {
  test::LogCapture log;
  placed("UHERE", "local", "/d1");
  local->setHome("/d1", "u-uhere", 10);
  // A home whose owner's record points to another drive, one with no owner at all, and the
  // second home of an owner being moved, which is no leftover.
  placed("UMOVED", "local", "/d2");
  local->setHome("/d1", "u-umoved", 50);
  local->setHome("/d2", "u-gone", 300);
  placed("UMOVING", "other", "/r");
  local->setHome("/d1", "u-umoving", 5);
  // Held to the end of the test, so that the home of u-umoving is left out of the stale ones
  // throughout.
  auto mark = m.markMigrating("UMOVING");
  // A slave that does not say which homes it holds shows none as stale.
  DriveInfo unknown = test::emptyDrive("/s", 1000);
  unknown.HomesMB = {{"u-x", 1}};
  // An unmatched home proves nothing if the list may be incomplete, so u-x must not show up below.
  unknown.HomesKnown = false;
  auto slave = std::make_shared<test::FakeNode>("slave", Size{8192, 4}, std::vector{unknown});
  m.addRemote(slave);

  const std::vector<StaleHome> want{{"/d1", "u-umoved", 50}, {"/d2", "u-gone", 300}};
  for (int i = 0; i < 2; ++i) {
    auto views = m.Views(ctx);
    ASSERT_TRUE(views);
    ASSERT_EQ(views->size(), 2u);
    EXPECT_EQ(views->at(0).Name, "local");
    EXPECT_EQ(views->at(0).Stale, want);
    EXPECT_THAT(views->at(1).Stale, IsEmpty());
    // Hands the same report in directly, next to the one fetched by Views, to show that repeats
    // add no log lines by either way.
    m.nodeReport(*local->Info(ctx));
  }
  auto logged = [&] {
    auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("no owner's placement points to") != std::string::npos;
    });
  };
  // One line for each of the two stale homes, however often they were reported.
  EXPECT_EQ(logged(), 2);
  EXPECT_TRUE(
      log.has("nodes: node \"local\" holds a home \"u-gone\" on \"/d2\" (300 MB) that no "
              "owner's placement points to; it is kept and not started"));
  // Nothing was deleted; a home that goes and comes back is logged again.
  EXPECT_THAT(local->actions(), IsEmpty());
  ASSERT_TRUE(local->DeleteHome(ctx, "/d2", "u-gone"));
  // This view is needed: it lets the manager see that the home is gone. Without it the home's
  // return would look like the same leftover and would not be logged again.
  ASSERT_TRUE(m.Views(ctx));
  local->setHome("/d2", "u-gone", 300);
  ASSERT_TRUE(m.Views(ctx));
  EXPECT_EQ(logged(), 3);
}

TEST_F(ManagerTest, AFreshPlacementNeverBootsAStaleHomeSilently) {
  // U1 has no placement, so any home of u-u1 is not its current one. /d2 has the most
  // headroom and would be chosen.
  local->setHome("/d2", "u-u1", 300);
  auto r = m.Ensure(ctx, "U1", KindUser);
  ASSERT_TRUE(r.Err) << r.Err.error().message();
  // The drive with less headroom is taken, because the other one holds an old home under this
  // machine's name.
  EXPECT_EQ(r.Owner->Drive, "/d1");
  EXPECT_THAT(local->actions(), ElementsAre("Start u-u1 /d1 2048 1"));

  // With a stale home on every drive, the start is refused and says so.
  local->setHome("/d1", "u-u2", 1);
  local->setHome("/d2", "u-u2", 1);
  r = m.Ensure(ctx, "U2", KindUser);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error().message(),
            "node local already holds a home for u-u2 on /d2 that is not its current one; it was "
            "not started, and is kept");
  // The refusal saves no placement; a saved one would make the next Ensure treat the old home as
  // the owner's own.
  EXPECT_EQ(store->Owner("U2")->Node, "");
  EXPECT_FALSE(local->IsRunning("u-u2"));

  // The node refuses too when the report it was placed by was old; the placement is then
  // forgotten, so that the next start does not take the stale home for the owner's own.
  local->failCall("Start", 1, staleHome("local", "/d2", "u-u3"));
  r = m.Ensure(ctx, "U3", KindUser);
  ASSERT_FALSE(r.Err);
  EXPECT_TRUE(isStaleHome(r.Err.error()));
  EXPECT_EQ(store->Owner("U3")->Node, "");
  // The returned record shows the cleared placement too, matching the store.
  EXPECT_EQ(r.Owner->Node, "");
  // Any other failure keeps the placement, and the start of a placed owner is never fresh.
  std::vector<std::string> starts;
  local->onStart(
      [&](const StartSpec& s) { starts.push_back(s.Machine + (s.Fresh ? " fresh" : "")); });
  // Fails a single Start: the second Ensure of U4 goes through.
  local->failCall("Start", 1, errorf("systemd-run: exit status 1"));
  EXPECT_FALSE(m.Ensure(ctx, "U4", KindUser).Err);
  EXPECT_EQ(store->Owner("U4")->Node, "local");
  ASSERT_TRUE(m.Ensure(ctx, "U4", KindUser).Err);
  ASSERT_TRUE(m.Ensure(ctx, "U5", KindUser).Err);
  // The failed first start of U4 never reached the hook. Its retry is not fresh, because the
  // placement was kept and the home may already be the owner's own. U5 was placed by the very call
  // that started it, so its start is fresh.
  EXPECT_THAT(starts, ElementsAre("u-u4", "u-u5 fresh"));
}

TEST_F(ManagerTest, FailingLocalReportFailsViews) {
  local->failInfo(errorf("btrfs broke"));
  auto v = m.Views(ctx);
  // Unlike a failing slave, which is just left out, a failing local node fails the whole call.
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "btrfs broke");
  // Totals has no error to return and falls back to zero.
  EXPECT_EQ(m.Totals(ctx).Usable, (Size{}));
  auto r = m.Ensure(ctx, "U1", KindUser);
  EXPECT_EQ(r.Err.error().message(), "btrfs broke");
  // The record was made before the nodes were asked, so the caller gets it along with the error.
  EXPECT_TRUE(r.Owner);
}

TEST_F(ManagerTest, RecreateForgetsPlacementAndSessions) {
  auto up = std::make_shared<test::FakeNode>("gone", Size{8192, 4}, std::vector<DriveInfo>{});
  up->setOnline(false);
  m.addRemote(up);
  placed("U1", "gone", "/r");
  Session s;
  s.Channel = "D1";
  s.ThreadTS = "1.0";
  s.OwnerID = "U1";
  ASSERT_TRUE(store->AddSession(s));
  // The same variable is reused for a second session, so that one belongs to another owner and
  // must survive.
  s.ThreadTS = "2.0";
  s.OwnerID = "U2";
  ASSERT_TRUE(store->AddSession(s));

  // Works although the owner's node is offline: forgetting a placement needs nothing from the
  // node.
  ASSERT_TRUE(m.Recreate("U1"));
  auto o = store->Owner("U1");
  // With the placement gone, the offline node no longer decides the state.
  EXPECT_EQ(m.State(&*o), State::NotCreated);
  EXPECT_THAT(store->Sessions("U1", 0), IsEmpty());
  EXPECT_EQ(store->Sessions("U2", 0).size(), 1u);
  auto r = m.Ensure(ctx, "U1", KindUser);
  ASSERT_TRUE(r.Err) << r.Err.error().message();
  EXPECT_EQ(r.Owner->Node, "local");
}

TEST_F(ManagerTest, StatePoweroffDialAndRunningOwners) {
  // A null owner is allowed and reads as not created.
  EXPECT_EQ(m.State(nullptr), State::NotCreated);
  auto b = std::make_shared<test::FakeNode>("b", Size{8192, 4}, std::vector<DriveInfo>{});
  m.addRemote(b);
  Owner here = placed("U1", "local", "/d1");
  Owner there = placed("U2", "b", "/r");
  Owner notThere = placed("U3", "b", "/r");
  local->setRunning(here.Machine, true);
  b->setRunning(there.Machine, true);
  // Named like U3's machine, but U3 is booked to b.
  local->setRunning(notThere.Machine, true);
  local->setRunning("u-stray", true);

  auto owners = m.RunningOwners(ctx);
  // A running machine counts only on the node its owner is booked to. That leaves out u-u3, which
  // runs on local but is booked to b, and u-stray, which has no owner.
  ASSERT_EQ(owners.size(), 2u);
  EXPECT_EQ(owners[0].ID, "U1");
  EXPECT_EQ(owners[1].ID, "U2");
  EXPECT_EQ(m.State(&there), State::Running);
  EXPECT_EQ(m.State(&notThere), State::Stopped);

  auto conn = m.DialAgent(ctx, there);
  ASSERT_TRUE(conn);
  // The fake's connection answers with the machine name, which shows that the dial reached the
  // right container.
  EXPECT_EQ(*(*conn)->Read(ctx), there.Machine);
  ASSERT_TRUE(m.Poweroff(ctx, there));
  // The owner's secret is handed to the node with the dial.
  EXPECT_THAT(b->actions(), ElementsAre("DialAgent u-u2 " + there.Secret, "Poweroff u-u2"));
  EXPECT_EQ(m.State(&there), State::Stopped);
}

// Returns the size it was given, so Resize is asked for no change.
Result<Size> keep(Size s) {
  return s;
}

TEST_F(ManagerTest, ResizeValidation) {
  struct Case {
    Size want;
    Size stored;  // {} when refused
    const Error* err;
  };
  // Cpus are rounded to two decimals before the limits are checked: 0.245 becomes 0.25 and passes,
  // while 0.244 becomes 0.24 and is too small. The maximum itself is allowed, and 8193 MB or 4.01
  // cpus are over it.
  std::vector<Case> cases = {
      {{2048, 1.234}, {2048, 1.23}, nullptr}, {{2048, 0.245}, {2048, 0.25}, nullptr},
      {{2048, 0.244}, {}, &ErrTooSmall},      {{255, 1}, {}, &ErrTooSmall},
      {{8192, 4}, {8192, 4}, nullptr},        {{8193, 4}, {}, &ErrTooBig},
      {{8192, 4.01}, {}, &ErrTooBig},
  };
  ASSERT_TRUE(m.Owner("U1", KindUser));
  for (const auto& c : cases) {
    SCOPED_TRACE(String(c.want));
    // Each case starts from the same size, since an accepted case before it has changed the
    // record.
    ASSERT_TRUE(store->SetSize("U1", {1024, 1}));
    auto r = m.Resize(ctx, "U1", KindUser, [&](Size) -> Result<Size> { return c.want; });
    EXPECT_EQ(r.Old, (Size{1024, 1}));
    if (c.err != nullptr) {
      ASSERT_FALSE(r.Err);
      EXPECT_TRUE(is(r.Err.error(), *c.err)) << r.Err.error().message();
      EXPECT_EQ(r.Next, r.Old);
      EXPECT_EQ(store->Owner("U1")->Size, (Size{1024, 1}));
    } else {
      ASSERT_TRUE(r.Err) << r.Err.error().message();
      EXPECT_EQ(r.Next, c.stored);
      EXPECT_EQ(store->Owner("U1")->Size, c.stored);
    }
  }
  // An error from the callback reaches the caller with its text unchanged.
  auto failed =
      m.Resize(ctx, "U1", KindUser, [](Size) -> Result<Size> { return fail(errorf("bad words")); });
  EXPECT_EQ(failed.Err.error().message(), "bad words");
}

TEST_F(ManagerTest, ResizeToTheSameSizeWritesNothing) {
  placed("U1", "local", "/d1");
  local->setRunning("u-u1", true);
  auto before = std::filesystem::last_write_time(dir / "state.json");
  // Setting the file's time back an hour makes any rewrite visible, even where the file system's
  // clock is too coarse to tell two quick writes apart.
  std::filesystem::last_write_time(dir / "state.json", before - std::chrono::hours(1));
  auto r = m.Resize(ctx, "U1", KindUser, keep);
  EXPECT_TRUE(r.Err);
  EXPECT_EQ(r.Old, (Size{2048, 1}));
  EXPECT_EQ(r.Next, r.Old);
  EXPECT_EQ(std::filesystem::last_write_time(dir / "state.json"), before - std::chrono::hours(1));
  // The container is running, so a needless change of limits would be recorded here.
  EXPECT_THAT(local->actions(), IsEmpty());
}

TEST_F(ManagerTest, ResizeARunningContainerChecksTheNode) {
  auto node = std::make_shared<test::FakeNode>(
      "local", Size{2048 + 512, 4}, std::vector<DriveInfo>{test::emptyDrive("/d1", 100000)});
  // A second manager over the same store. Its node must also be called local, because the
  // placement is looked up by that name.
  Manager sm{cfg, *store, node};
  ASSERT_TRUE(sm.Owner("U1", KindUser));
  ASSERT_TRUE(store->SetPlacement("U1", "local", "/d1"));
  node->setRunning("u-u1", true);

  // The container itself already takes 2048 of the node's 2560 MB, and 3072 is more than the node
  // has in all.
  auto grow = sm.Resize(ctx, "U1", KindUser, [](Size) -> Result<Size> { return Size{3072, 1}; });
  ASSERT_FALSE(grow.Err);
  ASSERT_NE(as<NodeFullError>(grow.Err.error()), nullptr);
  EXPECT_EQ(as<NodeFullError>(grow.Err.error())->Node, "local");
  EXPECT_EQ(grow.Next, grow.Old);

  auto shrink = sm.Resize(ctx, "U1", KindUser, [](Size) -> Result<Size> {
    return Size{1024, 0.5};
  });
  ASSERT_TRUE(shrink.Err) << shrink.Err.error().message();
  EXPECT_EQ(shrink.Next, (Size{1024, 0.5}));
  EXPECT_EQ(store->Owner("U1")->Size, (Size{1024, 0.5}));
  // The one entry comes from shrinking; the refused growth never reached the node.
  EXPECT_THAT(node->actions(), ElementsAre("SetLimits u-u1 1024 0.5"));

  // Stopped: only saved, the node's room is not asked.
  node->setRunning("u-u1", false);
  size_t before = node->calls().size();
  // 8192 MB is far above this node's 2560 but is saved all the same. Whether it fits is checked
  // when the container is next started.
  auto big = sm.Resize(ctx, "U1", KindUser, [](Size) -> Result<Size> { return Size{8192, 4}; });
  ASSERT_TRUE(big.Err);
  EXPECT_EQ(store->Owner("U1")->Size, (Size{8192, 4}));
  EXPECT_EQ(node->calls().size(), before);
}

// Makes a callback that ignores the current values and asks for these two.
auto setTo(int64_t min, int64_t max) {
  return [=](int64_t, int64_t) -> Result<std::pair<int64_t, int64_t>> {
    return std::pair{min, max};
  };
}

TEST_F(ManagerTest, SetStorageValidation) {
  Owner o = placed("U1", "local", "/d1");
  local->setHome("/d1", o.Machine, 7000);
  struct Case {
    int64_t min, max;
    const Error* err;
  };
  // Some cases break two rules and so fix the order of the checks. 512 to 511 is reported as too
  // small before the minimum is compared with the maximum, and 60000 to 55000 as minimum over
  // maximum before the limit of 51200. A maximum equal to the 7000 in use is allowed. The accepted
  // case has to stay last, because the others expect the stored maximum to be still 10240.
  std::vector<Case> cases = {
      {512, 511, &ErrStorageTooSmall}, {511, 8000, &ErrStorageTooSmall},
      {60000, 55000, &ErrMinOverMax},  {1000, 51201, &ErrStorageTooBig},
      {1000, 6000, &ErrBelowUsage},    {1000, 7000, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.min, c.max));
    auto r = m.SetStorage(ctx, "U1", KindUser, setTo(c.min, c.max));
    // The change is filled in for refusals too, so the caller can say what was asked for.
    ASSERT_TRUE(r.Change);
    EXPECT_EQ(r.Change->NewMin, c.min);
    EXPECT_EQ(r.Change->NewMax, c.max);
    if (c.err != nullptr) {
      ASSERT_FALSE(r.Err);
      EXPECT_TRUE(is(r.Err.error(), *c.err)) << r.Err.error().message();
      EXPECT_EQ(store->Owner("U1")->StorageMaxMB, 10240);
    } else {
      ASSERT_TRUE(r.Err) << r.Err.error().message();
      EXPECT_EQ(r.Change->OldMin, 5120);
      EXPECT_EQ(r.Change->OldMax, 10240);
      EXPECT_EQ(r.Change->UsedMB, 7000);
      EXPECT_EQ(store->Owner("U1")->StorageMaxMB, 7000);
    }
  }
  // Only the accepted case set a quota.
  EXPECT_THAT(local->actions(), ElementsAre("SetQuota /d1 u-u1 7000"));
  EXPECT_EQ(m.StorageUsed(ctx, &o), 7000);
}

TEST_F(ManagerTest, RaisingTheMinimumNeedsHeadroom) {
  Owner o = placed("U1", "local", "/d1");
  local->setHome("/d1", o.Machine, 6000);
  // Usable = 6000 + free; committed = 6000 (use above the 5120 minimum): headroom = free.
  local->setFree("/d1", 2191);
  // The other drive's space has no say, since the owner is already booked to /d1.
  local->setFree("/d2", 0);
  // Raising the minimum lifts the committed amount from 6000 to 8192, which takes 2192 MB. With
  // 2191 free it is one short.
  auto refused = m.SetStorage(ctx, "U1", KindUser, setTo(8192, 10240));
  ASSERT_FALSE(refused.Err);
  EXPECT_TRUE(is(refused.Err.error(), ErrStorageFull));
  EXPECT_THAT(local->actions(), IsEmpty());

  local->setFree("/d1", 2192);
  auto raised = m.SetStorage(ctx, "U1", KindUser, setTo(8192, 12000));
  ASSERT_TRUE(raised.Err) << raised.Err.error().message();
  ASSERT_TRUE(raised.Change->Drive);
  // The report in the result shows the drive after the change: 8192 is now above the 6000 in use
  // and counts instead.
  EXPECT_EQ(raised.Change->Drive->CommittedMB, 8192);
  EXPECT_EQ(raised.Change->Drive->BookedMB, 12000);
  EXPECT_EQ(store->Owner("U1")->StorageMinMB, 8192);

  // Lowering needs no headroom and lowers what the drive has committed.
  local->setFree("/d1", 0);
  auto lowered = m.SetStorage(ctx, "U1", KindUser, setTo(1000, 12000));
  ASSERT_TRUE(lowered.Err) << lowered.Err.error().message();
  // The new minimum of 1000 is below the use, so the use counts again.
  EXPECT_EQ(lowered.Change->Drive->CommittedMB, 6000);
  // Both accepted changes set the quota, the second one although the maximum stayed at 12000.
  EXPECT_THAT(local->actions(), ElementsAre("SetQuota /d1 u-u1 12000", "SetQuota /d1 u-u1 12000"));
}

TEST_F(ManagerTest, StorageOfAnOwnerNeverPlaced) {
  ASSERT_TRUE(m.Owner("U1", KindUser));
  local->setFree("/d1", 10000);
  local->setFree("/d2", 10000);
  // With no drive booked yet, a single drive must be able to take the new minimum. The two drives
  // together have 20000 free, but neither has it alone.
  auto refused = m.SetStorage(ctx, "U1", KindUser, setTo(20000, 30000));
  EXPECT_TRUE(is(refused.Err.error(), ErrStorageFull));
  // Only the minimum needs room; a maximum of 30000 is accepted although no drive has that much
  // free.
  auto ok = m.SetStorage(ctx, "U1", KindUser, setTo(9000, 30000));
  ASSERT_TRUE(ok.Err) << ok.Err.error().message();
  // No drive is booked, so there is no report to return and no quota to set.
  EXPECT_FALSE(ok.Change->Drive);
  EXPECT_EQ(ok.Change->UsedMB, 0);
  EXPECT_EQ(store->Owner("U1")->StorageMinMB, 9000);
  EXPECT_EQ(store->Owner("U1")->Node, "");
  EXPECT_THAT(local->actions(), IsEmpty());
  auto o = store->Owner("U1");
  // Without a placement the use is unknown here, while the change above reports it as 0.
  EXPECT_EQ(m.StorageUsed(ctx, &*o), std::nullopt);
}

TEST_F(ManagerTest, StorageOnADriveNoLongerConfigured) {
  // The store accepts a drive that the node doesn't list. The storage change then fails with an
  // error naming that drive, and the use reads as unknown, not as zero.
  Owner o = placed("U1", "local", "/old");
  auto r = m.SetStorage(ctx, "U1", KindUser, setTo(1000, 2000));
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error().message(), "drive /old is no longer configured on local");
  EXPECT_EQ(m.StorageUsed(ctx, &o), std::nullopt);
}

}  // namespace
}  // namespace qb
