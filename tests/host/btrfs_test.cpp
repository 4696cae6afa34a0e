/*
 * Checks the btrfs helpers behind the homes: subvolumes, their quotas and usage, and their
 * deletion. Apart from the parser and path tests, they work on real file systems, mostly a
 * BtrfsImage, and compare the results with what the btrfs and stat tools report. A drive must be
 * prepared first, because that turns quotas on. Setting a quota then gives a home a group that
 * carries its limit, and groupNested adds the subvolumes inside the home to that group so that
 * they count against the same limit.
 */
#include "host/btrfs.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "support/btrfs_image.h"
#include "support/paths.h"

namespace qb {
namespace {

using test::BtrfsImage;
using test::mustRun;
using test::quotaLimit;
using test::TempDir;

// The first 0/ row names the subvolume, and later 0/ rows are ignored. A higher group counts
// instead only when its id matches: 1/257 replaces 0/257, while 1/300 doesn't.
TEST(ParseQgroupShow, ReferencedBytesOfTheFirstLevelZeroGroup) {
  const std::string header =
      "Qgroupid    Referenced    Exclusive   Path \n"
      "--------    ----------    ---------   ---- \n";
  struct Case {
    std::string output;
    int64_t mb;
    std::string err;
  };
  // Bytes are divided by 1048576 and rounded down: 1572864 is 1.5 MB and gives 1, 1048575 gives 0.
  // In the third case 1/100 is passed over, and 0/258 with 3145728 bytes gives 3.
  const Case cases[] = {
      {header + "0/257          1572864      1572864   u-a\n", 1, ""},
      {header + "0/257          1048575      1048575   u-a\n", 0, ""},
      {header + "1/100      99999999999 0 x\n0/258 3145728 0 u-b\n0/259 1048576 0 u-c\n", 3, ""},
      {header, 0, "no quota group found"},
      {"", 0, "no quota group found"},
      {header + "0/257\n", 0, "no quota group found"},
      {header + "0/257   none   0   u-a\n", 0, "parsing \"none\": invalid syntax"},
      // With the home's group (-F lists the groups above the subvolume's own).
      {header + "0/257 1048576 0 u-a\n1/257 5242880 0 <2 member qgroups>\n", 5, ""},
      {header + "0/257 1048576 0 u-a\n1/300 5242880 0 <2 member qgroups>\n", 1, ""},
      {header + "0/257 1048576 0 u-a\n1/257 none 0 x\n", 0, "parsing \"none\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto mb = parseQgroupShow(c.output);
    if (c.err.empty()) {
      ASSERT_TRUE(mb) << c.output << mb.error().message();
      EXPECT_EQ(*mb, c.mb) << c.output;
    } else {
      ASSERT_FALSE(mb) << c.output;
      EXPECT_EQ(mb.error().message(), c.err);
    }
  }
}

// Doubled and trailing slashes collapse to one, and the root doesn't turn into "//u-a".
TEST(JoinPath, CleansSeparators) {
  EXPECT_EQ(joinPath("/srv/homes", "u-a"), "/srv/homes/u-a");
  EXPECT_EQ(joinPath("/srv//homes/", "u-a"), "/srv/homes/u-a");
  EXPECT_EQ(joinPath("/", "u-a"), "/u-a");
}

// Keeps the permission bits with setuid, setgid and sticky. If stat fails, the expectation is
// recorded and the zeroed struct yields 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(PrepareDrive, CreatesTheFolderAndTurnsQuotasOn) {
  BtrfsImage img;
  auto drive = (img / "drives/one").string();
  // Quotas are off on a fresh file system, so the tool cannot show quota groups yet.
  EXPECT_THROW(mustRun({"btrfs", "qgroup", "show", img.path().string()}), std::runtime_error);

  ASSERT_TRUE(prepareDrive(drive));
  EXPECT_EQ(modeOf(drive), 0700u);
  // 0/5 is the quota group of the file system's top-level subvolume, whose id is 5 in btrfs. The
  // tool can list it only once quotas are on.
  EXPECT_NE(mustRun({"btrfs", "qgroup", "show", "--raw", drive}).find("0/5"), std::string::npos);
  // Again, with quotas already on.
  EXPECT_TRUE(prepareDrive(drive));
}

// The folders are made before the file system is checked, so a refused drive still leaves them
// behind, parents included, with mode 0700.
TEST(PrepareDrive, RefusesOtherFileSystems) {
  TempDir dir;
  auto drive = (dir / "a/b").string();
  auto st = prepareDrive(drive);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), drive + " is not on a btrfs filesystem");
  EXPECT_EQ(modeOf(drive), 0700u);
  EXPECT_EQ(modeOf((dir / "a").string()), 0700u);
}

