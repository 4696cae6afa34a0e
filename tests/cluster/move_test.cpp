// Moves on real btrfs: what transfers leave behind is swept, and a move between this process's
// node and a real slave process survives a fault at every phase.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster/remote.h"
#include "host/btrfs.h"
#include "host/local.h"
#include "platform/log.h"
#include "platform/process.h"
#include "scheduling/manager.h"
#include "state/store.h"
#include "support/btrfs_image.h"
#include "support/common.h"
#include "support/fake_systemd.h"
#include "support/fault_node.h"
#include "support/local_host.h"
#include "support/log_capture.h"
#include "support/paths.h"

namespace qb {
namespace {

using test::LogCapture;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BtrfsImage;
using test::readFile;
using test::writeFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using test::bg;

// Snapshots and incoming folders on a drive, by name.
std::vector<std::string> leftovers(const fs::path& drive) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(drive)) {
    auto name = e.path().filename().string();
    if (name.starts_with(".move-") || name.starts_with(".incoming-")) out.push_back(name);
  }
  return out;
}

// Streams an export into an import with the node's own calls.
Status stream(Node& n, const std::string& exp, const std::string& imp) {
  auto copied = copyExport(bg, n, exp, n, imp, {});
  if (!copied) return fail(copied.error());
  return {};
}

TEST(TransferLeftovers, SweepRemovesWhatNoTransferOwnsAndKeepsLiveTransfers) {
  BtrfsImage drive;
  const std::string d = drive.path().string();
  test::LocalHost host({d});
  Local& l = *host.local;
  ASSERT_TRUE(createSubvolume(d + "/u-a"));
  writeFile(d + "/u-a/f", std::string(200000, 'a'));

  // A live export and a live import, and what a lost run left behind.
  auto exp = l.ExportHome(bg, d, "u-a", "");
  ASSERT_TRUE(exp) << exp.error().message();
  auto imp = l.ImportHome(bg, d, "u-b");
  ASSERT_TRUE(imp) << imp.error().message();
  auto live = leftovers(d);
  ASSERT_EQ(live.size(), 2u);
  test::mustRun({"btrfs", "subvolume", "snapshot", "-r", d + "/u-a", d + "/.move-u-a-0badf00d"});
  fs::create_directories(d + "/.incoming-u-c-12345678");
  test::mustRun({"btrfs", "subvolume", "snapshot", "-r", d + "/u-a",
                 d + "/.incoming-u-c-12345678/.move-u-c-87654321"});
  // Names no transfer of this system gives stay.
  for (const char* other : {".move-x-12345678", ".incoming-u-d", ".moved", "u-e"}) {
    fs::create_directories(d + "/" + other);
  }

  {
    LogCapture log;
    l.removeLeftovers();
    EXPECT_TRUE(log.has("transfer: removed leftover " + d + "/.move-u-a-0badf00d"));
    EXPECT_TRUE(log.has("transfer: removed leftover " + d + "/.incoming-u-c-12345678"));
    EXPECT_EQ(log.lines().size(), 2u);
  }
  EXPECT_THAT(leftovers(d),
              UnorderedElementsAre(live[0], live[1], ".move-x-12345678", ".incoming-u-d"));
  EXPECT_TRUE(fs::exists(d + "/.moved") && fs::exists(d + "/u-e"));

  // The live transfers still work to their end.
  ASSERT_TRUE(stream(l, *exp, *imp));
  auto fin = l.FinishImport(bg, *imp, 600);
  ASSERT_TRUE(fin) << fin.error().message();
  EXPECT_EQ(readFile(d + "/u-b/f"), std::string(200000, 'a'));
  ASSERT_TRUE(l.CloseExport(bg, *exp));

  // Idle transfers go when a slave drops them, with what they made.
  auto exp2 = l.ExportHome(bg, d, "u-a", "");
  auto imp2 = l.ImportHome(bg, d, "u-f");
  ASSERT_TRUE(exp2 && imp2);
  ASSERT_TRUE(l.WriteImport(bg, *imp2, std::string(l.ReadExport(bg, *exp2, 1 << 20)->Data)));
  {
    LogCapture log;
    l.dropIdleTransfers();
    EXPECT_EQ(log.lines().size(), 2u);
  }
  EXPECT_THAT(leftovers(d), UnorderedElementsAre(".move-x-12345678", ".incoming-u-d"));
  EXPECT_EQ(l.ReadExport(bg, *exp2, 1).error().message(), "no transfer " + *exp2);
  EXPECT_EQ(l.EndReceive(bg, *imp2).error().message(), "no transfer " + *imp2);
}

