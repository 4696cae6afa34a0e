#include "host/local.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "host/btrfs.h"
#include "platform/process.h"
#include "support/btrfs_image.h"
#include "support/common.h"
#include "support/fake_systemd.h"
#include "support/local_host.h"
#include "support/paths.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using test::BtrfsImage;
using test::FakeSystemd;
using test::LocalHost;
using test::mustRun;
using test::TempDir;
using test::writeFile;

using test::bg;

// Sets an environment variable for the life of the guard.
class EnvGuard {
 public:
  // Keeps the name as a pointer, so it must outlive the guard, as a literal does. The old value is
  // copied before setenv, which may invalidate what getenv returned.
  EnvGuard(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    setenv(name, value.c_str(), 1);
  }
  ~EnvGuard() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty when the variable was unset, which is not the same as set to "": the destructor then
  // removes it.
  std::optional<std::string> old_;
};

// A configuration whose system build holds an init, with no reserve and no drives.
std::shared_ptr<Config> baseConfig(const TempDir& dir) {
  writeFile(dir / "system/init", "");
  auto c = std::make_shared<Config>();
  c->System = (dir / "system").string();
  c->HostReserve = {0, 0};
  c->Cluster.Name = "n1";
  return c;
}

// The message of the refusal, or "" when the node could be built.
std::string newLocalError(std::shared_ptr<Config> cfg) {
  auto l = NewLocal(hostConfig(*cfg));
  return l ? "" : l.error().message();
}

// The link leads to an empty folder, and the error names that folder and not the link. For a
// missing build only the failure matters, not its text.
TEST(NewLocal, ResolvesTheBuildAndNeedsItsInit) {
  TempDir dir;
  auto cfg = baseConfig(dir);
  fs::create_directory(dir / "empty");
  fs::create_directory_symlink(dir / "empty", dir / "link");
  cfg->System = (dir / "link").string();
  EXPECT_EQ(newLocalError(cfg),
            fs::canonical(dir / "empty").string() +
                " has no init. Is it a NixOS build with boot.isContainer = true?");

  cfg->System = (dir / "missing").string();
  EXPECT_NE(newLocalError(cfg), "");
}

// Relies on the temporary folder itself not being on btrfs. The drive folder doesn't exist yet
// when the check runs.
TEST(NewLocal, RefusesADriveNotOnBtrfs) {
  TempDir dir;
  auto cfg = baseConfig(dir);
  cfg->Drives = {DriveConfig{(dir / "drive").string(), "0G", 0}};
  EXPECT_EQ(newLocalError(cfg), (dir / "drive").string() + " is not on a btrfs filesystem");
}

// ramfs can't be mounted with an ID mapping, so a container could not be given a build from it
// without running as the host's root.
TEST(NewLocal, RefusesAHostThatCantBindWithIdMappings) {
  TempDir dir;
  auto cfg = baseConfig(dir);
  const auto ram = dir / "ram";
  fs::create_directory(ram);
  mustRun({"mount", "-t", "ramfs", "ramfs", ram.string()});
  writeFile(ram / "system/init", "");
  cfg->System = (ram / "system").string();
  auto err = newLocalError(cfg);
  // Unmounted before dir goes out of scope, since a folder that is still a mount point can't be
  // removed. The error is already held in err, so the comparison can wait.
  mustRun({"umount", ram.string()});
  EXPECT_EQ(err, (ram / "system").string() +
                     " can't be bound into a container with its owners kept (mount_setattr: "
                     "invalid argument): quaybox runs every container in a user namespace of its "
                     "own with idmapped binds, which needs Linux 5.15 or newer with user "
                     "namespaces enabled and a file system that supports idmapped mounts");

  // The same check passes where the drive, the build and the state folder are.
  BtrfsImage img;
  LocalHost host({img.path().string()},
                 [&](Config& c) { c.StateDir = (dir / "not/yet/made").string(); });
  // Checking a state folder that doesn't exist yet must not create it or its parents.
  EXPECT_FALSE(fs::exists(dir / "not"));
}

TEST(NewLocal, RefusesAReserveThatLeavesNothing) {
  TempDir dir;
  auto cfg = baseConfig(dir);
  // 2^40 MB is far more memory than a host has, so nothing is left whatever the machine. The shift
  // needs the 64-bit operand, as an int can't be shifted by 40.
  cfg->HostReserve = {int64_t{1} << 40, 0};
  // Only the start is compared, because the rest depends on the machine running the test.
  const std::string want =
      fmt::format("host_reserve ({}) leaves nothing on this node (", cfg->HostReserve);
  auto err = newLocalError(cfg);
  EXPECT_EQ(err.substr(0, want.size()), want) << err;
}