TEST(Homes, CreateLimitMeasureDelete) {
  BtrfsImage img;
  auto drive = img.path().string();
  ASSERT_TRUE(prepareDrive(drive));
  auto home = drive + "/u-a";

  ASSERT_TRUE(createSubvolume(home));
  // The tool's first output line is the subvolume's path from the top of the file system, here the
  // four characters "u-a\n".
  EXPECT_EQ(mustRun({"btrfs", "subvolume", "show", home}).substr(0, 4), "u-a\n");
  ASSERT_TRUE(setQuota(home, 100));
  EXPECT_EQ(quotaLimit(home), "104857600");
  // A second call replaces the limit instead of adding to it: 100 * 1048576 = 104857600 becomes 7
  // * 1048576 = 7340032.
  ASSERT_TRUE(setQuota(home, 7));
  EXPECT_EQ(quotaLimit(home), "7340032");

  EXPECT_EQ(usedMB(home).value(), 0);
  mustRun({"dd", "if=/dev/urandom", "of=" + home + "/data", "bs=1M", "count=3", "status=none"});
  // btrfs brings its quota counts up to date when it commits, so without the sync usedMB could
  // still read the old figure. The little metadata on top of the 3 MB is lost in rounding down.
  mustRun({"sync", "-f", home});
  EXPECT_EQ(usedMB(home).value(), 3);

  ASSERT_TRUE(deleteSubvolume(home));
  EXPECT_FALSE(std::filesystem::exists(home));
}

// When the quota stops dd, mustRun throws and the sync is not reached, so a caller that expects
// this must sync by itself.
void fill(const std::string& file, int mb) {
  mustRun({"dd", "if=/dev/urandom", "of=" + file, "bs=1M", "count=" + std::to_string(mb),
           "status=none"});
  mustRun({"sync", "-f", file});
}

// The members of the home's group.
std::set<uint64_t> groupMembers(const std::string& home) {
  // value() throws if the id or the table can't be read, so a failure can't pass for an empty set.
  // A home whose group doesn't exist yields an empty set.
  auto id = subvolumeId(home).value();
  std::set<uint64_t> out;
  const auto table = readQuotas(home).value();
  for (auto [member, group] : table.relations) {
    if (group == homeGroup(id)) out.insert(member);
  }
  return out;
}

