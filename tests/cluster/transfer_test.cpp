#include "host/transfer.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/btrfs.h"
#include "host/local.h"
#include "platform/random.h"
#include "support/btrfs_image.h"
#include "support/common.h"
#include "support/env_var.h"
#include "support/local_host.h"
#include "support/log_capture.h"
#include "support/paths.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using test::BtrfsImage;
using test::LocalHost;
using test::readFile;
using test::writeFile;

using namespace std::chrono_literals;

using test::bg;
constexpr int64_t chunk = 4 << 20;

// Snapshots and incoming folders a transfer may leave on a drive.
std::vector<std::string> leftovers(const std::string& drive) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(drive)) {
    auto name = e.path().filename().string();
    if (name.starts_with(".move-") || name.starts_with(".incoming-")) out.push_back(name);
  }
  return out;
}

// A btrfs send stream (version 1) built by hand, as a hostile node could send it.
class CraftedStream {
 public:
  CraftedStream() { bytes_ = std::string("btrfs-stream\0", 13) + le(uint32_t{1}); }

  CraftedStream& subvol(const std::string& path) {
    return command(kSubvol, {attr(kPath, path), attr(kUUID, std::string(16, '\x5a')),
                             attr(kCtransid, le(uint64_t{7}))});
  }
  CraftedStream& mkfile(const std::string& path, uint64_t ino) {
    return command(kMkfile, {attr(kPath, path), attr(kIno, le(ino))});
  }
  CraftedStream& write(const std::string& path, const std::string& data) {
    return command(kWrite,
                   {attr(kPath, path), attr(kFileOffset, le(uint64_t{0})), attr(kData, data)});
  }
  CraftedStream& symlink(const std::string& path, const std::string& target, uint64_t ino) {
    return command(kSymlink, {attr(kPath, path), attr(kIno, le(ino)), attr(kPathLink, target)});
  }
  // The stream with its closing command.
  std::string end() {
    command(kEnd, {});
    return bytes_;
  }

 private:
  enum : uint16_t { kSubvol = 1, kMkfile = 3, kSymlink = 8, kWrite = 15, kEnd = 21 };
  enum : uint16_t {
    kUUID = 1,
    kCtransid = 2,
    kIno = 3,
    kPath = 15,
    kPathLink = 17,
    kFileOffset = 18,
    kData = 19
  };

  template <class T>
  static std::string le(T v) {
    std::string out;
    for (size_t i = 0; i < sizeof(T); ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
  }
  static std::string attr(uint16_t type, const std::string& value) {
    return le(type) + le(static_cast<uint16_t>(value.size())) + value;
  }
  // CRC-32C as btrfs uses it: seed 0, no final inversion.
  static uint32_t crc32c(const std::string& data) {
    uint32_t crc = 0;
    for (unsigned char b : data) {
      crc ^= b;
      for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ ((crc & 1) ? 0x82F63B78u : 0u);
    }
    return crc;
  }
  CraftedStream& command(uint16_t cmd, std::initializer_list<std::string> attrs) {
    std::string body;
    for (const auto& a : attrs) body += a;
    std::string head = le(static_cast<uint32_t>(body.size())) + le(cmd);
    uint32_t crc = crc32c(head + le(uint32_t{0}) + body);
    bytes_ += head + le(crc) + body;
    return *this;
  }

  std::string bytes_;
};

// Two drives on one host: homes go from the first to the second.
class TransferTest : public testing::Test {
 protected:
  TransferTest() : host({from.path().string(), to.path().string()}) {}

  // Streams one export into the import, then ends that receive.
  void copy(const std::string& exportID, const std::string& importID, int64_t max = chunk) {
    for (;;) {
      auto c = l().ReadExport(bg, exportID, max);
      ASSERT_TRUE(c) << c.error().message();
      if (!c->Data.empty()) {
        ASSERT_TRUE(l().WriteImport(bg, importID, std::string(c->Data)));
      }
      if (c->End) break;
    }
    auto end = l().EndReceive(bg, importID);
    ASSERT_TRUE(end) << end.error().message();
  }

  Local& l() { return *host.local; }

