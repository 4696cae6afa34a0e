/*
 * Exercises the file helpers on real files under a TempDir and checks contents, permission bits
 * and error texts, mostly through separate helpers and system calls, so that a helper is not
 * judged only by its own counterpart. Tests of exact modes fix the umask first, because the kernel
 * strips its bits from the mode given at creation.
 */
#include "platform/fs.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/paths.h"

namespace qb {
namespace {

using test::TempDir;

// Masks off the file type and keeps the twelve permission bits, including set-id and sticky.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets the umask for one scope.
struct Umask {
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

TEST(Files, WrittenFilesGetExactlyTheirMode) {
  TempDir dir;
  // With 077 in force, creating a file with 0640 alone would give 0600, so the mode must be set
  // explicitly.
  Umask narrow(077);
  auto path = (dir / "f").string();
  for (auto write : {writeFile, replaceFile}) {
    // Longer than the new text, so a missing truncation would leave a tail; the file also starts
    // with another mode, 0666.
    test::writeFile(path, "old text that is longer");
    ::chmod(path.c_str(), 0666);
    ASSERT_TRUE(write(path, "new", 0640));
    EXPECT_EQ(test::readFile(path), "new");
    EXPECT_EQ(modeOf(path), 0640u);
    auto back = readFile(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, "new");
  }
}

TEST(Files, ReplaceOverwritesALeftTemporaryAndLeavesNone) {
  TempDir dir;
  auto path = (dir / "state.json").string();
  test::writeFile(path + ".tmp", "half a file from an interrupted save");
  ASSERT_TRUE(replaceFile(path, "{}", 0600));
  EXPECT_EQ(test::readFile(path), "{}");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(Files, SystemErrorsNameTheOperationAndPath) {
  TempDir dir;
  auto missing = (dir / "none").string();
  auto r = readFile(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(notFound(r.error()));
  EXPECT_TRUE(notFound(wrap(r.error(), "reading config")));

  // On Linux a folder can be opened for reading, so the error comes from the read and names that
  // operation.
  auto folder = readFile(dir.path().string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "read " + dir.path().string() + ": is a directory");
  EXPECT_FALSE(notFound(folder.error()));

  auto st = writeFile((dir / "no/such/folder").string(), "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "open " + (dir / "no/such/folder").string() + ": no such file or directory");
}

TEST(Files, MakeDirsCreatesMissingParentsOnly) {
  TempDir dir;
  Umask none(0);
  auto deep = (dir / "a/b/c").string();
  ASSERT_TRUE(makeDirs(deep, 0750));
  EXPECT_EQ(modeOf(dir / "a"), 0750u);
  EXPECT_EQ(modeOf(deep), 0750u);
  // Existing folders keep their mode.
  ASSERT_TRUE(makeDirs((dir / "a/b/d").string(), 0700));
  EXPECT_EQ(modeOf(dir / "a/b"), 0750u);
  EXPECT_EQ(modeOf(dir / "a/b/d"), 0700u);
  ASSERT_TRUE(makeDirs(deep, 0700));

  test::writeFile(dir / "file", "");
  // The error names the parent that is a file, not the full path asked for.
  auto st = makeDirs((dir / "file/sub").string(), 0700);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + (dir / "file").string() + ": not a directory");
}

}  // namespace
}  // namespace qb
