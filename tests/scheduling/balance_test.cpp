/*
 * Checks the arithmetic that decides where a container goes. buildView turns one node's raw report
 * and the owner records into a NodeView; pickDrive takes a view's drives to one drive, and
 * choosePlacement takes several views to a node and a drive. The small builders fill in just the
 * fields a case needs, so the inputs stay next to the expected numbers. Everything here is plain
 * values with no manager, store or node behind it, so the tests share no changing state and can
 * run in any order. Memory and storage are in MB.
 */
#include "scheduling/balance.h"

#include <cmath>

#include <gtest/gtest.h>

#include "scheduling/errors.h"

namespace qb {
namespace {

Owner owner(std::string machine, std::string node, std::string drive, Size size, int64_t minMB,
            int64_t maxMB) {
  Owner o;
  // This copy has to come before the move on the next line, which leaves the parameter with an
  // unspecified value. ID and Machine therefore hold the same string in these tests.
  o.ID = machine;
  o.Machine = std::move(machine);
  o.Node = std::move(node);
  o.Drive = std::move(drive);
  o.Size = size;
  o.StorageMinMB = minMB;
  o.StorageMaxMB = maxMB;
  return o;
}

NodeInfo nodeInfo(std::string name, Size usable) {
  NodeInfo n;
  n.Name = std::move(name);
  n.Usable = usable;
  return n;
}

DriveInfo driveInfo(std::string path, int64_t freeMB, int64_t reserveMB) {
  DriveInfo d;
  d.Path = std::move(path);
  d.FreeMB = freeMB;
  d.ReserveMB = reserveMB;
  return d;
}

// Stands in for the size of a running container that has no owner on the node. The drive tests
// reuse it as the owners' size, where its value plays no part.
const Size kDefault{2048, 1};

TEST(BuildView, CountsRunningContainersByTheirOwnersOrTheDefault) {
  NodeInfo info = nodeInfo("n1", {16384, 8});
  info.Running = {{"u-a", {}}, {"u-stray", {}}, {"u-elsewhere", {}}};
  std::vector<Owner> owners = {owner("u-a", "n1", "/d1", {1024, 0.5}, 0, 0),
                               owner("u-elsewhere", "n2", "/d1", {4096, 2}, 0, 0)};
  NodeView v = buildView(info, owners, kDefault);
  EXPECT_EQ(v.Name, "n1");
  EXPECT_EQ(v.Usable, (Size{16384, 8}));
  // Each running container is counted, whether or not an owner is booked here. With cpus of 0.5, 1
  // and 1 the sum below comes to 2.5.
  EXPECT_EQ(v.Running, 3);
  // u-stray and u-elsewhere (whose owner is placed on another node) count as default containers.
  EXPECT_EQ(v.Used, (Size{1024 + 2 * 2048, 2.5}));
}

TEST(BuildView, DriveReports) {
  NodeInfo info = nodeInfo("n1", {16384, 8});
  DriveInfo d1 = driveInfo("/d1", 50000, 1000);
  d1.HomesMB = {{"u-low", 200}, {"u-high", 6000}, {"u-left", 300}, {"c-unknown", 100}};
  DriveInfo d2 = driveInfo("/d2", 10, 100);
  info.Drives = {d1, d2};
  std::vector<Owner> owners = {
      owner("u-low", "n1", "/d1", kDefault, 5120, 10240),
      owner("u-high", "n1", "/d1", kDefault, 5120, 10240),
      // Booked to /d2 now, but its old home is still on /d1.
      owner("u-left", "n1", "/d2", kDefault, 1000, 2000),
      // Booked to /d1 with no home on disk yet.
      owner("u-new", "n1", "/d1", kDefault, 700, 900),
      // Another node's owner with the same drive path does not count here.
      owner("u-other", "n2", "/d1", kDefault, 9999, 9999),
  };
  NodeView v = buildView(info, owners, kDefault);
  ASSERT_EQ(v.Drives.size(), 2u);

  const DriveReport& r1 = v.Drives[0];
  EXPECT_EQ(r1.Path, "/d1");
  // Usable is what the homes already take plus the free space, less the reserve: 6600 + 50000 -
  // 1000 = 55600. Homes without an owner add to it as well, since their space is part of the
  // drive.
  EXPECT_EQ(r1.UsableMB, 200 + 6000 + 300 + 100 + 50000 - 1000);
  // u-left's and c-unknown's homes at their use; u-low at its minimum, u-high at its use,
  // u-new at its minimum.
  EXPECT_EQ(r1.CommittedMB, 300 + 100 + 5120 + 6000 + 700);
  // Booked uses the maximum where committed uses the larger of minimum and use, so u-low and
  // u-high both add 10240. Homes not booked to this drive have no maximum here and stay at their
  // use.
  EXPECT_EQ(r1.BookedMB, 300 + 100 + 10240 + 10240 + 900);
  // Four homes on disk, plus u-new, which is booked here without having one.
  EXPECT_EQ(r1.Homes, 5);

  const DriveReport& r2 = v.Drives[1];
  EXPECT_EQ(r2.Path, "/d2");
  // 10 free less a reserve of 100, with no homes to add back. The result is not raised to zero.
  EXPECT_EQ(r2.UsableMB, -90);
  // The home of u-left is on the other drive, so here its minimum of 1000 counts.
  EXPECT_EQ(r2.CommittedMB, 1000);
  EXPECT_EQ(r2.BookedMB, 2000);
  EXPECT_EQ(r2.Homes, 1);
  EXPECT_TRUE(r2.Overbooked());
  // Headroom is usable less committed, -90 - 1000, and may be negative too.
  EXPECT_EQ(r2.HeadroomMB(), -1090);

  // u-left is counted twice, by its old home on /d1 and by its booking on /d2, which gives 5 + 1.
  EXPECT_EQ(v.Homes(), 6);
  StorageSums s = v.Storage();
  EXPECT_EQ(s.UsableMB, r1.UsableMB + r2.UsableMB);
  EXPECT_EQ(s.CommittedMB, r1.CommittedMB + r2.CommittedMB);
  EXPECT_EQ(s.BookedMB, r1.BookedMB + r2.BookedMB);
}

TEST(Balance, RatioAndCommitted) {
  EXPECT_EQ(ratio(1, 4), 0.25);
  // Without capacity the ratio is infinite, even for a use of 0 as in the next line, so a node or
  // drive with nothing usable can't pass for an empty one.
  EXPECT_TRUE(std::isinf(ratio(1, 0)));
  EXPECT_TRUE(std::isinf(ratio(0, -5)));
  // The larger of the guaranteed minimum and the actual use: a home that outgrew its minimum
  // counts in full.
  EXPECT_EQ(committed(5120, 200), 5120);
  EXPECT_EQ(committed(5120, 6000), 6000);
}

// BookedMB and Homes keep their defaults; the cases built with this turn on usable less committed.
DriveReport drive(std::string path, int64_t usable, int64_t committedMB) {
  DriveReport r;
  r.Path = std::move(path);
  r.UsableMB = usable;
  r.CommittedMB = committedMB;
  return r;
}

TEST(PickDrive, MostHeadroomEarlierOnTies) {
  struct Case {
    std::vector<DriveReport> drives;
    int64_t need;
    std::string want;  // empty: ErrStorageFull
  };
  // The third case ties at 900 (1000 - 100 and 2000 - 1100), and a need of exactly 900 still fits.
  // The fourth asks for 901, one more than the best drive has. With no drives, even a need of 0
  // fails.
  std::vector<Case> cases = {
      {{drive("/a", 1000, 900), drive("/b", 1000, 100)}, 50, "/b"},
      {{drive("/a", 1000, 100), drive("/b", 1000, 100)}, 50, "/a"},
      {{drive("/a", 1000, 100), drive("/b", 2000, 1100)}, 900, "/a"},
      {{drive("/a", 1000, 100), drive("/b", 1000, 200)}, 901, ""},
      {{}, 0, ""},
  };
  for (const auto& c : cases) {
    auto got = pickDrive(c.drives, c.need);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(is(got.error(), ErrStorageFull));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

NodeView nodeView(std::string name, Size usable, Size used, std::vector<DriveReport> drives) {
  NodeView v;
  v.Name = std::move(name);
  v.Usable = usable;
  v.Used = used;
  v.Drives = std::move(drives);
  return v;
}

TEST(NodeView, LoadAfterIsTheFullestDimension) {
  NodeView v = nodeView("n", {8192, 4}, {2048, 1}, {drive("/d", 10000, 1000)});
  // Memory gives (2048 + 2048) / 8192 = 0.5, cpus (1 + 1) / 4 = 0.5 and storage (1000 + 1000) /
  // 10000 = 0.2; the largest is the load. In the next two lines cpus decide with 4 / 4, then
  // storage with 9000 / 10000.
  EXPECT_DOUBLE_EQ(v.loadAfter({2048, 1}, 1000), 0.5);
  EXPECT_DOUBLE_EQ(v.loadAfter({1024, 3}, 1000), 1.0);
  EXPECT_DOUBLE_EQ(v.loadAfter({1024, 1}, 8000), 0.9);
  NodeView noDisk = nodeView("n", {8192, 4}, {}, {drive("/d", 0, 0)});
  EXPECT_TRUE(std::isinf(noDisk.loadAfter({1, 0.1}, 0)));
}

TEST(ChoosePlacement, Table) {
  const Size want{2048, 1};
  // With the wanted size added, such a node is at 0.5 in both memory and cpus, so two of them
  // differ by name alone.
  const auto roomy = [](std::string name) {
    return nodeView(std::move(name), {8192, 4}, {2048, 1}, {drive("/d", 100000, 0)});
  };
  struct Case {
    std::string what;
    std::vector<NodeView> views;
    Size want;
    int64_t storage;
    std::string node, drive;  // empty node: the error below
    const Error* err;
  };
  // In the second case node a would end at 8192 of 8192 MB, which still fits but loses to 0.5 on
  // b. The two errors differ by what ran out: if some node has the memory and cpus but no drive
  // with the headroom, it is ErrStorageFull, even next to a node full in memory. If no node has
  // the memory and cpus, or there are no nodes, it is ErrMaxedOut.
  std::vector<Case> cases = {
      {"equal loads go to the name that sorts first",
       {roomy("c"), roomy("b")},
       want,
       0,
       "b",
       "/d",
       nullptr},
      {"the lightest node wins",
       {nodeView("a", {8192, 4}, {6144, 1}, {drive("/d", 100000, 0)}), roomy("b")},
       want,
       0,
       "b",
       "/d",
       nullptr},
      {"cpu comparison allows slack",
       {nodeView("a", {8192, 4}, {1024, 3.5}, {drive("/d", 100000, 0)})},
       {1024, 0.5},
       0,
       "a",
       "/d",
       nullptr},
      {"the drive with most headroom",
       {nodeView("a", {8192, 4}, {}, {drive("/d1", 1000, 500), drive("/d2", 1000, 100)})},
       want,
       100,
       "a",
       "/d2",
       nullptr},
      {"drives lacking headroom next to a node full in memory",
       {nodeView("a", {8192, 4}, {}, {drive("/d", 1000, 900)}),
        nodeView("b", {8192, 4}, {8192, 0}, {drive("/d", 100000, 0)})},
       want,
       500,
       "",
       "",
       &ErrStorageFull},
      {"all full in memory or cpus",
       {nodeView("a", {8192, 4}, {8192, 0}, {drive("/d", 100000, 0)}),
        nodeView("b", {8192, 4}, {0, 3.5}, {drive("/d", 100000, 0)})},
       want,
       0,
       "",
       "",
       &ErrMaxedOut},
      {"no nodes", {}, want, 0, "", "", &ErrMaxedOut},
      {"a node without usable storage is never chosen",
       {nodeView("a", {8192, 4}, {}, {drive("/d", 0, 0)})},
       want,
       0,
       "",
       "",
       &ErrStorageFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = choosePlacement(c.views, c.want, c.storage);
    if (c.err != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(is(got.error(), *c.err)) << got.error().message();
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->Node, c.node);
      EXPECT_EQ(got->Drive, c.drive);
    }
  }
}

}  // namespace
}  // namespace qb
