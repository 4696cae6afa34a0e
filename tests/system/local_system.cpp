// Local against the real platform: systemd's manager, machined, systemd-nspawn and btrfs quotas
// in the systemd container that testbed.sh boots and runs this program in. The container build
// at QB_TESTBED_SYSTEM starts the test agent (echo) on port 1984; QB_TESTBED_BROKEN's init
// cannot run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "host/local.h"
#include "platform/dbus.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/paths.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

const std::string drivePath = env("QB_TESTBED_DRIVE");

// The trimmed output of a command that must succeed.
std::string run(std::vector<std::string> argv) {
  auto r = runCommand(Context::background(), Command{argv, true, std::nullopt});
  EXPECT_TRUE(r.status) << argv[0] << ": " << r.status.error().message() << ": " << r.output;
  return std::string(trimSpace(r.output));
}

std::string unitProperty(const std::string& machine, const std::string& property) {
  return run({"systemctl", "show", unitName(machine), "--property=" + property, "--value"});
}

// Polls cond every 200 ms for up to a minute: the platform settles in its own time, and only
// that it settles is checked.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 300; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return cond();
}

// The container's first process, whose /proc root shows the container's own file system.
std::string leaderRoot(const std::string& machine) {
  return "/proc/" + run({"machinectl", "show", machine, "--property=Leader", "--value"}) + "/root";
}

const std::string systemPath = env("QB_TESTBED_SYSTEM");

// Runs a program of the test build in all of the machine's namespaces as its root: what the
// agent can do, or anything a message talks it into.
ProcessResult inside(const std::string& machine, const std::vector<std::string>& argv) {
  auto leader = run({"machinectl", "show", machine, "--property=Leader", "--value"});
  std::vector<std::string> cmd{"nsenter", "-t", leader, "-a", "--"};
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  return runCommand(Context::background().withTimeout(30s), Command{cmd, true, std::nullopt});
}

std::vector<std::string> busybox(std::vector<std::string> args) {
  args.insert(args.begin(), systemPath + "/bin/busybox");
  return args;
}

// btrfs-progs and its libraries, copied into the test build.
std::vector<std::string> btrfs(std::vector<std::string> args) {
  args.insert(args.begin(), {systemPath + "/lib/ld-linux-x86-64.so.2", "--library-path",
                             systemPath + "/lib", systemPath + "/bin/btrfs"});
  return args;
}

// A file written into the container by its root.
void writeInside(const std::string& machine, const std::string& path, const std::string& text) {
  auto r = inside(machine, busybox({"sh", "-c", "printf %s \"$1\" > \"$2\"", "sh", text, path}));
  EXPECT_TRUE(r.status) << r.status.error().message() << ": " << r.output;
}

// The first line of a process's UID map: "0 <first host UID> <count>".
std::vector<std::string> uidMap(const std::string& machine) {
  auto leader = run({"machinectl", "show", machine, "--property=Leader", "--value"});
  std::string first = test::readFile("/proc/" + leader + "/uid_map");
  first = first.substr(0, first.find('\n'));
  std::istringstream words(first);
  std::vector<std::string> fields;
  for (std::string f; words >> f;) fields.push_back(f);
  return fields;
}

std::shared_ptr<Config> testConfig(const std::string& system, Duration bootTimeout) {
  auto cfg = std::make_shared<Config>();
  cfg->System = system;
  cfg->Cluster.Name = "testbed";
  cfg->BootTimeout = bootTimeout;
  cfg->Drives.push_back(DriveConfig{.Path = drivePath});
  return cfg;
}

StartSpec spec(const std::string& machine) {
  StartSpec s;
  s.Machine = machine;
  s.Description = "testbed container " + machine;
  // Quote and backslash: the agent only accepts it if the file's escapes were right.
  s.Secret = "sec\"ret\\" + machine;
  s.Size = Size{2048, 1};
  s.Drive = drivePath;
  s.StorageMaxMB = 600;
  s.Env = {{"GOOSE_MODEL", "test-model"}};
  return s;
}

// The IPv4 addresses machined reports for the machine, dotted.
std::vector<std::string> ipv4Addresses(SystemBus& bus, const std::string& machine) {
  std::vector<std::string> out;
  auto list = bus.GetMachineAddresses(machine);
  EXPECT_TRUE(list) << list.error().message();
  if (!list) return out;
  for (const auto& a : *list) {
    if (a.family == 2 && a.bytes.size() == 4) {
      out.push_back(fmt::format("{}.{}.{}.{}", a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]));
    }
  }
  return out;
}

// Sends one message through the agent's echo session and returns what comes back.
std::string echo(msgConn& conn, const std::string& text) {
  auto ctx = Context::background().withTimeout(30s);
  auto w = conn.Write(ctx, text);
  EXPECT_TRUE(w) << w.error().message();
  auto r = conn.Read(ctx);
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::string(r->begin(), r->end()) : "";
}

