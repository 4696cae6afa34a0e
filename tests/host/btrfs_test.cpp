#include "host/btrfs.h"

#include <sys/stat.h>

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

TEST(ParseQgroupShow, ReferencedBytesOfTheFirstLevelZeroGroup) {
  const std::string header =
      "Qgroupid    Referenced    Exclusive   Path \n"
      "--------    ----------    ---------   ---- \n";
  struct Case {
    std::string output;
    int64_t mb;
    std::string err;
  };
  const Case cases[] = {
      {header + "0/257          1572864      1572864   u-a\n", 1, ""},
      {header + "0/257          1048575      1048575   u-a\n", 0, ""},
      {header + "1/100      99999999999 0 x\n0/258 3145728 0 u-b\n0/259 1048576 0 u-c\n", 3, ""},
      {header, 0, "no quota group found"},
      {"", 0, "no quota group found"},
      {header + "0/257\n", 0, "no quota group found"},
      {header + "0/257   none   0   u-a\n", 0, "parsing \"none\": invalid syntax"},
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

TEST(JoinPath, CleansSeparators) {
  EXPECT_EQ(joinPath("/srv/homes", "u-a"), "/srv/homes/u-a");
  EXPECT_EQ(joinPath("/srv//homes/", "u-a"), "/srv/homes/u-a");
  EXPECT_EQ(joinPath("/", "u-a"), "/u-a");
}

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
  EXPECT_NE(mustRun({"btrfs", "qgroup", "show", "--raw", drive}).find("0/5"), std::string::npos);
  // Again, with quotas already on.
  EXPECT_TRUE(prepareDrive(drive));
}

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
  EXPECT_EQ(mustRun({"btrfs", "subvolume", "show", home}).substr(0, 4), "u-a\n");
  ASSERT_TRUE(setQuota(home, 100));
  EXPECT_EQ(quotaLimit(home), "104857600");
  ASSERT_TRUE(setQuota(home, 7));
  EXPECT_EQ(quotaLimit(home), "7340032");

  EXPECT_EQ(usedMB(home).value(), 0);
  mustRun({"dd", "if=/dev/urandom", "of=" + home + "/data", "bs=1M", "count=3", "status=none"});
  mustRun({"sync", "-f", home});
  EXPECT_EQ(usedMB(home).value(), 3);

  ASSERT_TRUE(deleteSubvolume(home));
  EXPECT_FALSE(std::filesystem::exists(home));
}

TEST(Homes, FreeSpaceAsStatfsReportsIt) {
  BtrfsImage img;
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
  auto errOf = [](const auto& r) { return r ? Error("succeeded") : r.error(); };
  const Case cases[] = {
      {errOf(createSubvolume(home)), "creating " + home + ": exit status 1: ", "already exists"},
      {errOf(setQuota(missing, 1)),
       "setting quota on " + missing + ": exit status 1: ", "No such file"},
      {errOf(deleteSubvolume(missing)),
       "deleting " + missing + ": exit status 1: ", "No such file"},
      {errOf(usedMB(missing)), "reading usage of " + missing + ": exit status 1: ", "No such file"},
  };
  for (const auto& c : cases) {
    const auto& msg = c.err.message();
    EXPECT_EQ(msg.substr(0, c.prefix.size()), c.prefix);
    EXPECT_NE(msg.find(c.output, c.prefix.size()), std::string::npos) << msg;
    EXPECT_NE(msg.back(), '\n') << msg;
  }
}

}  // namespace
}  // namespace qb