  BtrfsImage from;
  BtrfsImage to;
  LocalHost host;
  const std::string src = from.path().string();
  const std::string dst = to.path().string();
};

TEST_F(TransferTest, FullThenIncrementalBecomesAWritableHomeWithItsQuota) {
  ASSERT_TRUE(createSubvolume(src + "/u-a"));
  writeFile(src + "/u-a/one", "first");

  auto full = l().ExportHome(bg, src, "u-a", "");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->size(), 16u);
  auto imp = l().ImportHome(bg, dst, "u-a");
  ASSERT_TRUE(imp) << imp.error().message();
  copy(*full, *imp);

  writeFile(src + "/u-a/two", "second");
  auto incr = l().ExportHome(bg, src, "u-a", *full);
  ASSERT_TRUE(incr) << incr.error().message();
  // Small pieces, so that the stream spans many reads and writes.
  copy(*incr, *imp, 1000);

  auto done = l().FinishImport(bg, *imp, 600);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(readFile(dst + "/u-a/one"), "first");
  EXPECT_EQ(readFile(dst + "/u-a/two"), "second");
  writeFile(dst + "/u-a/three", "writable");
  EXPECT_EQ(test::quotaLimit(dst + "/u-a"), std::to_string(600LL << 20));
  EXPECT_TRUE(leftovers(dst).empty());

  auto again = l().FinishImport(bg, *imp, 600);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "no transfer " + *imp);

  // The exports stay until closed; closing removes their snapshots.
  EXPECT_EQ(leftovers(src).size(), 2u);
  ASSERT_TRUE(l().CloseExport(bg, *incr));
  ASSERT_TRUE(l().CloseExport(bg, *full));
  ASSERT_TRUE(l().CloseExport(bg, *full));
  EXPECT_TRUE(leftovers(src).empty());
}

TEST_F(TransferTest, EveryFailureLeavesNoSnapshotAndNoIncomingFolder) {
  ASSERT_TRUE(createSubvolume(src + "/u-a"));
  writeFile(src + "/u-a/f", std::string(100000, 'x'));

  auto noParent = l().ExportHome(bg, src, "u-a", "0123456789abcdef");
  ASSERT_FALSE(noParent);
  EXPECT_EQ(noParent.error().message(), "no transfer 0123456789abcdef");

  auto noHome = l().ExportHome(bg, src, "u-b", "");
  ASSERT_FALSE(noHome);
  EXPECT_TRUE(noHome.error().message().starts_with("snapshot: exit status 1: "))
      << noHome.error().message();

  auto badName = l().ExportHome(bg, src, "../u-a", "");
  ASSERT_FALSE(badName);
  EXPECT_EQ(badName.error().message(), "unexpected machine name \"../u-a\"");
  auto badDrive = l().ImportHome(bg, "/", "u-a");
  ASSERT_FALSE(badDrive);
  EXPECT_EQ(badDrive.error().message(), "drive / isn't configured on node test-node");

  auto exists = l().ImportHome(bg, src, "u-a");
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().message(),
            "test-node already has a home folder for u-a; remove it first");

  // Nothing received: both ends of the import say so, and finishing removes the folder.
  auto empty = l().ImportHome(bg, dst, "u-a");
  ASSERT_TRUE(empty);
  EXPECT_EQ(leftovers(dst).size(), 1u);
  EXPECT_EQ(l().EndReceive(bg, *empty).error().message(), "nothing was received");
  EXPECT_EQ(l().FinishImport(bg, *empty, 600).error().message(), "nothing was received");

  // A stream that is not btrfs's fails the receive; aborting cleans up.
  auto garbage = l().ImportHome(bg, dst, "u-a");
  ASSERT_TRUE(garbage);
  auto w = l().WriteImport(bg, *garbage, std::string(1 << 20, 'g'));
  Status end = w ? l().EndReceive(bg, *garbage) : w;
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().message().starts_with("btrfs receive: ")) << end.error().message();
  ASSERT_TRUE(l().AbortImport(bg, *garbage));
  ASSERT_TRUE(l().AbortImport(bg, *garbage));

  // A receive in progress is stopped by an abort.
  auto exp = l().ExportHome(bg, src, "u-a", "");
  ASSERT_TRUE(exp);
  auto part = l().ImportHome(bg, dst, "u-a");
  ASSERT_TRUE(part);
  auto first = l().ReadExport(bg, *exp, 4096);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Data.size(), 4096u);
  EXPECT_FALSE(first->End);
  ASSERT_TRUE(l().WriteImport(bg, *part, std::string(first->Data)));
  ASSERT_TRUE(l().AbortImport(bg, *part));

  // The target home appears before the finish: the finish fails rather than put the copy
  // inside it, and still cleans up.
  auto late = l().ImportHome(bg, dst, "u-a");
  ASSERT_TRUE(late);
  auto exp2 = l().ExportHome(bg, src, "u-a", "");
  ASSERT_TRUE(exp2);
  copy(*exp2, *late);
  ASSERT_TRUE(createSubvolume(dst + "/u-a"));
  auto fin = l().FinishImport(bg, *late, 600);
  ASSERT_FALSE(fin);
  EXPECT_EQ(fin.error().message(), "test-node already has a home folder for u-a; remove it first");
  EXPECT_TRUE(fs::is_empty(dst + "/u-a"));
  EXPECT_TRUE(leftovers(dst).empty());

  // Closing an export whose send still runs kills it and deletes the snapshot.
  ASSERT_TRUE(l().CloseExport(bg, *exp));
  ASSERT_TRUE(l().CloseExport(bg, *exp2));
  EXPECT_TRUE(leftovers(src).empty());

  EXPECT_EQ(l().ReadExport(bg, *exp, 1).error().message(), "no transfer " + *exp);
  EXPECT_EQ(l().WriteImport(bg, *late, "x").error().message(), "no transfer " + *late);
}