class RealHost : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(drivePath.empty()) << "run by testbed.sh, inside the test systemd container";
    auto l = NewLocal(hostConfig(*testConfig(env("QB_TESTBED_SYSTEM"), 60s)));
    ASSERT_TRUE(l) << l.error().message();
    local = l->release();
    auto b = SystemBus::connect();
    ASSERT_TRUE(b) << b.error().message();
    bus = b->release();
  }
  static void TearDownTestSuite() {
    delete local;
    delete bus;
  }

  void SetUp() override { ASSERT_NE(local, nullptr); }

  // Leaves no container, unit or home behind for the next test.
  void TearDown() override {
    for (const auto& m : started) stop(m);
    for (const auto& m : started) {
      std::error_code ec;
      if (fs::exists(drivePath + "/" + m, ec)) {
        EXPECT_TRUE(local->DeleteHome(ctx, drivePath, m));
      }
    }
  }

  Status start(const StartSpec& s) {
    started.push_back(s.Machine);
    return local->Start(ctx, s);
  }

  void stop(const std::string& machine) {
    if (local->IsRunning(machine)) {
      auto off = local->Poweroff(ctx, machine);
      EXPECT_TRUE(off) << off.error().message();
    }
    auto stopped = local->WaitStopped(ctx, machine);
    EXPECT_TRUE(stopped) << stopped.error().message();
    EXPECT_FALSE(local->IsRunning(machine));
    // "--collect": the unit goes away once the container has ended, whatever its result.
    EXPECT_TRUE(eventually([&] { return unitProperty(machine, "LoadState") == "not-found"; }))
        << unitName(machine) << " is still loaded: "
        << run({"systemctl", "show", unitName(machine),
                "--property=LoadState,ActiveState,SubState,ControlGroup"});
  }

  inline static Local* local = nullptr;
  inline static SystemBus* bus = nullptr;
  Context ctx = Context::background().withTimeout(5min);
  std::vector<std::string> started;
};

TEST_F(RealHost, StartBootsAndRegistersTheContainerUnderRealSystemd) {
  auto s = spec("u-alpha");
  auto before = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  auto st = start(s);
  auto after = std::chrono::ceil<std::chrono::microseconds>(std::chrono::system_clock::now());
  ASSERT_TRUE(st) << st.error().message();

  EXPECT_TRUE(local->IsRunning("u-alpha"));
  auto running = local->Running(ctx);
  ASSERT_TRUE(running) << running.error().message();
  auto it = std::find_if(running->begin(), running->end(),
                         [](const RunningMachine& m) { return m.Name == "u-alpha"; });
  ASSERT_NE(it, running->end());
  EXPECT_GE(it->Since, before);
  EXPECT_LE(it->Since, after);

  // What systemd made of the start's properties.
  EXPECT_EQ(unitProperty("u-alpha", "ActiveState"), "active");
  EXPECT_EQ(unitProperty("u-alpha", "Description"), s.Description);
  EXPECT_EQ(unitProperty("u-alpha", "MemoryMax"), "2147483648");
  EXPECT_EQ(unitProperty("u-alpha", "CPUQuotaPerSecUSec"), "1s");
  EXPECT_EQ(unitProperty("u-alpha", "KillMode"), "mixed");
  EXPECT_EQ(unitProperty("u-alpha", "Delegate"), "yes");

  // The home: a subvolume of its own (its root is inode 256) with the quota in bytes.
  const std::string home = drivePath + "/u-alpha";
  struct stat hs {};
  ASSERT_EQ(stat(home.c_str(), &hs), 0);
  EXPECT_EQ(hs.st_ino, 256u);
  // -F: with the home's group, which holds the limit.
  auto qgroups = run({"btrfs", "qgroup", "show", "-r", "--raw", "-F", home});
  EXPECT_NE(qgroups.find(" 629145600"), std::string::npos) << qgroups;

  // Inside: the home at /root, the environment file read-only, an empty os-release.
  const std::string inside = leaderRoot("u-alpha");
  writeInside("u-alpha", "/root/marker", "from inside");
  EXPECT_EQ(test::readFile(home + "/marker"), "from inside");
  const std::string envInside = inside + "/var/lib/quaybox/agent.env";
  EXPECT_EQ(test::readFile(envInside), test::readFile("/var/lib/quaybox/env/u-alpha.env"));
  EXPECT_NE(test::readFile(envInside).find("GOOSE_MODEL=\"test-model\"\n"), std::string::npos);
  int fd = open(envInside.c_str(), O_WRONLY);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, EROFS);
  if (fd >= 0) close(fd);
  EXPECT_EQ(fs::file_size(inside + "/etc/os-release"), 0u);
}

