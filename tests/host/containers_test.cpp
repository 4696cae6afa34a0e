/*
 * Checks how a Local starts, lists, limits and stops containers, with a fake systemd recording the
 * commands and bus calls it gets. A start checks the name and drive, prepares the home,
 * environment file and root folder, runs systemd-run and waits for the machine to register. Tests
 * that start containers share a fixture with a btrfs drive, since homes are subvolumes with
 * quotas; the others just register machines with the fake. Several tests destroy the fake to see
 * what happens once the bus is gone.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "host/btrfs.h"
#include "host/local.h"
#include "support/btrfs_image.h"
#include "support/common.h"
#include "support/fake_systemd.h"
#include "support/local_host.h"
#include "support/paths.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BtrfsImage;
using test::FakeSystemd;
using test::LocalHost;
using test::readFile;
using test::writeFile;
using Call = FakeSystemd::Call;

using test::bg;

// -1 for a path that can't be read matches no real mode, so a missing file fails the comparison.
int modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

// A Local with one btrfs drive, for everything that starts containers.
struct StartFixture : ::testing::Test {
  // The order of these members matters: host is built from the image's path and fake refers into
  // host. Destruction runs the other way, so the host goes before the image it uses.
  BtrfsImage img;
  LocalHost host{{img.path().string()}, [](Config& c) {
                   c.ROBinds = {"/nix/var/{machine}/{machine}.d:/var/x", "/etc/resolv.conf"};
                 }};
  FakeSystemd& fake = *host.systemd;

  StartSpec spec(std::string machine, Size size = {2048, 0.125}) {
    StartSpec s;
    s.Machine = std::move(machine);
    s.Description = "Agent for <@U1>";
    // The quote and the backslash make each start exercise the escaping in the environment file.
    s.Secret = "se\"c\\ret";
    s.Size = size;
    s.Drive = img.path().string();
    s.StorageMaxMB = 600;
    return s;
  }
};

TEST_F(StartFixture, RunsSystemdRunWithTheWholeArgumentListInOrder) {
  // Binds that create folders go to a fresh LocalHost so that the paths are the test's own.
  test::TempDir shared;
  LocalHost h{{img.path().string()}, [&](Config& c) {
                c.ROBinds = {"/nix/var/{machine}/{machine}.d:/var/x", "/etc/resolv.conf"};
                c.RWBinds = {(shared / "srv/{machine}").string() + ":/shared",
                             (shared / "data/{machine}").string()};
              }};
  ASSERT_TRUE(h.local->Start(bg, spec("u-ab"))) << "start";
  auto runs = h.systemd->runs();
  ASSERT_EQ(runs.size(), 1u);
  const std::string machines = (h.dir / "machines/u-ab").string();
  const std::string env = (h.dir / "state/env/u-ab.env").string();
  // The order is systemd-run's options, then nspawn with its own, then the init to boot. The CPU
  // quota is 0.125 * 100 = 12.5, rounded to 13%. {machine} is replaced wherever it occurs, and a
  // bind without a target uses its source path inside too. The init path is canonical, so links on
  // the way to the system folder are resolved.
  const std::vector<std::string> want{
      "--unit=spawn-u-ab.service",
      "--collect",
      "--quiet",
      "--description=Agent for <@U1>",
      "--property=Type=notify",
      "--property=KillMode=mixed",
      "--property=Delegate=yes",
      "--property=MemoryMax=2048M",
      "--property=CPUQuota=13%",
      "systemd-nspawn",
      "--machine=u-ab",
      "--directory=" + machines,
      "--keep-unit",
      "--network-veth",
      // A user namespace of its own; every bind keeps the owners on disk.
      "--private-users=pick",
      "--private-users-ownership=auto",
      "--bind-ro=/nix/store:/nix/store:idmap",
      "--bind-ro=" + env + ":/var/lib/quaybox/agent.env:idmap",
      "--bind=" + (img / "u-ab").string() + ":/root:idmap",
      "--bind-ro=/nix/var/u-ab/u-ab.d:/var/x:idmap",
      "--bind-ro=/etc/resolv.conf:/etc/resolv.conf:idmap",
      "--bind=" + (shared / "srv/u-ab").string() + ":/shared:idmap",
      "--bind=" + (shared / "data/u-ab").string() + ":" + (shared / "data/u-ab").string() +
          ":idmap",
      (fs::canonical(h.dir / "system") / "init").string(),
  };
  EXPECT_EQ(runs[0], want);
  // Start makes the source folders of the writable binds, which didn't exist before.
  EXPECT_TRUE(fs::is_directory(shared / "srv/u-ab"));
  EXPECT_TRUE(fs::is_directory(shared / "data/u-ab"));
  EXPECT_TRUE(h.local->IsRunning("u-ab"));
}

TEST_F(StartFixture, ConfiguredBindsGetAnIdMappingUnlessTheyNameOne) {
  struct Case {
    std::string entry, arg;
  };
  // idmap is added unless the options already hold idmap, noidmap or rootidmap as a whole word,
  // which is why noidmapx still gets it. An escaped "\:" doesn't split the entry, a leading "+"
  // stays on the source alone, and an empty option list after a trailing ":" counts as none.
  const Case cases[] = {
      {"/a", "--bind-ro=/a:/a:idmap"},
      {"+/a", "--bind-ro=+/a:/a:idmap"},
      {"/a:/b", "--bind-ro=/a:/b:idmap"},
      {"/a\\:x:/b", "--bind-ro=/a\\:x:/b:idmap"},
      {"/a:/b:", "--bind-ro=/a:/b:idmap"},
      {"/a:/b:norbind", "--bind-ro=/a:/b:norbind,idmap"},
      {"/a:/b:norbind,noidmap", "--bind-ro=/a:/b:norbind,noidmap"},
      {"/a:/b:rootidmap", "--bind-ro=/a:/b:rootidmap"},
      {"/a:/b:idmap", "--bind-ro=/a:/b:idmap"},
      {"/a:/b:noidmapx", "--bind-ro=/a:/b:noidmapx,idmap"},
  };
  std::vector<std::string> entries, want;
  for (const auto& c : cases) {
    entries.push_back(c.entry);
    want.push_back(c.arg);
  }
  LocalHost h{{img.path().string()}, [&](Config& c) { c.ROBinds = entries; }};
  ASSERT_TRUE(h.local->Start(bg, spec("u-ab")));
  auto run = h.systemd->runs().at(0);
  // 19 arguments come before the configured binds, the last being the home's bind, and one after
  // them, the init. Adding an argument to Start shifts these numbers.
  ASSERT_EQ(run.size(), 20 + want.size());
  EXPECT_EQ(std::vector<std::string>(run.begin() + 19, run.end() - 1), want);
}

TEST_F(StartFixture, SizesBecomeMemoryAndRoundedCpuQuota) {
  struct Case {
    std::string machine;
    Size size;
    std::string memory, cpu;
  };
  // The quota is a percentage of one CPU, so 1.5 becomes 150%, and the half in 12.5 is rounded up.
  const Case cases[] = {
      {"u-q1", {2048, 0.125}, "--property=MemoryMax=2048M", "--property=CPUQuota=13%"},
      {"u-q2", {256, 0.25}, "--property=MemoryMax=256M", "--property=CPUQuota=25%"},
      {"u-q3", {1536, 1.5}, "--property=MemoryMax=1536M", "--property=CPUQuota=150%"},
      {"c-q4", {8192, 4}, "--property=MemoryMax=8192M", "--property=CPUQuota=400%"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(host.local->Start(bg, spec(c.machine, c.size))) << c.machine;
    auto run = fake.runs().back();
    // Positions 7 and 8 hold the memory and CPU properties in the argument list, so a new option
    // ahead of them would break this check.
    EXPECT_EQ(run[7], c.memory) << c.machine;
    EXPECT_EQ(run[8], c.cpu) << c.machine;
  }
}

TEST_F(StartFixture, WritesTheEnvironmentFileEscapedAndPrivate) {
  auto s = spec("u-env");
  s.Env = {{"A_QUOTE", "say \"hi\""}, {"B_SLASH", "C:\\dir\\"}, {"C_LINE", "one\ntwo"}};
  // A file left from before with a looser mode is tightened.
  const auto path = host.dir / "state/env/u-env.env";
  // Longer than the new content, so leftovers would show at the end if the file were overwritten
  // without being cut.
  writeFile(path, "OLD=\"stale and much longer than the new content will be, surely\"\n");
  fs::permissions(path, fs::perms(0644));

  ASSERT_TRUE(host.local->Start(bg, s));
  // The secret comes first, then the variables. Quotes and backslashes are escaped, while a line
  // break stays as it is inside the quotes.
  EXPECT_EQ(readFile(path),
            "GOOSE_SERVER__SECRET_KEY=\"se\\\"c\\\\ret\"\n"
            "A_QUOTE=\"say \\\"hi\\\"\"\n"
            "B_SLASH=\"C:\\\\dir\\\\\"\n"
            "C_LINE=\"one\ntwo\"\n");
  EXPECT_EQ(modeOf(path), 0600);
  // The agent read the secret back out of the bound file.
  ASSERT_NE(fake.agent("u-env"), nullptr);
  EXPECT_EQ(fake.agent("u-env")->secret(), s.Secret);
}

TEST_F(StartFixture, FreshEnvironmentFolderIsPrivate) {
  ASSERT_TRUE(host.local->Start(bg, spec("u-a")));
  EXPECT_EQ(modeOf(host.dir / "state/env"), 0700);
  EXPECT_EQ(modeOf(host.dir / "state/env/u-a.env"), 0600);
}

TEST_F(StartFixture, RootFolderIsRebuiltAndTheHomeKeptAtEveryStart) {
  const auto root = host.dir / "machines/u-a";
  // Stale files stand in for an earlier root. One is at a path Start writes itself and must end up
  // empty; the other must vanish.
  writeFile(root / "etc/os-release", "NAME=stale\n");
  writeFile(root / "var/leftover", "x");

  ASSERT_TRUE(host.local->Start(bg, spec("u-a")));
  EXPECT_FALSE(fs::exists(root / "var/leftover"));
  ASSERT_TRUE(fs::exists(root / "etc/os-release"));
  EXPECT_EQ(fs::file_size(root / "etc/os-release"), 0u);
  // The binds' mount points, the host's root's, so that they are root's inside as well.
  for (const char* dir : {"nix/store", "root", "var/lib/quaybox"}) {
    EXPECT_EQ(modeOf(root / dir), 0755) << dir;
  }
  // The home is a subvolume (its root inode is 256) with the quota applied.
  struct stat st {};
  ASSERT_EQ(::stat((img / "u-a").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, 256u);
  EXPECT_EQ(test::quotaLimit((img / "u-a").string()), std::to_string(600ll << 20));

  writeFile(img / "u-a/keep", "mine");
  writeFile(root / "var/leftover", "x");
  // The machine has to be gone before the second start reuses its name and root folder.
  ASSERT_TRUE(host.local->Poweroff(bg, "u-a"));
  ASSERT_TRUE(host.local->WaitStopped(bg, "u-a"));
  auto again = spec("u-a");
  again.StorageMaxMB = 700;
  ASSERT_TRUE(host.local->Start(bg, again));
  EXPECT_EQ(fake.runs().size(), 2u);
  EXPECT_FALSE(fs::exists(root / "var/leftover"));
  EXPECT_EQ(readFile(img / "u-a/keep"), "mine");
  // The new maximum reaches a home that already exists: 700 << 20 = 734003200 bytes in place of
  // 600 << 20 = 629145600.
  EXPECT_EQ(test::quotaLimit((img / "u-a").string()), std::to_string(700ll << 20));
}

TEST_F(StartFixture, AFreshStartBootsNoHomeAlreadyOnTheDrive) {
  // A fresh placement with no home there makes one and boots it.
  auto first = spec("u-new");
  first.Fresh = true;
  ASSERT_TRUE(host.local->Start(bg, first));
  EXPECT_EQ(fake.runs().size(), 1u);

  // A home left on the drive (here by hand) is not the owner's current one.
  ASSERT_TRUE(createSubvolume((img / "u-old").string()));
  writeFile(img / "u-old/notes", "old");
  auto s = spec("u-old");
  // Fresh says that no home is expected on this drive, so finding one is an error and not
  // something to boot.
  s.Fresh = true;
  auto r = host.local->Start(bg, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "node test-node already holds a home for u-old on " +
                                     img.path().string() +
                                     " that is not its current one; it was not started, and is "
                                     "kept");
  // Lets a caller tell this refusal from other failures without comparing the message.
  EXPECT_TRUE(isStaleHome(r.error()));
  // Still the one run from u-new: the refusal comes before systemd-run, and the old home's file is
  // untouched.
  EXPECT_EQ(fake.runs().size(), 1u);
  EXPECT_EQ(readFile(img / "u-old/notes"), "old");
  // The owner's placed start boots it as ever.
  s.Fresh = false;
  ASSERT_TRUE(host.local->Start(bg, s));
  EXPECT_EQ(fake.runs().size(), 2u);
}

TEST_F(StartFixture, FailingSystemdRunReportsStatusAndOutput) {
  // The blank space and line breaks around the output are trimmed in the error, which joins it to
  // the exit status on one line.
  fake.setRunMode(FakeSystemd::RunMode::Fail, 1,
                  "\n  Unit spawn-u-a.service was already loaded or has a fragment file.\n");
  auto r = host.local->Start(bg, spec("u-a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "systemd-run: exit status 1: Unit spawn-u-a.service was already loaded or has a "
            "fragment file.");
}

TEST_F(StartFixture, MachineThatNeverRegistersIsAskedFiftyTimes) {
  // systemd-run succeeds here but the machine never shows up, so Start gives up after 50 lookups
  // instead of waiting forever.
  fake.setRunMode(FakeSystemd::RunMode::NeverRegister);
  auto r = host.local->Start(bg, spec("u-late"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "u-late started but never registered with machined");
  EXPECT_EQ(fake.calls("GetMachine").size(), 50u);
}

TEST_F(StartFixture, RefusedNamesAndDrivesRunNothing) {
  struct Case {
    std::string machine, drive, err;
  };
  const std::string drive = img.path().string();
  // The explicit length keeps the zero byte in the name, which a plain literal would cut off, and
  // the message shows it as \x00. Drives are compared as text, so the same path with a trailing
  // slash isn't the configured one.
  const Case cases[] = {
      {"x-1", drive, "unexpected machine name \"x-1\""},
      {"U-1", drive, "unexpected machine name \"U-1\""},
      {"u-a/../../etc", drive, "unexpected machine name \"u-a/../../etc\""},
      {"c-..", drive, "unexpected machine name \"c-..\""},
      // nspawn would read what follows the ":" as the path inside the container.
      {"u-a:etc", drive, "unexpected machine name \"u-a:etc\""},
      {"c-x:y", drive, "unexpected machine name \"c-x:y\""},
      {std::string("u-a\0b", 5), drive, "unexpected machine name \"u-a\\x00b\""},
      {"u-a", drive + "/", "drive " + drive + "/ isn't configured on node test-node"},
      {"u-a", "/elsewhere", "drive /elsewhere isn't configured on node test-node"},
  };
  for (const auto& c : cases) {
    auto s = spec(c.machine);
    s.Drive = c.drive;
    auto r = host.local->Start(bg, s);
    ASSERT_FALSE(r) << c.machine;
    EXPECT_EQ(r.error().message(), c.err);
    // SetLimits takes no drive, so it is tried just in the cases where the name is what's wrong.
    if (c.drive == drive) {
      auto limits = host.local->SetLimits(bg, c.machine, {256, 0.25});
      ASSERT_FALSE(limits) << c.machine;
      EXPECT_EQ(limits.error().message(), c.err);
    }
  }
  // A refusal comes before any effect: nothing is run, no property is set and no folder is made.
  EXPECT_TRUE(fake.runs().empty());
  EXPECT_TRUE(fake.calls("SetUnitProperties").empty());
  EXPECT_FALSE(fs::exists(host.dir / "state/env"));
  EXPECT_FALSE(fs::exists(host.dir / "machines"));
}

TEST(Running, ListsOurMachinesInOrderWithRegistrationTimes) {
  LocalHost host;
  auto& fake = *host.systemd;
  fake.addMachine("u-a");
  fake.addMachine("other-vm");
  fake.addMachine("c-b", FakeSystemd::Timestamp::Missing);
  fake.addMachine("u-c", FakeSystemd::Timestamp::NotUnsigned);
  fake.addMachine("C-upper");
  auto running = host.local->Running(bg);
  ASSERT_TRUE(running) << running.error().message();
  // other-vm and C-upper are left out for lack of a lower-case u- or c- prefix. A timestamp that
  // is missing or of the wrong type gives an empty Time and keeps the machine in the list.
  const std::vector<RunningMachine> want{
      {"u-a", Time(std::chrono::microseconds(fake.timestamp("u-a")))},
      {"c-b", Time{}},
      {"u-c", Time{}},
  };
  EXPECT_EQ(*running, want);
}

TEST(Running, FailsWhenTheBusIsGone) {
  LocalHost host;
  // Destroying the fake takes the bus away. Running reports that as an error, so it can't be
  // mistaken for an empty list.
  host.systemd.reset();
  EXPECT_FALSE(host.local->Running(bg));
}

// False covers "not running" as well as "couldn't ask", so a caller can't conclude from it that
// the machine has stopped.
TEST(IsRunning, FalseOnAnyFailure) {
  LocalHost host;
  host.systemd->addMachine("u-a");
  EXPECT_TRUE(host.local->IsRunning("u-a"));
  EXPECT_FALSE(host.local->IsRunning("u-b"));
  EXPECT_FALSE(host.local->IsRunning(""));
  host.systemd.reset();
  EXPECT_FALSE(host.local->IsRunning("u-a"));
}

TEST(Poweroff, KillsTheLeaderWithSignal38) {
  LocalHost host;
  auto& fake = *host.systemd;
  fake.addMachine("u-a");
  ASSERT_TRUE(host.local->Poweroff(bg, "u-a"));
  // 38 is SIGRTMIN+4 with glibc, which systemd takes as the order to power off when it runs as
  // init. It goes to the leader alone, so that init can stop the rest itself.
  EXPECT_EQ(fake.calls("KillMachine"),
            (std::vector<Call>{{"KillMachine", {"u-a", "leader", "38"}}}));
  EXPECT_FALSE(host.local->IsRunning("u-a"));

  // The machine is gone by now, and the bus error's text comes through unchanged.
  auto r = host.local->Poweroff(bg, "u-a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "No machine 'u-a' known");
}

TEST(WaitStopped, ReturnsAtOnceForAStoppedMachine) {
  LocalHost host;
  ASSERT_TRUE(host.local->WaitStopped(bg, "u-none"));
  EXPECT_EQ(host.systemd->calls("GetMachine").size(), 1u);
}

TEST(WaitStopped, ReturnsWhenTheMachineGoes) {
  LocalHost host;
  auto& fake = *host.systemd;
  // Keeps the machine registered after the kill, so that WaitStopped finds it running and really
  // has to wait.
  fake.setIgnoreKill(true);
  fake.addMachine("u-a");
  ASSERT_TRUE(host.local->Poweroff(bg, "u-a"));
  // Declared after host, so the thread is joined before the fake it uses is destroyed.
  std::jthread stopper([&] {
    // The machine goes only once WaitStopped has seen it running.
    while (fake.calls("GetMachine").empty()) std::this_thread::sleep_for(10ms);
    fake.removeMachine("u-a");
  });
  ASSERT_TRUE(host.local->WaitStopped(bg, "u-a"));
  EXPECT_FALSE(fake.registered("u-a"));
}

TEST(WaitStopped, FailsAtTheCallersEarlierDeadline) {
  LocalHost host;
  host.systemd->setIgnoreKill(true);
  host.systemd->addMachine("u-a");
  // The machine never goes, so the caller's 600ms decide when the wait ends, and the error names
  // the machine rather than the expired context.
  auto r = host.local->WaitStopped(bg.withTimeout(600ms), "u-a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "u-a didn't stop in time");
}

TEST(SetLimits, SendsBytesAndMicrosecondsAtRuntime) {
  LocalHost host;
  auto& fake = *host.systemd;
  fake.addMachine("u-a");
  ASSERT_TRUE(host.local->SetLimits(bg, "u-a", {2048, 0.25}));
  ASSERT_TRUE(host.local->SetLimits(bg, "u-a", {1536, 1.5}));
  // Memory is sent in bytes, 2048 * 1048576 = 2147483648, and CPU in microseconds per second, so
  // 0.25 becomes 250000. "true" asks systemd for a runtime change that isn't kept across a reboot,
  // and t is the D-Bus type for an unsigned 64-bit number.
  EXPECT_EQ(
      fake.calls("SetUnitProperties"),
      (std::vector<Call>{
          {"SetUnitProperties",
           {"spawn-u-a.service", "true", "MemoryMax=t:2147483648", "CPUQuotaPerSecUSec=t:250000"}},
          {"SetUnitProperties",
           {"spawn-u-a.service", "true", "MemoryMax=t:1610612736", "CPUQuotaPerSecUSec=t:1500000"}},
      }));
  // u-b was never started, so systemd knows no such unit and its error is handed on.
  auto r = host.local->SetLimits(bg, "u-b", {256, 0.25});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Unit spawn-u-b.service not found.");
}

}  // namespace
}  // namespace qb