// Every file under root with its bytes, and every folder, by path inside root; the
// subvolumes among the folders.
struct Tree {
  std::map<std::string, std::string> files;
  std::set<std::string> dirs, subvolumes;
  bool operator==(const Tree&) const = default;
};

Tree treeOf(const std::string& root) {
  Tree t;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    auto rel = fs::relative(e.path(), root).string();
    if (e.is_symlink()) {
      t.files[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      t.dirs.insert(rel);
      if (subvolumeId(e.path().string())) t.subvolumes.insert(rel);
    } else {
      t.files[rel] = readFile(e.path());
    }
  }
  return t;
}

TEST_F(TransferTest, SubvolumesInsideAHomeArriveWholeInTheFullAndTheFinalStream) {
  const std::string h = src + "/u-a";
  ASSERT_TRUE(createSubvolume(h));
  writeFile(h + "/top", "top");
  fs::create_directories(h + "/d");
  ASSERT_TRUE(createSubvolume(h + "/d/nest"));
  ASSERT_TRUE(createSubvolume(h + "/d/nest/deeper"));
  ASSERT_TRUE(createSubvolume(h + "/gone"));
  writeFile(h + "/d/nest/one", randomBytes(300000));
  writeFile(h + "/d/nest/deeper/two", randomBytes(200000));
  fs::create_directory_symlink("d/nest", h + "/link");

  auto full = l().ExportHome(bg, src, "u-a", "");
  ASSERT_TRUE(full) << full.error().message();
  auto imp = l().ImportHome(bg, dst, "u-a");
  ASSERT_TRUE(imp);
  copy(*full, *imp);

  // Changed after the first copy: files in both levels, one subvolume gone, one new.
  writeFile(h + "/d/nest/one", randomBytes(100000));
  writeFile(h + "/d/nest/deeper/three", "three");
  ASSERT_TRUE(deleteHome(h + "/gone"));
  ASSERT_TRUE(createSubvolume(h + "/d/nest/later"));
  writeFile(h + "/d/nest/later/four", "four");
  const Tree want = treeOf(h);
  EXPECT_EQ(want.subvolumes, (std::set<std::string>{"d/nest", "d/nest/deeper", "d/nest/later"}));

  auto incr = l().ExportHome(bg, src, "u-a", *full);
  ASSERT_TRUE(incr) << incr.error().message();
  copy(*incr, *imp, 1000);
  auto done = l().FinishImport(bg, *imp, 600);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(treeOf(dst + "/u-a") == want);
  EXPECT_EQ(treeOf(dst + "/u-a").subvolumes, want.subvolumes);
  EXPECT_TRUE(leftovers(dst).empty());

  // All of it under the home's one limit.
  const auto id = subvolumeId(dst + "/u-a").value();
  auto q = readQuotas(dst).value();
  EXPECT_EQ(q.groups.at(homeGroup(id)).limit, 600u << 20);
  for (const auto& rel : want.subvolumes) {
    auto sub = subvolumeId(dst + "/u-a/" + rel).value();
    EXPECT_TRUE(q.relations.contains({qgroupId(0, sub), homeGroup(id)})) << rel;
  }

  ASSERT_TRUE(l().CloseExport(bg, *incr));
  ASSERT_TRUE(l().CloseExport(bg, *full));
  EXPECT_TRUE(leftovers(src).empty());
  ASSERT_TRUE(l().DeleteHome(bg, dst, "u-a"));
  EXPECT_FALSE(fs::exists(dst + "/u-a"));
}