TEST_F(RealHost, DialAgentReachesTheAgentOnTheVethAddress) {
  auto s = spec("u-beta");
  auto st = start(s);
  ASSERT_TRUE(st) << st.error().message();

  auto conn = local->DialAgent(ctx, "u-beta", s.Secret);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(echo(**conn, "ping"), "ping");
  EXPECT_TRUE((*conn)->Close());

  auto addrs = ipv4Addresses(*bus, "u-beta");
  ASSERT_FALSE(addrs.empty());
  EXPECT_FALSE(addrs[0].starts_with("169.254.")) << addrs[0];

  auto refused = local->DialAgent(ctx, "u-beta", "wrong");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("connecting to goose: "))
      << refused.error().message();
}

TEST_F(RealHost, SetLimitsChangesTheRunningUnit) {
  auto st = start(spec("u-gamma"));
  ASSERT_TRUE(st) << st.error().message();

  auto set = local->SetLimits(ctx, "u-gamma", Size{1024, 0.25});
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(unitProperty("u-gamma", "MemoryMax"), "1073741824");
  EXPECT_EQ(unitProperty("u-gamma", "CPUQuotaPerSecUSec"), "250ms");

  auto unknown = local->SetLimits(ctx, "u-nobody", Size{1024, 1});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("spawn-u-nobody.service"), std::string::npos)
      << unknown.error().message();
}

TEST_F(RealHost, PoweroffEndsTheContainerAndTheSameMachineStartsAgain) {
  auto s = spec("u-delta");
  auto st = start(s);
  ASSERT_TRUE(st) << st.error().message();
  test::writeFile(drivePath + "/u-delta/kept", "home survives");
  writeInside("u-delta", "/etc/scratch", "root does not");
  EXPECT_TRUE(fs::exists(leaderRoot("u-delta") + "/etc/scratch"));

  auto del = local->DeleteHome(ctx, drivePath, "u-delta");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "u-delta is running");
  EXPECT_TRUE(fs::exists(drivePath + "/u-delta/kept"));

  auto off = local->Poweroff(ctx, "u-delta");
  ASSERT_TRUE(off) << off.error().message();
  auto stopped = local->WaitStopped(ctx, "u-delta");
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_FALSE(local->IsRunning("u-delta"));
  ASSERT_TRUE(eventually([] { return unitProperty("u-delta", "LoadState") == "not-found"; }));

  st = start(s);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(local->IsRunning("u-delta"));
  const std::string inside = leaderRoot("u-delta");
  EXPECT_EQ(test::readFile(inside + "/root/kept"), "home survives");
  EXPECT_FALSE(fs::exists(inside + "/etc/scratch"));
  auto conn = local->DialAgent(ctx, "u-delta", s.Secret);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(echo(**conn, "again"), "again");
}

TEST_F(RealHost, TwoContainersRunAtOnceWithTheirOwnAddresses) {
  auto one = spec("u-one"), two = spec("c-two");
  auto st = start(one);
  ASSERT_TRUE(st) << st.error().message();
  st = start(two);
  ASSERT_TRUE(st) << st.error().message();

  auto c1 = local->DialAgent(ctx, "u-one", one.Secret);
  ASSERT_TRUE(c1) << c1.error().message();
  auto c2 = local->DialAgent(ctx, "c-two", two.Secret);
  ASSERT_TRUE(c2) << c2.error().message();
  EXPECT_EQ(echo(**c1, "to one"), "to one");
  EXPECT_EQ(echo(**c2, "to two"), "to two");

  auto running = local->Running(ctx);
  ASSERT_TRUE(running) << running.error().message();
  std::vector<std::string> names;
  for (const auto& m : *running) names.push_back(m.Name);
  // machined also lists the outer itself as ".host"; it is none of ours.
  auto all = bus->ListMachines();
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_TRUE(std::any_of(all->begin(), all->end(),
                          [](const MachineEntry& m) { return m.name == ".host"; }));
  EXPECT_TRUE(std::all_of(names.begin(), names.end(), [](const std::string& n) { return ours(n); }))
      << fmt::format("{}", fmt::join(names, " "));
  EXPECT_NE(std::find(names.begin(), names.end(), "u-one"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "c-two"), names.end());

  auto a1 = ipv4Addresses(*bus, "u-one"), a2 = ipv4Addresses(*bus, "c-two");
  ASSERT_FALSE(a1.empty());
  ASSERT_FALSE(a2.empty());
  EXPECT_NE(a1[0], a2[0]);
}