TEST(TransferLeftovers, SweepRemovesLeftoversThatHoldSubvolumesOrAreAtTheirLimit) {
  BtrfsImage drive(256);
  const std::string d = drive.path().string();
  test::LocalHost host({d});
  Local& l = *host.local;
  // A snapshot with a subvolume inside, the snapshot of a home's subvolume, and an incoming
  // copy whose subvolumes are two deep and full.
  const std::string snap = d + "/.move-u-a-0badf00d", incoming = d + "/.incoming-u-c-12345678";
  ASSERT_TRUE(createSubvolume(snap));
  ASSERT_TRUE(createSubvolume(snap + "/inner"));
  ASSERT_TRUE(createSubvolume(d + "/" + nestedName(".move-u-a-0badf00d", "d/inner")));
  fs::create_directories(incoming);
  const std::string copy = incoming + "/.move-u-c-87654321";
  ASSERT_TRUE(createSubvolume(copy));
  ASSERT_TRUE(createSubvolume(copy + "/n"));
  ASSERT_TRUE(createSubvolume(copy + "/n/m"));
  ASSERT_TRUE(setQuota(copy, 4));
  EXPECT_THROW(test::mustRun({"dd", "if=/dev/zero", "of=" + copy + "/n/m/f", "bs=1M", "count=20",
                              "status=none"}),
               std::runtime_error);
  test::mustRun({"sync", "-f", d});

  {
    LogCapture log;
    l.removeLeftovers();
    EXPECT_EQ(log.lines().size(), 3u);
  }
  EXPECT_THAT(leftovers(d), IsEmpty());
  EXPECT_TRUE(readSubvolumes(d).value().empty());
}

TEST(TransferLeftovers, StartUpSweepsAndTransfersStartedDuringSweepsSurvive) {
  BtrfsImage drive;
  const std::string d = drive.path().string();
  ASSERT_TRUE(createSubvolume(d + "/u-a"));
  writeFile(d + "/u-a/f", "home");
  test::mustRun({"btrfs", "subvolume", "snapshot", "-r", d + "/u-a", d + "/.move-u-a-00000000"});
  fs::create_directories(d + "/.incoming-u-b-00000000");

  test::LocalHost host({d});
  Local& l = *host.local;
  EXPECT_THAT(leftovers(d), IsEmpty());

  // Sweeps race with whole moves between the drive's homes; none may lose its transfer.
  LogCapture log;
  std::jthread sweeper([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) l.removeLeftovers();
  });
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const std::string to = "u-copy" + std::to_string(i);
    auto exp = l.ExportHome(bg, d, "u-a", "");
    ASSERT_TRUE(exp) << exp.error().message();
    auto imp = l.ImportHome(bg, d, to);
    ASSERT_TRUE(imp) << imp.error().message();
    auto st = stream(l, *exp, *imp);
    ASSERT_TRUE(st) << st.error().message();
    auto fin = l.FinishImport(bg, *imp, 600);
    ASSERT_TRUE(fin) << fin.error().message();
    ASSERT_TRUE(l.CloseExport(bg, *exp));
    EXPECT_EQ(readFile(d + "/" + to + "/f"), "home");
  }
  sweeper.request_stop();
  sweeper.join();
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_THAT(leftovers(d), IsEmpty());
}

constexpr char kMovesSecret[] = "moves-0123456789abcdef";