TEST(Homes, NestedSubvolumesJoinTheHomesGroupAndCountInItsUsage) {
  BtrfsImage img;
  const auto drive = (img / "homes").string();
  ASSERT_TRUE(prepareDrive(drive));
  const auto home = drive + "/u-a";
  ASSERT_TRUE(createSubvolume(home));
  ASSERT_TRUE(setQuota(home, 50));
  const auto id = subvolumeId(home).value();
  EXPECT_EQ(groupMembers(home), std::set<uint64_t>{qgroupId(0, id)});
  // The limit sits on the home's group, 50 << 20 = 52428800 bytes, and the subvolume's own group
  // has none, which reads as 0. Nested subvolumes can thus share the one limit.
  EXPECT_EQ(readQuotas(home)->groups.at(homeGroup(id)).limit, 50u << 20);
  EXPECT_EQ(readQuotas(home)->groups.at(qgroupId(0, id)).limit, 0u);

  std::filesystem::create_directories(home + "/dir");
  ASSERT_TRUE(createSubvolume(home + "/dir/nest"));
  ASSERT_TRUE(createSubvolume(home + "/dir/nest/deeper"));
  ASSERT_TRUE(createSubvolume(drive + "/u-b"));  // another home, no group yet
  ASSERT_TRUE(createSubvolume(drive + "/u-b/x"));
  const auto nest = subvolumeId(home + "/dir/nest").value();
  const auto deeper = subvolumeId(home + "/dir/nest/deeper").value();

  auto subvolumes = readSubvolumes(drive).value();
  // The deeper subvolume comes before the one that holds it. Deleting in this order works, as a
  // subvolume can't be removed while another is still inside it.
  EXPECT_EQ(nestedIn(subvolumes, id), (std::vector<uint64_t>{deeper, nest}));
  EXPECT_EQ(pathInside(home, id, subvolumes, deeper).value(), "dir/nest/deeper");
  EXPECT_EQ(pathInside(home, id, subvolumes, nest).value(), "dir/nest");

  // With false, only homes that already have a group take in their nested subvolumes; u-b stays as
  // it is.
  ASSERT_TRUE(groupNested({drive}, false));
  EXPECT_EQ(groupMembers(home),
            (std::set<uint64_t>{qgroupId(0, id), qgroupId(0, nest), qgroupId(0, deeper)}));
  // A home without a group is left to start-up.
  EXPECT_FALSE(readQuotas(drive)->groups.contains(homeGroup(subvolumeId(drive + "/u-b").value())));

  fill(home + "/dir/nest/deeper/data", 3);
  fill(home + "/dir/nest/data", 2);
  // Both files lie in nested subvolumes and none in the home's own, so 3 + 2 = 5 shows that the
  // group's total is read.
  EXPECT_EQ(usedMB(home).value(), 5);
  EXPECT_EQ(quotaLimit(home), std::to_string(50 << 20));
}

TEST(Homes, StartUpGivesOldHomesTheirGroupWithTheirLimit) {
  BtrfsImage img;
  const auto drive = img.path().string();
  ASSERT_TRUE(prepareDrive(drive));
  const auto home = drive + "/c-old";
  ASSERT_TRUE(createSubvolume(home));
  ASSERT_TRUE(createSubvolume(home + "/nest"));
  ASSERT_TRUE(createSubvolume(drive + "/x-other"));
  // As homes were limited before they had groups.
  mustRun({"btrfs", "qgroup", "limit", "7M", home});
  // Written before the group exists, so the usage check at the end shows that data already there
  // is counted once the subvolume joins.
  fill(home + "/nest/data", 1);

  // With true, a home that lacks a group gets one. Its 7 MB limit moves there and is cleared from
  // the subvolume's own group, while x-other, which has another prefix and no limit, gets none.
  ASSERT_TRUE(groupNested({drive}, true));
  const auto id = subvolumeId(home).value(), nest = subvolumeId(home + "/nest").value();
  auto q = readQuotas(drive).value();
  EXPECT_EQ(q.groups.at(homeGroup(id)).limit, 7u << 20);
  EXPECT_EQ(q.groups.at(qgroupId(0, id)).limit, 0u);
  EXPECT_EQ(groupMembers(home), (std::set<uint64_t>{qgroupId(0, id), qgroupId(0, nest)}));
  EXPECT_FALSE(q.groups.contains(homeGroup(subvolumeId(drive + "/x-other").value())));
  mustRun({"sync", "-f", drive});
  EXPECT_EQ(usedMB(home).value(), 1);
  // Again: nothing left to do.
  ASSERT_TRUE(groupNested({drive}, true));
}

