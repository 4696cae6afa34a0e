/*
 * Checks how Manager::Migrate moves an owner's home and container between fake nodes, and what is
 * left behind when a move is refused or fails. The fixture puts one running container on local and
 * funnels progress reports, the idle wait and selected node calls into a single log, so a test can
 * assert their order across nodes. Failures are injected into the fake nodes by call name and
 * count; the tests then compare the store's placement, the home bytes on both ends and the open
 * transfers. The dividing line is the saved switch of placement: a failure before it must put the
 * owner back on the source, a failure after it must leave the owner on the target.
 */
#include <filesystem>
#include <latch>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log.h"
#include "scheduling/manager.h"
#include "support/common.h"
#include "support/fake_node.h"
#include "support/paths.h"

namespace qb {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr int64_t MiB = 1 << 20;

// The test expectations depend on these sizes: a container needs 2048 of memory, so node c with
// 1024 cannot run one, and both 2048 1 and the storage maximum 10240 show up again in the recorded
// Start and FinishImport calls.
std::shared_ptr<SchedulingConfig> migrateConfig() {
  auto cfg = std::make_shared<SchedulingConfig>();
  cfg->Container = {2048, 1};
  cfg->MaxContainer = {8192, 4};
  cfg->Storage.MinMB = 5120;
  cfg->Storage.MaxMB = 10240;
  cfg->Storage.LimitMB = 51200;
  return cfg;
}

using test::openStore;

std::shared_ptr<test::FakeNode> fakeNode(const std::string& name, Size usable,
                                         const std::string& drive) {
  return std::make_shared<test::FakeNode>(name, usable,
                                          std::vector<DriveInfo>{test::emptyDrive(drive, 100000)});
}

// 5 MiB of home that is not one repeated byte.
std::string homeBytes() {
  std::string s(5 * MiB, '\0');
  // 251 is prime and so shares no factor with a power-of-two chunk size. A chunk that is lost,
  // repeated or written at the wrong offset therefore changes the bytes and fails the comparison
  // with data.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// The owner U1 with a 5 MiB home on local:/d1; remotes b (roomy), c (little memory) and down
// (offline). One log holds the progress calls and the calls of interest to the nodes.
class MigrateTest : public ::testing::Test {
 protected:
  // Runs after all the members below are initialised, so machine and data are ready here although
  // they are declared after the manager. The node down joins the manager but gets no observer.
  MigrateTest() {
    down->setOnline(false);
    for (const auto& n : {b, c, down}) m.addRemote(n);
    for (const auto& n : {local, b, c}) {
      n->observe([this, name = n->Name()](const std::string& call) {
        static const char* const watched[] = {"Poweroff",     "WaitStopped", "Start",
                                              "FinishImport", "AbortImport", "DeleteHome"};
        for (const char* w : watched) {
          // The added space makes the whole call name match, so a longer name that merely begins
          // with Start is not noted. Only the node and the call name are logged, without the
          // arguments.
          if (call.starts_with(std::string(w) + " ")) note(name + " " + w);
        }
      });
    }
    EXPECT_TRUE(m.Owner("U1", KindUser));
    EXPECT_TRUE(store->SetPlacement("U1", "local", "/d1"));
    local->setHome("/d1", machine, 5);
    local->setHomeData(machine, data);
    local->setRunning(machine, true);
  }

  // Takes the lock because a move can run on a second thread, as in
  // SecondMoveOfTheSameOwnerIsRefusedAtOnce, where the callbacks write to the log from there.
  void note(std::string line) {
    std::lock_guard l(mu);
    log.push_back(std::move(line));
  }
  std::vector<std::string> logged() {
    std::lock_guard l(mu);
    return log;
  }

  MoveOptions options(std::string target) {
    MoveOptions o;
    o.Target = std::move(target);
    o.WaitIdle = [this](const Context&) { note("wait idle"); };
    o.Progress = [this](const MoveProgress& p) {
      // The total stays at the size of the home, 5, even when a running container is copied in two
      // passes and CopiedMB climbs to 10.
      EXPECT_EQ(p.TotalMB, 5);
      // Gives entries such as "copy b 4": phase, target node, megabytes copied so far.
      note(fmt::format("{} {} {}", p.Phase, p.To, p.CopiedMB));
    };
    return o;
  }

  // The owner still on local with its home and nothing left of the move.
  void expectRolledBack(const MigrateResult& r) {
    ASSERT_TRUE(r.Result);
    EXPECT_EQ(r.Result->From, "local");
    EXPECT_EQ(r.Result->To, "b");
    EXPECT_FALSE(r.Result->Started);
    EXPECT_EQ(store->Owner("U1")->Node, "local");
    EXPECT_EQ(store->Owner("U1")->Drive, "/d1");
    EXPECT_EQ(local->homeData(machine), data);
    EXPECT_FALSE(b->homeData(machine));
    EXPECT_EQ(local->openTransfers(), 0u);
    EXPECT_EQ(b->openTransfers(), 0u);
    EXPECT_FALSE(m.isMigrating("U1"));
  }

  test::TempDir dir;
  std::shared_ptr<SchedulingConfig> cfg = migrateConfig();
  std::unique_ptr<Store> store = openStore(dir / "state.json");
  std::shared_ptr<test::FakeNode> local = fakeNode("local", {16384, 8}, "/d1");
  std::shared_ptr<test::FakeNode> b = fakeNode("b", {16384, 8}, "/rb");
  std::shared_ptr<test::FakeNode> c = fakeNode("c", {1024, 8}, "/rc");
  std::shared_ptr<test::FakeNode> down = fakeNode("down", {16384, 8}, "/rd");
  // Holds a reference to the store, so it must stay declared after store: members are built in
  // this order and destroyed in reverse.
  Manager m{cfg, *store, local};
  Context ctx = Context::background();
  const std::string machine = "u-u1";
  const std::string data = homeBytes();
  std::mutex mu;
  std::vector<std::string> log;
};

TEST_F(MigrateTest, RunningContainerMovesInPhasesAndStartsOnTheTarget) {
  auto r = m.Migrate(ctx, "U1", options(""));
  ASSERT_TRUE(r.Err) << r.Err.error().message();
  ASSERT_TRUE(r.Result);
  EXPECT_EQ(r.Result->From, "local");
  EXPECT_EQ(r.Result->To, "b");  // c has no room for the running container
  EXPECT_TRUE(r.Result->WasRunning);
  EXPECT_TRUE(r.Result->Started);
  EXPECT_EQ(r.Result->CopiedMB, 10);  // the fake sends the whole home twice
  // The first pass copies while the container still runs, reporting 0, 4 and 5. Only then does the
  // move wait for idle and power off, and the final pass counts on from 5 to 10. The old home is
  // deleted after FinishImport has succeeded on b, so a complete copy exists throughout.
  EXPECT_FALSE(r.Result->LeftOld);
  EXPECT_THAT(logged(), ElementsAre("copy b 0", "copy b 4", "copy b 5", "final b 5", "wait idle",
                                    "local Poweroff", "local WaitStopped", "final b 9",
                                    "final b 10", "b FinishImport", "cleanup b 10",
                                    "local DeleteHome", "start b 10", "b Start"));
  EXPECT_EQ(store->Owner("U1")->Node, "b");
  EXPECT_EQ(store->Owner("U1")->Drive, "/rb");
  EXPECT_EQ(b->homeData(machine), data);
  EXPECT_TRUE(b->IsRunning(machine));
  EXPECT_FALSE(local->homeData(machine));
  EXPECT_THAT(b->actions(), ::testing::Contains(HasSubstr("FinishImport i1 10240")));
  EXPECT_THAT(b->actions(), ::testing::Contains("Start u-u1 /rb 2048 1"));
  EXPECT_EQ(local->openTransfers() + b->openTransfers(), 0u);
  EXPECT_FALSE(m.isMigrating("U1"));
}

TEST_F(MigrateTest, StoppedContainerMovesWithoutStopOrFinalAndStartsOnlyWhenAsked) {
  struct Case {
    bool startAfter;
    std::string target;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      // Storage only: c's small memory does not matter.
      {false,
       "c",
       {"local WaitStopped", "copy c 0", "copy c 4", "copy c 5", "c FinishImport", "cleanup c 5",
        "local DeleteHome"}},
      {true,
       "b",
       {"local WaitStopped", "copy b 0", "copy b 4", "copy b 5", "b FinishImport", "cleanup b 5",
        "local DeleteHome", "start b 5", "b Start"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    // The previous case left the owner on its target and deleted the home on local, so placement,
    // home and run state are set up anew, and the log is emptied.
    ASSERT_TRUE(store->SetPlacement("U1", "local", "/d1"));
    local->setHome("/d1", machine, 5);
    local->setHomeData(machine, data);
    local->setRunning(machine, false);
    {
      std::lock_guard l(mu);
      log.clear();
    }
    MoveOptions o = options(tc.target);
    o.StartAfter = tc.startAfter;
    auto r = m.Migrate(ctx, "U1", o);
    ASSERT_TRUE(r.Err) << r.Err.error().message();
    EXPECT_FALSE(r.Result->WasRunning);
    EXPECT_EQ(r.Result->Started, tc.startAfter);
    EXPECT_EQ(logged(), tc.log);
    EXPECT_EQ(store->Owner("U1")->Node, tc.target);
  }
  // Starting afterwards needs room for the container's size on the target.
  ASSERT_TRUE(store->SetPlacement("U1", "b", "/rb"));
  b->setRunning(machine, false);
  MoveOptions o = options("c");
  o.StartAfter = true;
  auto r = m.Migrate(ctx, "U1", o);
  ASSERT_FALSE(r.Err);
  ASSERT_NE(as<NodeFullError>(r.Err.error()), nullptr);
  EXPECT_EQ(as<NodeFullError>(r.Err.error())->Node, "c");
}

TEST_F(MigrateTest, RefusalsLeaveEverythingAsItWas) {
  b->setHomeData("u-u3", "old");
  EXPECT_TRUE(m.Owner("U2", KindUser));  // never placed
  EXPECT_TRUE(m.Owner("U3", KindUser));
  EXPECT_TRUE(store->SetPlacement("U3", "local", "/d1"));
  struct Case {
    std::string id;
    std::string target;
    std::string message;
  };
  const Case cases[] = {
      {"U1", "local", "the container is already on that node"},
      {"U1", "nowhere", "there's no node called nowhere"},
      {"U1", "down", "node down is offline"},
      {"U1", "c", "node c is full"},
      {"U9", "b", "there's no container here yet"},
      {"U2", "b", "there's no container here yet"},
      {"U3", "b", "b already has a home folder for u-u3; remove it first"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id + " to " + tc.target);
    // Calls accumulate over the cases, so the count before the move is what shows that local was
    // not touched.
    auto before = local->calls().size();
    auto r = m.Migrate(ctx, tc.id, options(tc.target));
    ASSERT_FALSE(r.Err);
    EXPECT_EQ(r.Err.error().message(), tc.message);
    EXPECT_FALSE(r.Result);
    if (tc.target == "local") {
      EXPECT_EQ(local->calls().size(), before);  // nothing looked at
    }
    if (tc.target == "nowhere") {
      ASSERT_NE(as<UnknownNodeError>(r.Err.error()), nullptr);
      EXPECT_EQ(as<UnknownNodeError>(r.Err.error())->Node, "nowhere");
    }
    if (tc.target == "down") {
      EXPECT_NE(as<NodeOfflineError>(r.Err.error()), nullptr);
    }
    if (tc.target == "c") {
      ASSERT_NE(as<NodeFullError>(r.Err.error()), nullptr);
      EXPECT_EQ(as<NodeFullError>(r.Err.error())->Node, "c");
    }
  }
  EXPECT_TRUE(is(m.Migrate(ctx, "U1", options("local")).Err.error(), ErrSameNode));
  EXPECT_TRUE(is(m.Migrate(ctx, "U2", options("b")).Err.error(), ErrNoContainer));
  // No refusal got as far as a progress report, an idle wait, a stop or a delete.
  EXPECT_THAT(logged(), ::testing::IsEmpty());
  EXPECT_EQ(store->Owner("U1")->Node, "local");
  EXPECT_TRUE(local->IsRunning(machine));
  EXPECT_EQ(local->openTransfers() + b->openTransfers(), 0u);

  // A source that is offline.
  ASSERT_TRUE(store->SetPlacement("U1", "down", "/rd"));
  auto r = m.Migrate(ctx, "U1", options("b"));
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(as<NodeOfflineError>(r.Err.error())->Node, "down");
  EXPECT_FALSE(r.Result);
}

TEST_F(MigrateTest, FailuresBeforeTheSwitchAreRolledBack) {
  struct Case {
    std::string name;
    test::FakeNode* node;
    std::string op;
    // Which call of op fails. The count has to start at failCall, not at the beginning of the
    // test: ReadExport 3 is used after earlier cases have already read from local.
    int nth;
    bool restartFails;
    // Started again on the source (or tried to).
    bool restarted;
    std::string message;
  };
  const Case cases[] = {
      {"first copy write", b.get(), "WriteImport", 1, false, false, "boom"},
      {"first copy read", local.get(), "ReadExport", 2, false, false, "boom"},
      {"power-off", local.get(), "Poweroff", 1, false, false, "boom"},
      {"wait stopped", local.get(), "WaitStopped", 1, false, true, "boom"},
      // ReadExport: two calls for the first stream, then the final one.
      {"final stream", local.get(), "ReadExport", 3, false, true, "boom"},
      {"final receive", b.get(), "EndReceive", 2, false, true, "boom"},
      {"finish", b.get(), "FinishImport", 1, false, true, "boom"},
      {"restart fails", local.get(), "ReadExport", 3, true, true,
       "boom (and restarting it on local failed: no restart)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    local->setRunning(machine, true);
    // Each case relies on the rollback of the one before it: the same owner, home and nodes are
    // used again, and only the run state is reset.
    tc.node->failCall(tc.op, tc.nth, errorf("boom"));
    if (tc.restartFails) local->failCall("Start", 1, errorf("no restart"));
    auto before = local->calls().size();
    auto r = m.Migrate(ctx, "U1", options("b"));
    ASSERT_FALSE(r.Err);
    EXPECT_EQ(r.Err.error().message(), tc.message);
    expectRolledBack(r);
    EXPECT_TRUE(r.Result->WasRunning);
    EXPECT_EQ(local->IsRunning(machine), !tc.restartFails);
    auto calls = local->calls();
    // Looks only at calls made since before, because the list still holds the Start calls of
    // earlier cases.
    bool startedAgain = std::any_of(calls.begin() + static_cast<long>(before), calls.end(),
                                    [](const std::string& c) { return c.starts_with("Start "); });
    EXPECT_EQ(startedAgain, tc.restarted);
  }
}

// A remote node reads a container it was just told to stop as not running; it may still write
// to its home as it shuts down.
TEST_F(MigrateTest, AContainerStillStoppingIsCopiedOnceItHasStopped) {
  const std::string last = data + "written while stopping";
  local->setStopping(machine, last);
  auto r = m.Migrate(ctx, "U1", options("b"));
  ASSERT_TRUE(r.Err) << r.Err.error().message();
  EXPECT_FALSE(r.Result->WasRunning);
  EXPECT_FALSE(r.Result->LeftOld);
  EXPECT_EQ(b->homeData(machine), last);
  EXPECT_FALSE(local->homeData(machine));
  auto got = logged();
  ASSERT_GE(got.size(), 2u);
  // The wait has to come before the first copy. Copying first would miss the bytes written during
  // shutdown, and b would end up with data instead of last.
  EXPECT_EQ(got[0], "local WaitStopped");
  EXPECT_EQ(got[1], "copy b 0");
}

// Starting a container that still runs would clear its root folder under it.
TEST_F(MigrateTest, ARollbackRestartsNoContainerThatNeverStopped) {
  // Here the power-off returns without error but the container keeps running, unlike the case
  // where Poweroff itself fails.
  local->hangOnPoweroff(true);
  auto before = local->calls().size();
  auto r = m.Migrate(ctx, "U1", options("b"));
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error().message(),
            "u-u1 still runs (it still runs on local, so it was not restarted)");
  expectRolledBack(r);
  EXPECT_TRUE(local->IsRunning(machine));
  auto calls = local->calls();
  EXPECT_TRUE(std::none_of(calls.begin() + static_cast<long>(before), calls.end(),
                           [](const std::string& c) { return c.starts_with("Start "); }));
}

TEST_F(MigrateTest, OldHomeLeftBehindStillSucceedsAndIsLogged) {
  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  local->failCall("DeleteHome", 1, errorf("busy"));
  auto r = m.Migrate(ctx, "U1", options("b"));
  // The sink refers to the local lines, so it is removed before the first ASSERT, which could
  // return from the test and leave it dangling.
  setLogSink({});
  ASSERT_TRUE(r.Err) << r.Err.error().message();
  // The owner is already on b when the delete fails, so the error is handed back in LeftOld while
  // the move itself counts as a success.
  ASSERT_TRUE(r.Result->LeftOld);
  EXPECT_EQ(r.Result->LeftOld->message(), "busy");
  EXPECT_TRUE(r.Result->Started);
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("move: old home of u-u1 left on local: busy")));
}

// The old home is deleted before the start on the target, so there is nothing left to roll back
// to. The result is filled in alongside the error so the caller can tell that the move took place.
TEST_F(MigrateTest, StartFailureOnTheTargetKeepsTheMove) {
  b->failCall("Start", 1, errorf("no room after all"));
  auto r = m.Migrate(ctx, "U1", options("b"));
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error().message(), "moved to b, but starting it there failed: no room after all");
  ASSERT_TRUE(r.Result);
  EXPECT_FALSE(r.Result->Started);
  EXPECT_EQ(r.Result->CopiedMB, 10);
  EXPECT_EQ(store->Owner("U1")->Node, "b");
  EXPECT_EQ(b->homeData(machine), data);
}

TEST_F(MigrateTest, SecondMoveOfTheSameOwnerIsRefusedAtOnce) {
  std::latch waiting(1), release(1);
  MoveOptions o = options("b");
  // Parks the first move in the middle, after its live copy, until the test lets it go on.
  o.WaitIdle = [&](const Context&) {
    waiting.count_down();
    release.wait();
  };
  MigrateResult first;
  std::thread mover([&] { first = m.Migrate(ctx, "U1", o); });
  waiting.wait();
  // Would hang if it waited for the first move, as release is only counted down further on. The
  // target c is also too small for the running container, so getting ErrMigrating shows that this
  // check comes first.
  auto second = m.Migrate(ctx, "U1", options("c"));
  EXPECT_TRUE(is(second.Err.error(), ErrMigrating));
  EXPECT_FALSE(second.Result);
  EXPECT_TRUE(is(m.Ensure(ctx, "U1", KindUser).Err.error(), ErrMigrating));
  release.count_down();
  // The checks above are EXPECT because an ASSERT would leave the test with the thread still
  // joinable, which ends the process. first may be read only after this join.
  mover.join();
  ASSERT_TRUE(first.Err) << first.Err.error().message();
  EXPECT_EQ(store->Owner("U1")->Node, "b");
}

TEST_F(MigrateTest, SwitchThatCannotBeSavedLeavesTheOwnerOnTheSource) {
  // The state file's folder turns into a plain file once the target has the home.
  const fs::path away = dir.path().string() + ".away";
  // With a plain file at the folder's path, state.json can't be written beneath it, so saving the
  // new placement fails just after the copy is complete.
  b->observe([&](const std::string& call) {
    if (!call.starts_with("FinishImport ")) return;
    fs::rename(dir.path(), away);
    test::writeFile(dir.path(), "");
  });
  auto r = m.Migrate(ctx, "U1", options("b"));
  // The folder is put back before anything is asserted, so that the store can save again and an
  // early return leaves the temporary folder in place.
  fs::remove(dir.path());
  fs::rename(away, dir.path());
  ASSERT_FALSE(r.Err);
  expectRolledBack(r);
  EXPECT_TRUE(local->IsRunning(machine));
  // The next save writes the source, not the failed switch.
  ASSERT_TRUE(store->Touch("U1"));
  EXPECT_EQ(openStore(dir / "state.json")->Owner("U1")->Node, "local");
}

}  // namespace
}  // namespace qb