TEST_F(TransferTest, ASubvolumeWhosePathCannotBeCarriedRefusesTheMoveUpFront) {
  const std::string h = src + "/u-a";
  ASSERT_TRUE(createSubvolume(h));
  const std::string name(120, 'n');
  fs::create_directories(h + "/d\nx");
  ASSERT_TRUE(createSubvolume(h + "/d\nx/" + name));
  auto exp = l().ExportHome(bg, src, "u-a", "");
  ASSERT_FALSE(exp);
  EXPECT_EQ(exp.error().message(), h + " can't be moved: the path of the subvolume \"d\\nx/" +
                                       name + "\" inside it is too long to carry");
  EXPECT_TRUE(leftovers(src).empty());
}

TEST(NestedName, RoundTripsAndRefusesPathsThatLeaveTheHome) {
  const std::string base = ".move-u-a-0badf00d";
  for (std::string rel : {"a", "d/nest/deeper", "with space/and.dot"}) {
    auto name = nestedName(base, rel);
    EXPECT_TRUE(transferPathName(name)) << name;
    auto back = parseNestedName(name);
    ASSERT_TRUE(back) << name;
    EXPECT_EQ(back->first, base);
    EXPECT_EQ(back->second, rel);
  }
  for (std::string rel : std::vector<std::string>{"/etc", "..", "a/../b", "a//b", "a/", ".",
                                                  "a/./b", std::string("a\0b", 3)}) {
    EXPECT_FALSE(parseNestedName(nestedName(base, rel))) << rel;
  }
  for (std::string name :
       std::vector<std::string>{base + ".", base + ".6", base + ".6G", ".incoming-u-a-0badf00d.61",
                                ".move-x-0badf00d.61", "u-a.61"}) {
    EXPECT_FALSE(parseNestedName(name)) << name;
    EXPECT_FALSE(transferPathName(name)) << name;
  }
}

TEST_F(TransferTest, CopyExportKeepsTheOrderOfManyChunks) {
  ASSERT_TRUE(createSubvolume(src + "/u-a"));
  // Several chunks, so that reads run ahead of writes that are still queued.
  const std::string data = randomBytes(5 * chunk + 12345);
  writeFile(src + "/u-a/data", data);
  auto exp = l().ExportHome(bg, src, "u-a", "");
  ASSERT_TRUE(exp);
  auto imp = l().ImportHome(bg, dst, "u-a");
  ASSERT_TRUE(imp);
  std::vector<int64_t> seen;
  auto copied = copyExport(bg, l(), *exp, l(), *imp, [&](int64_t n) { seen.push_back(n); });
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_GT(*copied, static_cast<int64_t>(data.size()));
  ASSERT_GE(seen.size(), 6u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), *copied);
  ASSERT_TRUE(l().FinishImport(bg, *imp, 600));
  EXPECT_TRUE(readFile(dst + "/u-a/data") == data);
  ASSERT_TRUE(l().CloseExport(bg, *exp));
}