// `btrfs` first on a search path of its own: the real tool, unless a marker file says to fail.
// "send": a send fails after its whole stream; "receive": a receive fails at once;
// "kill-on-finish": the calling process is killed when it makes a writable snapshot (the step
// that puts an import in place).
class BtrfsWrapper {
 public:
  BtrfsWrapper() {
    const std::string m = dir.path().string();
    writeFile(
        dir / "bin/btrfs",
        "#!/bin/sh\n"
        "m=" +
            m +
            "\n"
            "case \"$1\" in\n"
            "send) if [ -e $m/send ]; then /usr/bin/btrfs \"$@\"; echo injected >&2; exit 1; fi;;\n"
            "receive) if [ -e $m/receive ]; then echo injected >&2; exit 1; fi;;\n"
            "subvolume) if [ \"$2\" = snapshot ] && [ \"$3\" != -r ] && [ -e $m/kill-on-finish ];"
            " then rm -f $m/kill-on-finish; kill -9 $PPID; exit 1; fi;;\n"
            "esac\n"
            "exec /usr/bin/btrfs \"$@\"\n");
    fs::permissions(dir / "bin/btrfs", fs::perms::owner_all);
  }
  std::string bin() const { return (dir / "bin").string(); }
  void arm(const std::string& marker) { writeFile(dir / marker, ""); }
  void disarm() {
    for (const char* m : {"send", "receive", "kill-on-finish"}) fs::remove(dir / m);
  }

 private:
  test::TempDir dir;
};

// Puts a folder first on this process's search path while it lives.
class PathFirst {
 public:
  explicit PathFirst(const std::string& dir) : old_(std::getenv("PATH")) {
    setenv("PATH", (dir + ":" + old_).c_str(), 1);
  }
  ~PathFirst() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

enum class Phase { Copy, Idle, Poweroff, Final, Switch, Cleanup, Start };
enum class Fault { Cut, Kill, SendFails, ReceiveFails, Cancel };

struct FaultCase {
  std::string name;
  // From this process's node to the slave, or back.
  bool toSlave;
  Phase phase;
  Fault fault;
  // The placement was switched before the fault could stop the move.
  bool moved;
};

// This process is the master, with a real node on its own drive; a real quaybox slave runs on
// another drive with a fake systemd of its own.
class MoveFaults : public ::testing::Test {
 protected:
  MoveFaults() {
    cfg->Link.StateDir = (dir / "master-state").string();
    cfg->Link.Cluster.Name = "test-node";
    cfg->Link.Cluster.Secret = kMovesSecret;
    cfg->Link.Cluster.Listen = listen;
    // Small enough that every case's container fits beside the earlier ones.
    cfg->Container = {64, 0.01};
    cfg->MaxContainer = {1024, 1};
    cfg->Storage.MinMB = 16;
    cfg->Storage.MaxMB = 100;
    cfg->Storage.LimitMB = 1000;
    writeFile(dir / "system/init", "");
    writeFile(
        dir / "slave.toml",
        "system = \"" + (dir / "system").string() + "\"\nmachines_dir = \"" +
            (dir / "machines").string() + "\"\nstate_dir = \"" + (dir / "slave-state").string() +
            "\"\nhost_reserve = { memory_mb = 0, cpus = 0 }\n[[drives]]\npath = \"" +
            slaveDrive.path().string() + "\"\n[cluster]\nname = \"slave1\"\nmaster = \"wss://" +
            listen + "\"\nsecret = \"" + kMovesSecret + "\"\n");
    node->setHook([this](const std::string& op, bool after) { onLocal(op, after); });
    listener = std::jthread([this] { EXPECT_TRUE(manager.ServeCluster(serveCtx)); });
    startSlave();
  }

  ~MoveFaults() override {
    if (slave) {
      slave->kill();
      (void)slave->wait(bg.withTimeout(10s));
    }
    serveCtx.cancel();
    if (listener.joinable()) listener.join();
  }

  void startSlave() {
    // Absolute: env looks a bare name up on the search path it was given.
    std::string binary = fs::absolute(test::binaryDir() / "quaybox").string();
    auto child = ChildProcess::start(
        bg,
        {"env", "DBUS_SYSTEM_BUS_ADDRESS=" + slaveBus, "PATH=" + slaveWrap.bin() + ":" + slavePath,
         binary, "-config", (dir / "slave.toml").string(), "-mode", "slave"},
        {});
    ASSERT_TRUE(child) << child.error().message();
    slave = std::move(*child);
    ASSERT_TRUE(waitOnline(true, 30s)) << slave->errorOutput();
  }