TEST(NewLocal, ReportsAnUnreachableBus) {
  TempDir dir;
  // Must be in place before NewLocal connects; no socket exists at that path.
  EnvGuard bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
  auto err = newLocalError(baseConfig(dir));
  // 30 is the length of the prefix, and the size check after it makes sure that a cause follows.
  EXPECT_EQ(err.substr(0, 30), "connecting to the system bus: ") << err;
  EXPECT_GT(err.size(), 30u);
}

TEST(NewLocal, PreparesDrivesAndMeasuresCapacity) {
  BtrfsImage img;
  auto drive = (img / "homes").string();
  LocalHost host({drive}, [](Config& c) { c.HostReserve = {1, 0.5}; });
  EXPECT_EQ(host.local->Name(), "test-node");
  // The reserve of 1 MB and 0.5 CPUs is taken off the total, each exactly once.
  EXPECT_EQ(host.local->capacity().Usable.MemoryMB, host.local->capacity().Total.MemoryMB - 1);
  EXPECT_EQ(host.local->capacity().Usable.CPUs, host.local->capacity().Total.CPUs - 0.5);
  // Created and with quotas on, so homes on it can be limited.
  ASSERT_TRUE(createSubvolume(drive + "/u-a"));
  EXPECT_TRUE(setQuota(drive + "/u-a", 1));
}

// A drive is found by its configured spelling only. A trailing slash or "/." names the same folder
// to the kernel and still misses, so callers must pass the path just as configured.
TEST(Drive, LookupIsByteForByte) {
  BtrfsImage img;
  auto drive = img.path().string();
  LocalHost host({drive});
  auto d = host.local->drive(drive);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Path, drive);
  for (std::string other : {drive + "/", drive + "//", drive + "/.", std::string("/")}) {
    auto miss = host.local->drive(other);
    ASSERT_FALSE(miss) << other;
    EXPECT_EQ(miss.error().message(), "drive " + other + " isn't configured on node test-node");
  }
  // The path is put together without looking at the disk: u-a was never created.
  EXPECT_EQ(host.local->home(drive, "u-a").value(), drive + "/u-a");
}

TEST(Info, DrivesInOrderOnlyOurHomesAndTheRunningContainers) {
  BtrfsImage img;
  // Configured as z, then a, so a result sorted by path would fail the order checks below.
  const auto z = (img / "z").string(), a = (img / "a").string();
  LocalHost host({z, a}, [](Config& c) { c.Drives[0].ReserveMB = 100; });
  ASSERT_TRUE(createSubvolume(z + "/u-one"));
  ASSERT_TRUE(createSubvolume(z + "/c-two"));
  mustRun({"dd", "if=/dev/urandom", "of=" + z + "/u-one/data", "bs=1M", "count=2", "status=none"});
  mustRun({"sync", "-f", z});
  // None of the next four may count as a home: a plain file with a good prefix, two folders with a
  // wrong or upper-case prefix, and a symlink to a real home.
  writeFile(fs::path(z) / "u-x", "a plain file");
  fs::create_directory(fs::path(z) / "x-1");
  fs::create_directory(fs::path(z) / "U-1");
  fs::create_directory_symlink(z + "/u-one", z + "/u-link");

  FakeSystemd& fake = *host.systemd;
  fake.addMachine("u-one");
  // Has no prefix of ours, so it must not show up in Running.
  fake.addMachine("other-tool");
  // Without a start time the container is still listed, with an empty Time.
  fake.addMachine("c-two", FakeSystemd::Timestamp::Missing);

  auto info = host.local->Info(bg);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Name, "test-node");
  EXPECT_EQ(info->Total, host.local->capacity().Total);
  EXPECT_EQ(info->Usable, host.local->capacity().Usable);
  ASSERT_EQ(info->Drives.size(), 2u);
  EXPECT_EQ(info->Drives[0].Path, z);
  EXPECT_EQ(info->Drives[0].ReserveMB, 100);
  // The 2 MiB file reads as 2 and the empty home as 0, so the little metadata each subvolume has
  // doesn't add a megabyte.
  EXPECT_EQ(info->Drives[0].HomesMB, (std::map<std::string, int64_t>{{"c-two", 0}, {"u-one", 2}}));
  EXPECT_EQ(info->Drives[1].Path, a);
  EXPECT_EQ(info->Drives[1].ReserveMB, 0);
  EXPECT_TRUE(info->Drives[1].HomesMB.empty());
  EXPECT_EQ(info->Drives[0].FreeMB, freeMB(z).value());
  EXPECT_GT(info->Drives[0].FreeMB, 0);

  const Time since{std::chrono::microseconds(fake.timestamp("u-one"))};
  EXPECT_EQ(info->Running, (std::vector<RunningMachine>{{"u-one", since}, {"c-two", Time{}}}));
}