// The container's root is root only in a user namespace of its own: btrfs refuses it what
// would reach beyond its home, while its files on disk keep the owners the host gives them.
TEST_F(RealHost, ContainerRootCannotReachOtherHomesOrTheLimits) {
  auto alice = spec("u-alice"), bob = spec("u-bob");
  bob.StorageMaxMB = 500;
  auto st = start(alice);
  ASSERT_TRUE(st) << st.error().message();
  st = start(bob);
  ASSERT_TRUE(st) << st.error().message();
  const std::string aliceHome = drivePath + "/u-alice", bobHome = drivePath + "/u-bob";
  test::writeFile(bobHome + "/precious", "bob's");
  const std::string bobId = run({"btrfs", "inspect-internal", "rootid", bobHome});
  auto limit = [](const std::string& home) {
    return run({"btrfs", "qgroup", "show", "-r", "--raw", "-F", home});
  };
  const std::string aliceLimit = limit(aliceHome), bobLimit = limit(bobHome);
  ASSERT_NE(aliceLimit.find(" 629145600"), std::string::npos) << aliceLimit;
  ASSERT_NE(bobLimit.find(" 524288000"), std::string::npos) << bobLimit;

  // Each its own range of host UIDs, none of them the host's root.
  auto aliceMap = uidMap("u-alice"), bobMap = uidMap("u-bob");
  ASSERT_EQ(aliceMap.size(), 3u);
  ASSERT_EQ(bobMap.size(), 3u);
  EXPECT_EQ(aliceMap[0], "0");
  EXPECT_NE(aliceMap[1], "0");
  EXPECT_NE(bobMap[1], "0");
  EXPECT_NE(aliceMap[1], bobMap[1]);

  const std::vector<std::vector<std::string>> attempts{
      {"qgroup", "limit", "none", "/root"},
      {"subvolume", "list", "/root"},
      {"subvolume", "delete", "--subvolid", bobId, "/root"},
      {"quota", "disable", "/root"},
  };
  for (const auto& a : attempts) {
    auto r = inside("u-alice", btrfs(a));
    EXPECT_FALSE(r.status) << fmt::format("btrfs {} succeeded: {}", fmt::join(a, " "), r.output);
    EXPECT_EQ(r.output.find("u-bob"), std::string::npos) << r.output;
  }
  EXPECT_EQ(test::readFile(bobHome + "/precious"), "bob's");
  EXPECT_EQ(run({"btrfs", "inspect-internal", "rootid", bobHome}), bobId);
  // Quotas are still on (show fails without them) with both limits as they were.
  EXPECT_EQ(limit(aliceHome), aliceLimit);
  EXPECT_EQ(limit(bobHome), bobLimit);

  // What its root writes in its home is the host's root's on disk, as before user namespaces.
  writeInside("u-alice", "/root/mine", "written inside");
  struct stat fst {};
  ASSERT_EQ(stat((aliceHome + "/mine").c_str(), &fst), 0);
  EXPECT_EQ(fst.st_uid, 0u);
  EXPECT_EQ(fst.st_gid, 0u);
  EXPECT_EQ(test::readFile(aliceHome + "/mine"), "written inside");

  // The environment file (0600, the host's root's) reads inside, and only reads.
  auto cat = inside("u-alice", busybox({"cat", "/var/lib/quaybox/agent.env"}));
  ASSERT_TRUE(cat.status) << cat.status.error().message() << ": " << cat.output;
  EXPECT_EQ(cat.output, test::readFile("/var/lib/quaybox/env/u-alice.env"));
  auto append = inside("u-alice", busybox({"sh", "-c", "echo X=1 >> /var/lib/quaybox/agent.env"}));
  EXPECT_FALSE(append.status) << append.output;
  EXPECT_EQ(test::readFile("/var/lib/quaybox/env/u-alice.env"), cat.output);
  // A remount cannot lift the read-only bind either.
  auto remount =
      inside("u-alice", busybox({"mount", "-o", "remount,bind,rw", "/var/lib/quaybox/agent.env"}));
  EXPECT_FALSE(remount.status) << remount.output;
}

// Its init's interpreter is outside /nix/store, so it never boots: the start or the wait for
// the agent ends in an error of its own, within their limits.
TEST_F(RealHost, AContainerWhoseInitFailsEndsInAnError) {
  auto broken = NewLocal(hostConfig(*testConfig(env("QB_TESTBED_BROKEN"), 5s)));
  ASSERT_TRUE(broken) << broken.error().message();
  auto s = spec("u-broken");
  started.push_back(s.Machine);

  auto st = (*broken)->Start(ctx, s);
  if (!st) {
    EXPECT_EQ(st.error().message(), "u-broken started but never registered with machined");
  } else {
    auto conn = (*broken)->DialAgent(ctx, "u-broken", s.Secret);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().message().starts_with("goose didn't answer on port 1984 within 5s"))
        << conn.error().message();
  }
}

}  // namespace
}  // namespace qb