  void restartSlave() {
    slave->kill();
    (void)slave->wait(bg.withTimeout(10s));
    ASSERT_TRUE(waitOnline(false, 30s));
    startSlave();
  }

  bool waitOnline(bool want, Duration limit) {
    for (auto until = Clock::now() + limit; Clock::now() < until;) {
      if (manager.node("slave1").has_value() == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Polls for at most limit.
  template <class F>
  bool eventually(F&& ok, Duration limit = 20s) {
    for (auto until = Clock::now() + limit; Clock::now() < until;) {
      if (ok()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return ok();
  }

  void inject(Fault f) {
    switch (f) {
      case Fault::Cut:
        if (auto l = manager.remoteFor("slave1")->currentLink()) (void)(*l)->Close();
        break;
      case Fault::Kill:
        slave->kill();
        break;
      case Fault::Cancel:
        moveCtx.cancel();
        break;
      case Fault::SendFails:
        (tc.toSlave ? masterWrap : slaveWrap).arm("send");
        break;
      case Fault::ReceiveFails:
        (tc.toSlave ? slaveWrap : masterWrap).arm("receive");
        break;
    }
  }

  void at(Phase p) {
    if (p == tc.phase && !fired.exchange(true)) inject(tc.fault);
  }

  void onLocal(const std::string& op, bool after) {
    if (op == "Poweroff" && after && tc.toSlave) at(Phase::Poweroff);
    if (op == "FinishImport" && !after && !tc.toSlave) at(Phase::Switch);
  }

  std::string drivePath(const std::string& nodeName) {
    return nodeName == "slave1" ? slaveDrive.path().string() : masterDrive.path().string();
  }

  // One move with the case's fault; returns its outcome.
  MigrateResult run(const std::string& id) {
    fired = false;
    wroteLate = false;
    moveCtx = bg.withCancel();
    // Streams that fail are armed before they start.
    bool early = tc.phase == Phase::Copy &&
                 (tc.fault == Fault::SendFails || tc.fault == Fault::ReceiveFails);
    if (early) at(Phase::Copy);
    if (tc.phase == Phase::Switch && tc.toSlave) {
      slaveWrap.arm("kill-on-finish");
      fired = true;
    }
    MoveOptions o;
    o.Target = tc.toSlave ? "slave1" : "test-node";
    int copies = 0, finals = 0;
    o.Progress = [&](const MoveProgress& p) {
      if (p.Phase == "copy" && ++copies == 2) at(Phase::Copy);
      if (p.Phase == "final" && ++finals == 2) at(Phase::Final);
      if (p.Phase == "cleanup") at(Phase::Cleanup);
      if (p.Phase == "start") at(Phase::Start);
    };
    o.WaitIdle = [&](const Context&) {
      // Written after the first copy: only the final stream carries it.
      writeFile(fs::path(drivePath(tc.toSlave ? "test-node" : "slave1")) / machine(id) / "late",
                late);
      wroteLate = true;
      if (tc.phase == Phase::Final &&
          (tc.fault == Fault::SendFails || tc.fault == Fault::ReceiveFails)) {
        at(Phase::Final);
      }
      at(Phase::Idle);
    };
    return manager.Migrate(moveCtx, id, o);
  }

  static std::string machine(const std::string& id) { return MachineName(id, KindUser); }

  test::TempDir dir;
  // The slave's fake systemd first: its bus and search path are handed to the slave; the master's
  // local host then puts its own on this process's.
  test::FakeSystemd slaveSystemd;
  const std::string slaveBus = envOr("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string slavePath = envOr("PATH");
  BtrfsImage masterDrive{512};
  BtrfsImage slaveDrive{512};
  test::LocalHost host{{masterDrive.path().string()}};
  BtrfsWrapper masterWrap;
  BtrfsWrapper slaveWrap;
  PathFirst masterPath{masterWrap.bin()};
  const std::string listen = test::freeLoopback() + ":7947";
  std::shared_ptr<SchedulingConfig> cfg = std::make_shared<SchedulingConfig>();
  std::unique_ptr<Store> store = [this] {
    auto s = OpenStore(dir / "master-state/state.json");
    if (!s) throw std::runtime_error(s.error().message());
    return std::move(*s);
  }();
  std::shared_ptr<test::FaultNode> node =
      std::make_shared<test::FaultNode>(std::shared_ptr<Node>(host.local.get(), [](Node*) {}));
  Manager manager{cfg, *store, node};
  Context serveCtx = bg.withCancel();
  std::jthread listener;
  std::unique_ptr<ChildProcess> slave;

  FaultCase tc{};
  std::atomic<bool> fired = false;
  bool wroteLate = false;
  Context moveCtx = bg.withCancel();
  // Both more than one chunk, so that a fault can fall between two of them.
  const std::string data = std::string(5 << 20, 'd') + "end";
  // Set per case: a final stream that a fault falls into needs more chunks than a transfer
  // has under way at once, or it could be across before the fault.
  std::string late;
};

TEST_F(MoveFaults, EveryPhaseSurvivesEveryFault) {
  const FaultCase cases[] = {
      {"to slave: link cut in the first copy", true, Phase::Copy, Fault::Cut, false},
      {"to slave: slave killed in the first copy", true, Phase::Copy, Fault::Kill, false},
      {"to slave: receive fails in the first copy", true, Phase::Copy, Fault::ReceiveFails, false},
      {"to slave: send fails in the first copy", true, Phase::Copy, Fault::SendFails, false},
      {"to slave: cancelled while waiting for idle", true, Phase::Idle, Fault::Cancel, false},
      {"to slave: slave killed at the power-off", true, Phase::Poweroff, Fault::Kill, false},
      {"to slave: link cut in the final stream", true, Phase::Final, Fault::Cut, false},
      {"to slave: send fails in the final stream", true, Phase::Final, Fault::SendFails, false},
      {"to slave: slave killed at the switch", true, Phase::Switch, Fault::Kill, false},
      {"to slave: cancelled at the cleanup", true, Phase::Cleanup, Fault::Cancel, true},
      {"to slave: slave killed at the start", true, Phase::Start, Fault::Kill, true},
      {"from slave: slave killed in the first copy", false, Phase::Copy, Fault::Kill, false},
      {"from slave: cancelled in the first copy", false, Phase::Copy, Fault::Cancel, false},
      {"from slave: send fails in the first copy", false, Phase::Copy, Fault::SendFails, false},
      {"from slave: link cut while waiting for idle", false, Phase::Idle, Fault::Cut, false},
      {"from slave: slave killed in the final stream", false, Phase::Final, Fault::Kill, false},
      {"from slave: receive fails in the final stream", false, Phase::Final, Fault::ReceiveFails,
       false},
      {"from slave: link cut at the switch", false, Phase::Switch, Fault::Cut, true},
      {"from slave: slave killed at the cleanup", false, Phase::Cleanup, Fault::Kill, true},
      {"from slave: cancelled at the start", false, Phase::Start, Fault::Cancel, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    tc = c;
    SCOPED_TRACE(tc.name);
    late =
        std::string(tc.phase == Phase::Final ? (transferAhead + 2) * transferChunk : 5 << 20, 'l');
    const std::string id = "UF" + std::to_string(++n);
    const std::string m = machine(id);
    const std::string from = tc.toSlave ? "test-node" : "slave1";
    const std::string to = tc.toSlave ? "slave1" : "test-node";

    // A running container on the source with files in its home.
    ASSERT_TRUE(manager.Owner(id, KindUser));
    ASSERT_TRUE(store->SetPlacement(id, from, drivePath(from)));
    auto ensured = manager.Ensure(bg, id, KindUser);
    ASSERT_TRUE(ensured.Err) << ensured.Err.error().message();
    writeFile(fs::path(drivePath(from)) / m / "data", data);

    auto r = run(id);
    EXPECT_TRUE(fired);
    masterWrap.disarm();
    slaveWrap.disarm();
    ASSERT_TRUE(r.Result) << (r.Err ? std::string("no error") : r.Err.error().message());
    if (tc.fault == Fault::Kill) restartSlave();
    ASSERT_TRUE(waitOnline(true, 30s));

    // The owner is on exactly one node, whose home is complete.
    const std::string at = store->Owner(id)->Node;
    const std::string other = at == from ? to : from;
    EXPECT_EQ(at, tc.moved ? to : from) << (r.Err ? "" : r.Err.error().message());
    if (at == to) {
      // Success, or only the start on the target failed.
      EXPECT_TRUE(r.Err || r.Err.error().message().starts_with("moved to "))
          << r.Err.error().message();
    } else {
      EXPECT_FALSE(r.Err);
    }
    // Compared, not printed: megabytes of text would bury the failure.
    EXPECT_TRUE(readFile(fs::path(drivePath(at)) / m / "data") == data);
    if (wroteLate) {
      EXPECT_TRUE(readFile(fs::path(drivePath(at)) / m / "late") == late);
    }
    if (!r.Result->LeftOld) {
      EXPECT_FALSE(fs::exists(fs::path(drivePath(other)) / m));
    }
    // Nothing of the move stays on either drive once the nodes have swept.
    EXPECT_TRUE(eventually([&] {
      return leftovers(masterDrive.path()).empty() && leftovers(slaveDrive.path()).empty();
    })) << ::testing::PrintToString(leftovers(masterDrive.path()))
        << ::testing::PrintToString(leftovers(slaveDrive.path()));

    // The container runs where the owner is; where the move could not start it, the error says
    // so and the next Ensure does.
    auto n = manager.node(at);
    ASSERT_TRUE(n);
    if (!eventually([&] { return (*n)->IsRunning(m); }, 6s)) {
      ASSERT_FALSE(r.Err);
      const std::string& msg = r.Err.error().message();
      EXPECT_TRUE(msg.find("restarting it on") != std::string::npos || msg.starts_with("moved to "))
          << msg;
      auto again = manager.Ensure(bg, id, KindUser);
      ASSERT_TRUE(again.Err) << again.Err.error().message();
      EXPECT_TRUE(eventually([&] { return (*n)->IsRunning(m); }, 10s));
    }
    // Room for the next cases.
    (void)(*n)->Poweroff(bg, m);
    (void)(*n)->WaitStopped(bg, m);
    (void)(*n)->DeleteHome(bg, drivePath(at), m);
    if (auto o = manager.node(other); o && r.Result->LeftOld) {
      (void)(*o)->DeleteHome(bg, drivePath(other), m);
    }
  }
}

// Every file under root with its bytes, and the subvolumes, by path inside root.
std::pair<std::map<std::string, std::string>, std::set<std::string>> contents(
    const fs::path& root) {
  std::pair<std::map<std::string, std::string>, std::set<std::string>> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    auto rel = fs::relative(e.path(), root).string();
    if (e.is_directory()) {
      if (subvolumeId(e.path().string())) out.second.insert(rel);
    } else {
      out.first[rel] = readFile(e.path());
    }
  }
  return out;
}

TEST_F(MoveFaults, AHomeHoldingSubvolumesMovesWholeToTheSlaveAndBack) {
  struct Case {
    std::string name;
    bool toSlave, running;
  };
  const Case cases[] = {
      {"idle, to the slave", true, false},
      {"running, to the slave", true, true},
      {"running, back from the slave", false, true},
  };
  fired = true;  // these moves run without a fault
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "UN" + std::to_string(++n);
    const std::string m = machine(id);
    const std::string from = c.toSlave ? "test-node" : "slave1";
    const std::string to = c.toSlave ? "slave1" : "test-node";
    ASSERT_TRUE(manager.Owner(id, KindUser));
    ASSERT_TRUE(store->SetPlacement(id, from, drivePath(from)));
    auto ensured = manager.Ensure(bg, id, KindUser);
    ASSERT_TRUE(ensured.Err) << ensured.Err.error().message();
    auto src = manager.node(from);
    ASSERT_TRUE(src);
    if (!c.running) {
      ASSERT_TRUE((*src)->Poweroff(bg, m));
      ASSERT_TRUE((*src)->WaitStopped(bg, m));
    }
    const fs::path home = fs::path(drivePath(from)) / m;
    fs::create_directories(home / "d");
    ASSERT_TRUE(createSubvolume((home / "d/nest").string()));
    ASSERT_TRUE(createSubvolume((home / "d/nest/deeper").string()));
    writeFile(home / "top", "top");
    writeFile(home / "d/nest/one", data);
    writeFile(home / "d/nest/deeper/two", "two");

    auto want = contents(home);
    MoveOptions o;
    o.Target = to;
    o.WaitIdle = [&](const Context&) {
      // After the first copy: only the final stream carries it.
      writeFile(home / "d/nest/deeper/two", "changed");
      ASSERT_TRUE(createSubvolume((home / "d/later").string()));
      writeFile(home / "d/later/three", "three");
      want = contents(home);
    };
    auto r = manager.Migrate(bg, id, o);
    ASSERT_TRUE(r.Err) << r.Err.error().message();
    EXPECT_EQ(store->Owner(id)->Node, to);
    const fs::path moved = fs::path(drivePath(to)) / m;
    auto got = contents(moved);
    EXPECT_TRUE(got.first == want.first);
    EXPECT_EQ(got.second, want.second);
    EXPECT_EQ(got.second.size(), c.running ? 3u : 2u);
    // The old home went with everything inside it.
    EXPECT_FALSE(fs::exists(home));
    EXPECT_TRUE(eventually([&] {
      return leftovers(masterDrive.path()).empty() && leftovers(slaveDrive.path()).empty();
    }));

    auto dst = manager.node(to);
    ASSERT_TRUE(dst);
    (void)(*dst)->Poweroff(bg, m);
    (void)(*dst)->WaitStopped(bg, m);
    ASSERT_TRUE((*dst)->DeleteHome(bg, drivePath(to), m));
    EXPECT_FALSE(fs::exists(moved));
  }
}

TEST_F(MoveFaults, AMasterStoppedMidMoveLeavesAStateAndDrivesALaterMoveCanUse) {
  const std::string id = "UR", m = machine(id);
  ASSERT_TRUE(manager.Owner(id, KindUser));
  ASSERT_TRUE(store->SetPlacement(id, "test-node", drivePath("test-node")));
  ASSERT_TRUE(manager.Ensure(bg, id, KindUser).Err);
  writeFile(masterDrive / m / "data", data);

  // The move stops dead after its first copy, as the master's process would: its link goes, its
  // node and manager are never heard of again.
  std::latch frozen(1), release(1);
  MoveOptions o;
  o.Target = "slave1";
  o.WaitIdle = [&](const Context&) {
    frozen.count_down();
    release.wait();
  };
  std::jthread old([&] { (void)manager.Migrate(bg, id, o); });
  frozen.wait();
  EXPECT_FALSE(leftovers(masterDrive.path()).empty());
  serveCtx.cancel();
  listener.join();
  if (auto l = manager.remoteFor("slave1")->currentLink()) (void)(*l)->Close();

  // A new master over the same state file and drives.
  auto local = NewLocal(hostConfig(*host.cfg));
  ASSERT_TRUE(local) << local.error().message();
  auto reopened = OpenStore(dir / "master-state/state.json");
  ASSERT_TRUE(reopened) << reopened.error().message();
  Manager next(cfg, **reopened, std::shared_ptr<Node>(std::move(*local)));
  Context nextCtx = bg.withCancel();
  std::jthread nextListener([&] { EXPECT_TRUE(next.ServeCluster(nextCtx)); });
  for (int i = 0; i < 600 && !next.node("slave1"); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(next.node("slave1"));

  EXPECT_EQ((*reopened)->Owner(id)->Node, "test-node");
  EXPECT_TRUE(readFile(masterDrive / m / "data") == data);
  EXPECT_TRUE(eventually([&] {
    return leftovers(masterDrive.path()).empty() && leftovers(slaveDrive.path()).empty();
  }));
  EXPECT_FALSE(fs::exists(slaveDrive / m));

  auto moved = next.Migrate(bg, id, MoveOptions{"slave1", false, {}, {}});
  ASSERT_TRUE(moved.Err) << moved.Err.error().message();
  EXPECT_TRUE(moved.Result->Started);
  EXPECT_TRUE(readFile(slaveDrive / m / "data") == data);
  EXPECT_EQ((*reopened)->Owner(id)->Node, "slave1");

  node->stop();
  release.count_down();
  old.join();
  nextCtx.cancel();
  nextListener.join();
}

}  // namespace
}  // namespace qb