TEST(Info, FailsOnADriveThatCannotBeRead) {
  BtrfsImage img;
  const auto z = (img / "z").string();
  LocalHost host({z});
  // Removed only after the host was built, so it is Info that meets the missing drive. It fails as
  // a whole and doesn't leave the drive out of its answer.
  fs::remove(z);
  auto info = host.local->Info(bg);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "statfs " + z + ": no such file or directory");
}

// Puts a `btrfs` first on PATH that only records its arguments, one call per line.
class RecordingBtrfs {
 public:
  // The script exits with 0, so a caller takes each recorded command as done although nothing
  // happened.
  RecordingBtrfs() : path_("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH")) {
    writeFile(dir_ / "bin/btrfs", "#!/bin/sh\necho \"$@\" >> " + log().string() + "\n");
    fs::permissions(dir_ / "bin/btrfs", fs::perms::owner_all);
  }
  fs::path log() const { return dir_ / "calls"; }
  std::string calls() const { return fs::exists(log()) ? test::readFile(log()) : ""; }

 private:
  // Must stay above path_: the initializer of path_ uses this folder, and on destruction PATH is
  // restored before the folder goes.
  TempDir dir_;
  EnvGuard path_;
};

TEST(Info, ReadsEveryHomesUsageWithoutStartingAProcess) {
  BtrfsImage img;
  const auto drive = img.path().string();
  LocalHost host({drive});
  for (const char* m : {"u-a", "u-b"}) {
    ASSERT_TRUE(createSubvolume(drive + "/" + m));
    ASSERT_TRUE(host.local->SetQuota(bg, drive, m, 100));
  }
  ASSERT_TRUE(createSubvolume(drive + "/u-b/nest"));
  // Puts u-b/nest into the group of its home, so the 3 MB written there count for u-b, whose own
  // subvolume stays empty.
  ASSERT_TRUE(groupNested({drive}, false));
  mustRun({"dd", "if=/dev/urandom", "of=" + drive + "/u-a/f", "bs=1M", "count=1", "status=none"});
  mustRun(
      {"dd", "if=/dev/urandom", "of=" + drive + "/u-b/nest/f", "bs=1M", "count=3", "status=none"});
  mustRun({"sync", "-f", drive});

  // Starts only here, because the SetQuota calls above need the real btrfs.
  RecordingBtrfs btrfs;
  auto info = host.local->Info(bg);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Drives.at(0).HomesMB, (std::map<std::string, int64_t>{{"u-a", 1}, {"u-b", 3}}));
  EXPECT_EQ(btrfs.calls(), "");
}

// Runs argv as the unprivileged user nobody, as a container's user would.
ProcessResult asNobody(std::vector<std::string> argv) {
  // Clearing the supplementary groups matters too, or the command would keep the file access that
  // the test's own groups give.
  argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return runCommand(bg, Command{std::move(argv), true, std::nullopt});
}

// Subvolumes made by the container's user are in no group of the home at first. The test waits for
// the host to add them, then writes three times the limit into the deepest one and expects the
// write to stop.
TEST(Homes, ANestedSubvolumeCountsAgainstTheOwnersLimitWithinTenSeconds) {
  BtrfsImage img(256);
  const auto drive = (img / "homes").string();
  LocalHost host({drive});
  const auto home = drive + "/u-a";
  ASSERT_TRUE(createSubvolume(home));
  ASSERT_TRUE(host.local->SetQuota(bg, drive, "u-a", 20));
  // nobody reaches the home and owns it, as the container's user owns its home.
  for (const fs::path& p : {img.path().parent_path(), img.path(), fs::path(drive)}) {
    fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
  }
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);

  for (const auto& sub : {home + "/nest", home + "/nest/deeper"}) {
    auto made = asNobody({"btrfs", "subvolume", "create", sub});
    ASSERT_TRUE(made.status) << made.output;
  }
  const auto id = subvolumeId(home).value();
  // Pairs of member and parent group. The deeper subvolume belongs directly to the home's group,
  // not to that of nest.
  const std::set<std::pair<uint64_t, uint64_t>> want = {
      {qgroupId(0, subvolumeId(home + "/nest").value()), homeGroup(id)},
      {qgroupId(0, subvolumeId(home + "/nest/deeper").value()), homeGroup(id)}};
  auto grouped = [&] {
    auto q = readQuotas(drive).value();
    // std::includes needs both ranges sorted; the std::set provides that for want.
    return std::includes(q.relations.begin(), q.relations.end(), want.begin(), want.end());
  };
  // Polls every 100 ms and goes on as soon as the groups are there, so ten seconds is the bound
  // and not the usual wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!grouped() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(grouped());

  auto write = asNobody({"dd", "if=/dev/zero", "of=" + home + "/nest/deeper/data", "bs=1M",
                         "count=60", "status=none"});
  EXPECT_FALSE(write.status);
  EXPECT_NE(write.output.find("Disk quota exceeded"), std::string::npos) << write.output;
  mustRun({"sync", "-f", drive});
  auto info = host.local->Info(bg);
  ASSERT_TRUE(info) << info.error().message();
  const int64_t used = info->Drives.at(0).HomesMB.at("u-a");
  // The write may stop somewhat short of the limit, but the usage must never pass 20 MB.
  EXPECT_GE(used, 15);
  EXPECT_LE(used, 20);

  // The home at its limit, with its subvolumes, goes.
  auto st = host.local->DeleteHome(bg, drive, "u-a");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(fs::exists(home));
}