// Deletion has to work even when the quota is used up, with nested subvolumes, or with both at
// once.
TEST(Homes, DeleteHomeTakesNestedSubvolumesFirstAndWorksAtTheLimit) {
  struct Case {
    bool nested, full;
  };
  for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(testing::Message() << "nested " << c.nested << ", full " << c.full);
    BtrfsImage img;
    const auto drive = img.path().string();
    ASSERT_TRUE(prepareDrive(drive));
    const auto home = drive + "/u-a";
    ASSERT_TRUE(createSubvolume(home));
    ASSERT_TRUE(setQuota(home, 8));
    std::string where = home;
    if (c.nested) {
      ASSERT_TRUE(createSubvolume(home + "/nest"));
      ASSERT_TRUE(createSubvolume(home + "/nest/deeper"));
      ASSERT_TRUE(createSubvolume(home + "/other"));
      // Without this the nested subvolumes would stay outside the group, and data written in the
      // deepest one wouldn't meet the home's limit of 8.
      ASSERT_TRUE(groupNested({drive}, false));
      where = home + "/nest/deeper";
    }
    // Read now, because the path is gone after the deletion and the id is still needed to look for
    // leftovers.
    const auto id = subvolumeId(home).value();
    if (c.full) {
      // 20 MB can't fit under the limit of 8, so dd fails and fill throws before its own sync; the
      // drive is synced separately for that reason.
      EXPECT_THROW(fill(where + "/data", 20), std::runtime_error);
      mustRun({"sync", "-f", drive});
      // At least 7 rather than exactly 8, since the figure is rounded down and writing may stop a
      // little short of the limit.
      EXPECT_GE(usedMB(home).value(), 7);
    }
    auto st = deleteHome(home);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_FALSE(std::filesystem::exists(home));
    // The group must go with the home, or its id and limit would stay behind in the quota table.
    EXPECT_FALSE(readQuotas(drive)->groups.contains(homeGroup(id)));
    EXPECT_TRUE(nestedIn(readSubvolumes(drive).value(), id).empty());
  }
}

TEST(Homes, FreeSpaceAsStatfsReportsIt) {
  BtrfsImage img;
  // %a is the count of blocks free to ordinary users and %S the size they are counted in, so their
  // product over 1048576 is the expected MB.
  std::istringstream st(mustRun({"stat", "-f", "-c", "%a %S", img.path().string()}));
  int64_t avail, block;
  st >> avail >> block;
  auto free = freeMB(img.path().string());
  ASSERT_TRUE(free) << free.error().message();
  EXPECT_EQ(*free, avail * block / 1048576);
  EXPECT_GT(*free, 0);

  auto missing = freeMB((img / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "statfs " + (img / "none").string() + ": no such file or directory");
}

TEST(Homes, FailuresNameTheStepThePathTheStatusAndTheOutput) {
  BtrfsImage img;
  auto drive = img.path().string();
  ASSERT_TRUE(prepareDrive(drive));
  auto home = drive + "/u-a";
  ASSERT_TRUE(createSubvolume(home));
  auto missing = drive + "/u-missing";

  struct Case {
    Error err;
    std::string prefix, output;
  };
  // Turns an unexpected success into an error reading "succeeded", which then fails the prefix
  // comparison instead of being read as an error that isn't there.
  auto errOf = [](const auto& r) { return r ? Error("succeeded") : r.error(); };
  // The tool's failures carry its exit status. setQuota fails earlier, on opening the path, so its
  // message has the system's error in that place.
  const Case cases[] = {
      {errOf(createSubvolume(home)), "creating " + home + ": exit status 1: ", "already exists"},
      {errOf(setQuota(missing, 1)), "setting quota on " + missing + ": open " + missing + ": ",
       "no such file"},
      {errOf(deleteHome(missing)), "deleting " + missing + ": exit status 1: ", "No such file"},
      {errOf(deleteSubvolume(missing)),
       "deleting " + missing + ": exit status 1: ", "No such file"},
      {errOf(usedMB(missing)), "reading usage of " + missing + ": exit status 1: ", "No such file"},
  };
  for (const auto& c : cases) {
    const auto& msg = c.err.message();
    EXPECT_EQ(msg.substr(0, c.prefix.size()), c.prefix);
    // The search starts after the prefix, so the text must come from the reported cause and not
    // from the step or path.
    EXPECT_NE(msg.find(c.output, c.prefix.size()), std::string::npos) << msg;
    EXPECT_NE(msg.back(), '\n') << msg;
  }
}

}  // namespace
}  // namespace qb
