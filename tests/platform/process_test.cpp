#include "platform/process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <thread>

#include <gtest/gtest.h>

namespace qb {
namespace {

std::string statusText(const ProcessResult& r) {
  return r.status ? "" : r.status.error().message();
}

TEST(RunCommand, OutputsAndExitStatus) {
  struct Case {
    std::vector<std::string> argv;
    bool combined;
    std::string out, err, status;
  };
  const Case cases[] = {
      {{"sh", "-c", "echo out; echo err >&2"}, false, "out\n", "err\n", ""},
      {{"sh", "-c", "echo a; echo b >&2; echo c"}, true, "a\nb\nc\n", "", ""},
      {{"sh", "-c", "echo no; exit 3"}, true, "no\n", "", "exit status 3"},
      {{"sh", "-c", "kill -TERM $$"}, true, "", "", "signal: terminated"},
      {{"no-such-tool-here"},
       true,
       "",
       "",
       "exec: \"no-such-tool-here\": executable file not found in $PATH"},
      {{"/no/such/tool"}, true, "", "", "fork/exec /no/such/tool: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = runCommand(Context::background(), Command{c.argv, c.combined, std::nullopt});
    EXPECT_EQ(r.output, c.out) << c.argv.back();
    EXPECT_EQ(r.errorOutput, c.err) << c.argv.back();
    EXPECT_EQ(statusText(r), c.status) << c.argv.back();
  }
}

TEST(RunCommand, InputIsWrittenAndClosed) {
  std::string big(1 << 20, 'x');
  auto r = runCommand(Context::background(), Command{{"wc", "-c"}, false, big});
  ASSERT_TRUE(r.status) << statusText(r);
  EXPECT_EQ(r.output, "1048576\n");

  // Without input the child reads an empty /dev/null instead of waiting on ours.
  r = runCommand(Context::background(), Command{{"cat"}, false, std::nullopt});
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.output, "");
}

TEST(RunCommand, ChildThatStopsReadingEndsNormally) {
  auto r = runCommand(Context::background(),
                      Command{{"sh", "-c", "exit 0"}, false, std::string(4 << 20, 'x')});
  EXPECT_TRUE(r.status) << statusText(r);
}

TEST(RunCommand, CancellationKillsAndWaits) {
  auto ctx = Context::background().withCancel();
  // Whether the cancel comes before or after the start, the child is killed and reaped.
  std::jthread canceller([&] {
    (void)Context::background().sleep(std::chrono::milliseconds(100));
    ctx.cancel();
  });
  auto r = runCommand(ctx, Command{{"sleep", "1000"}, true, std::nullopt});
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(is(r.status.error(), ErrCanceled)) << statusText(r);
}

TEST(RunCommand, LeftBehindGrandchildDoesNotHoldTheResult) {
  // Become the parent of orphans so that the left-behind process can be reaped here.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto r = runCommand(Context::background(),
                      Command{{"sh", "-c", "sleep 1000 & echo $!"}, true, std::nullopt});
  ASSERT_TRUE(r.status) << statusText(r);
  pid_t grandchild = std::stoi(r.output);
  EXPECT_EQ(kill(grandchild, SIGKILL), 0);
  EXPECT_EQ(waitpid(grandchild, nullptr, 0), grandchild);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace qb