TEST(Homes, RefusedDrivesAndNamesRunNoCommand) {
  BtrfsImage img;
  const auto drive = img.path().string();
  LocalHost host({drive});
  ASSERT_TRUE(createSubvolume(drive + "/u-a"));
  const auto id = subvolumeId(drive + "/u-a").value();
  // The home and its id come first, while PATH still leads to the real btrfs.
  RecordingBtrfs btrfs;
  struct Case {
    std::string drive, machine, err;
  };
  // The first case has a bad drive and a bad name, and the drive's error wins, so the drive is
  // checked first. The last needs its explicit length, as the literal would otherwise end at the
  // NUL, which the message shows as \x00.
  const Case cases[] = {
      {"/elsewhere", "x-1", "drive /elsewhere isn't configured on node test-node"},
      {drive, "x-1", "unexpected machine name \"x-1\""},
      {drive, "U-A", "unexpected machine name \"U-A\""},
      {drive, "u-../../etc", "unexpected machine name \"u-../../etc\""},
      {drive, "u-a/b", "unexpected machine name \"u-a/b\""},
      {drive, "u-a:b", "unexpected machine name \"u-a:b\""},
      {drive, std::string("u-a\0b", 5), "unexpected machine name \"u-a\\x00b\""},
  };
  for (const auto& c : cases) {
    auto q = host.local->SetQuota(bg, c.drive, c.machine, 10);
    ASSERT_FALSE(q) << c.machine;
    EXPECT_EQ(q.error().message(), c.err);
    auto d = host.local->DeleteHome(bg, c.drive, c.machine);
    ASSERT_FALSE(d) << c.machine;
    EXPECT_EQ(d.error().message(), c.err);
  }
  EXPECT_EQ(btrfs.calls(), "");
  // The stand-in is the one the operations would run.
  ASSERT_TRUE(host.local->SetQuota(bg, drive, "u-a", 3));
  const auto group = fmt::format("1/{}", id), home = drive + "/u-a";
  // The limit sits on a level 1 group with the subvolume's id, not on the subvolume's own 0/id
  // group, so nested subvolumes can share it. The order matters: the group has to exist before it
  // gets a member or a limit. 3 MB becomes 3 * 1048576 = 3145728 bytes.
  EXPECT_EQ(btrfs.calls(), fmt::format("qgroup create {1} {2}\n"
                                       "qgroup assign --no-rescan 0/{0} {1} {2}\n"
                                       "qgroup limit 3145728 {1} {2}\n",
                                       id, group, home));
}

TEST(Homes, SetQuotaAndDeleteOnTheRealDrive) {
  BtrfsImage img;
  const auto drive = img.path().string();
  LocalHost host({drive});
  const auto home = drive + "/u-a";
  ASSERT_TRUE(createSubvolume(home));

  ASSERT_TRUE(host.local->SetQuota(bg, drive, "u-a", 42));
  // 42 * 1048576 bytes.
  EXPECT_EQ(test::quotaLimit(home), "44040192");

  // A home in use must survive: DeleteHome asks for the running machine first and leaves the
  // folder alone.
  host.systemd->addMachine("u-a");
  auto running = host.local->DeleteHome(bg, drive, "u-a");
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().message(), "u-a is running");
  EXPECT_TRUE(fs::exists(home));

  host.systemd->removeMachine("u-a");
  ASSERT_TRUE(host.local->DeleteHome(bg, drive, "u-a"));
  EXPECT_FALSE(fs::exists(home));
  auto again = host.local->DeleteHome(bg, drive, "u-a");
  ASSERT_FALSE(again);
  // 26 is "deleting " (9) plus ": exit status 1: " (17). What the command itself printed follows
  // and isn't compared.
  EXPECT_EQ(again.error().message().substr(0, home.size() + 26),
            "deleting " + home + ": exit status 1: ");
}

}  // namespace
}  // namespace qb