// The master sends a transfer's writes ahead of their answers, so an abort can come while a write
// still waits on a receive that has stopped reading.
TEST_F(TransferTest, AnAbortEndsAWriteStillWaitingOnTheReceive) {
  test::TempDir bin;
  writeFile(
      bin / "btrfs",
      "#!/bin/sh\ncase \"$1\" in receive) exec sleep 600;; esac\nexec /usr/bin/btrfs \"$@\"\n");
  fs::permissions(bin / "btrfs", fs::perms::owner_all);
  test::EnvVar path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  auto imp = l().ImportHome(bg, dst, "u-a");
  ASSERT_TRUE(imp);

  // The pipe, the chunk being written and the queued one fill up; the next write waits.
  const std::string data(1 << 20, 'x');
  Status last;
  std::jthread writer([&] {
    while ((last = l().WriteImport(bg, *imp, data))) {
    }
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(l().AbortImport(bg, *imp));
  writer.join();
  EXPECT_FALSE(last);
  EXPECT_TRUE(leftovers(dst).empty());
}

// A receive that never ends must not hold the transfer, and with it the abort, for ever.
TEST_F(TransferTest, AnAbortEndsAnEndOfReceiveStillWaitingOnTheReceive) {
  test::TempDir bin;
  writeFile(
      bin / "btrfs",
      "#!/bin/sh\ncase \"$1\" in receive) exec sleep 60;; esac\nexec /usr/bin/btrfs \"$@\"\n");
  fs::permissions(bin / "btrfs", fs::perms::owner_all);
  test::EnvVar path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  auto imp = l().ImportHome(bg, dst, "u-a");
  ASSERT_TRUE(imp);
  ASSERT_TRUE(l().WriteImport(bg, *imp, "a little"));
  Status ended;
  std::jthread ender([&] { ended = l().EndReceive(bg, *imp); });
  std::this_thread::sleep_for(300ms);
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(l().AbortImport(bg, *imp));
  // Well before the receive would end by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  ender.join();
  EXPECT_FALSE(ended);
  EXPECT_TRUE(leftovers(dst).empty());
}

TEST_F(TransferTest, AReceiveThatFailsFailsTheCopy) {
  ASSERT_TRUE(createSubvolume(src + "/u-a"));
  writeFile(src + "/u-a/data", randomBytes(3 * chunk));
  // An incremental stream whose parent the target never received: btrfs receive refuses it,
  // whether the write that learns of it or the end of the receive reports it.
  auto full = l().ExportHome(bg, src, "u-a", "");
  ASSERT_TRUE(full);
  writeFile(src + "/u-a/more", randomBytes(3 * chunk));
  auto incr = l().ExportHome(bg, src, "u-a", *full);
  ASSERT_TRUE(incr);
  auto imp = l().ImportHome(bg, dst, "u-a");
  ASSERT_TRUE(imp);
  auto copied = copyExport(bg, l(), *incr, l(), *imp, {});
  ASSERT_FALSE(copied);
  EXPECT_TRUE(copied.error().message().starts_with("btrfs receive: ")) << copied.error().message();
  ASSERT_TRUE(l().AbortImport(bg, *imp));
  ASSERT_TRUE(l().CloseExport(bg, *incr));
  ASSERT_TRUE(l().CloseExport(bg, *full));
  EXPECT_TRUE(leftovers(src).empty());
  EXPECT_TRUE(leftovers(dst).empty());
}

// Another node may send any stream. Whatever its paths and symlinks say, nothing lands outside
// the incoming folder, no other home is touched, and an import that tried is refused.
TEST_F(TransferTest, ACraftedStreamWritesNothingOutsideItsIncomingFolder) {
  const std::string up = [] {
    std::string s;
    for (int i = 0; i < 24; ++i) s += "../";
    return s;
  }();
  const std::string mark = "escaped-" + randomHex(4);
  test::TempDir outside;
  // Another owner's home beside the import.
  ASSERT_TRUE(createSubvolume(dst + "/u-victim"));
  writeFile(dst + "/u-victim/data", "theirs");

  struct Case {
    std::string name;
    std::string stream;
    // Refused by the receive itself: only its error's start is known.
    bool receiveFails;
  };
  const Case cases[] = {
      {"dot-dot", CraftedStream().subvol("h").mkfile(up + mark, 257).write(up + mark, "x").end(),
       false},
      {"absolute", CraftedStream().subvol("h").mkfile("/" + up + mark, 257).end(), false},
      {"symlink out by an absolute path",
       CraftedStream()
           .subvol("h")
           .symlink("l", outside.path().string(), 257)
           .mkfile("l/" + mark, 258)
           .end(),
       true},
      {"symlink out by a relative path",
       CraftedStream().subvol("h").symlink("l", up, 257).mkfile("l/" + mark, 258).end(), false},
      // Taken for the newest subvolume, it would be snapshotted (or deleted) as this home.
      {"symlink to another home beside the subvolume",
       CraftedStream().subvol("h").symlink("../zz", dst + "/u-victim", 257).end(), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto imp = l().ImportHome(bg, dst, "u-a");
    ASSERT_TRUE(imp);
    Status got = l().WriteImport(bg, *imp, tc.stream);
    if (got) got = l().EndReceive(bg, *imp);
    ASSERT_FALSE(got);
    if (tc.receiveFails) {
      EXPECT_TRUE(got.error().message().starts_with("btrfs receive: exit status 1: "))
          << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(),
                "btrfs receive: the stream wrote outside the subvolume it carries");
    }
    EXPECT_FALSE(l().FinishImport(bg, *imp, 600));
    ASSERT_TRUE(l().AbortImport(bg, *imp));

    std::error_code ec;
    EXPECT_FALSE(fs::exists("/" + mark, ec));
    fs::remove("/" + mark, ec);
    EXPECT_TRUE(fs::is_empty(outside.path()));
    EXPECT_FALSE(fs::exists(dst + "/u-a"));
    EXPECT_TRUE(leftovers(dst).empty());
    EXPECT_EQ(readFile(dst + "/u-victim/data"), "theirs");
  }

  // The same hand-made stream with plain paths is received as a home.
  auto imp = l().ImportHome(bg, dst, "u-a");
  ASSERT_TRUE(imp);
  ASSERT_TRUE(l().WriteImport(
      bg, *imp, CraftedStream().subvol("h").mkfile("f", 257).write("f", "hello").end()));
  auto end = l().EndReceive(bg, *imp);
  ASSERT_TRUE(end) << end.error().message();
  auto fin = l().FinishImport(bg, *imp, 600);
  ASSERT_TRUE(fin) << fin.error().message();
  EXPECT_EQ(readFile(dst + "/u-a/f"), "hello");
}

TEST_F(TransferTest, ATransferNoCallUsesForTheIdleLimitIsSwept) {
  test::LogCapture log;
  l().setTransferIdleLimit(1s);
  auto entries = [](const std::string& drive, std::string_view prefix) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(drive)) {
      if (e.path().filename().string().starts_with(prefix)) ++n;
    }
    return n;
  };
  ASSERT_TRUE(createSubvolume(src + "/u-a"));
  auto exp = l().ExportHome(bg, src, "u-a", "");
  ASSERT_TRUE(exp);
  auto imp = l().ImportHome(bg, dst, "u-a");
  ASSERT_TRUE(imp);
  ASSERT_EQ(entries(dst, ".incoming-"), 1);
  // The import is left alone (as by a master that gave up its move) while the export is used
  // more often than the limit: only the import goes.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (entries(dst, ".incoming-") > 0 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(l().ReadExport(bg, *exp, 0));
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(entries(dst, ".incoming-"), 0);
  EXPECT_FALSE(l().WriteImport(bg, *imp, "x"));
  ASSERT_TRUE(l().ReadExport(bg, *exp, 0));
  // Then the export, once unused, with its snapshot.
  EXPECT_TRUE(log.waitFor("transfer: removed abandoned " + src + "/.move-", 10s));
  EXPECT_EQ(entries(src, ".move-"), 0);
  EXPECT_FALSE(l().ReadExport(bg, *exp, 0));
}

TEST_F(TransferTest, ReadExportWithNothingAskedReturnsNothing) {
  ASSERT_TRUE(createSubvolume(src + "/u-a"));
  auto exp = l().ExportHome(bg, src, "u-a", "");
  ASSERT_TRUE(exp);
  auto none = l().ReadExport(bg, *exp, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Data.empty());
  EXPECT_FALSE(none->End);
  // Drained: the end is reported again, without data.
  while (!l().ReadExport(bg, *exp, chunk)->End) {
  }
  auto after = l().ReadExport(bg, *exp, chunk);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->End);
  EXPECT_TRUE(after->Data.empty());
  ASSERT_TRUE(l().CloseExport(bg, *exp));
}

}  // namespace
}  // namespace qb
