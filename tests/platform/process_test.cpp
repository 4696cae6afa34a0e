/*
 * Tests running other programs in two ways: runCommand, which starts one, feeds it, collects its
 * output and returns when it is over, and ChildProcess, which leaves a child running while the
 * caller reads, writes and waits step by step. The children are ordinary command-line tools, so
 * results come from real pipes, signals and exit codes. Much of it is about endings: a child must
 * be reaped whether it exits, is killed, is cancelled or is dropped by its owner, and descriptors
 * of the parent must not stay open in it.
 */
#include "platform/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <thread>

#include <gtest/gtest.h>

namespace qb {
namespace {

using namespace std::chrono_literals;

std::string statusText(const ProcessResult& r) {
  return r.status ? "" : r.status.error().message();
}

TEST(RunCommand, OutputsAndExitStatus) {
  struct Case {
    std::vector<std::string> argv;
    bool combined;
    std::string out, err, status;
  };
  // An exit code, a signal and a failed start each have their own text. A bare name is searched in
  // $PATH and one with a slash is executed directly, hence the two different start errors.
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
      {{"/no/such/tool"}, true, "", "", "fork/exec /no/such/tool: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = runCommand(Context::background(), Command{c.argv, c.combined, std::nullopt});
    EXPECT_EQ(r.output, c.out) << c.argv.back();
    EXPECT_EQ(r.errorOutput, c.err) << c.argv.back();
    EXPECT_EQ(statusText(r), c.status) << c.argv.back();
  }
}

TEST(RunCommand, InputIsWrittenAndClosed) {
  // 1 MiB is more than a pipe holds by default, so the write has to proceed while wc reads; wc
  // prints its count only once its input is closed.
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
  // The child never reads its 4 MiB of input. The broken pipe this causes is not reported as a
  // failure, since the child itself exited with 0.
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
  // The sleep inherits the shell's output pipe and keeps it open after the shell is gone. Waiting
  // for the end of that pipe would take 1000 seconds, so the result must follow the shell's exit.
  auto r = runCommand(Context::background(),
                      Command{{"sh", "-c", "sleep 1000 & echo $!"}, true, std::nullopt});
  ASSERT_TRUE(r.status) << statusText(r);
  pid_t grandchild = std::stoi(r.output);
  EXPECT_EQ(kill(grandchild, SIGKILL), 0);
  EXPECT_EQ(waitpid(grandchild, nullptr, 0), grandchild);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A listening TCP socket on a loopback port, created the way a network library may: without
// close-on-exec.
struct Listener {
  Fd fd{::socket(AF_INET, SOCK_STREAM, 0)};
  sockaddr_in addr{};

  // Binds to port 0, so the kernel chooses; getsockname then writes the real port into addr, which
  // accepting() connects to.
  Listener() {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd.get(), 8), 0);
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  }

  // Whether a connection to the port is accepted (by anyone still holding the socket).
  bool accepting() const {
    // The kernel completes connections to a listening socket by itself, so no accept() call is
    // needed for this to succeed.
    Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return ::connect(c.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
};

TEST(RunCommand, ChildGetsNoOtherDescriptor) {
  Listener l;
  ASSERT_TRUE(l.fd);
  auto check = fmt::format("test -e /proc/self/fd/{} && echo open || echo closed", l.fd.get());
  auto r = runCommand(Context::background(), Command{{"sh", "-c", check}, true, std::nullopt});
  ASSERT_TRUE(r.status) << statusText(r);
  EXPECT_EQ(r.output, "closed\n");
}

TEST(ChildProcess, HoldsNoSocketOrPipeOfTheParent) {
  Listener l;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);  // not close-on-exec
  Fd pipeRead(p[0]), pipeWrite(p[1]);

  auto child = ChildProcess::start(Context::background(), {"sleep", "30"}, {});
  ASSERT_TRUE(child) << child.error().message();
  // With the parent's copies closed, only a copy in the child could keep the listener or the pipe
  // alive.
  l.fd.reset();
  pipeWrite.reset();
  // Closed here means closed: the listener refuses and the pipe's reader sees its end.
  EXPECT_FALSE(l.accepting());
  pollfd pfd{pipeRead.get(), POLLIN, 0};
  // poll() reports the hang-up as an event; if the child held the write end, it would time out and
  // return 0. The read of 0 bytes then confirms the end.
  ASSERT_EQ(::poll(&pfd, 1, 2000), 1);
  char c;
  EXPECT_EQ(::read(pipeRead.get(), &c, 1), 0);
}

// ThreadSanitizer checks every byte moved; the concurrency it looks at is the same with less.
#if defined(__SANITIZE_THREAD__)
constexpr size_t kCatChunks = 16;
#else
// 256 chunks of 4 MiB make 1 GiB; the smaller count above makes 64 MiB.
constexpr size_t kCatChunks = 256;
#endif

TEST(ChildProcess, OneGibibyteThroughCatInChunks) {
  constexpr size_t kChunk = 4 << 20, kChunks = kCatChunks;
  std::string block(kChunk, '\0');
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= block.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&block[i], &v, 8);
  }
  // Each chunk is the block with its number in its first bytes, so a lost or repeated chunk
  // shows; it is written in two parts, and read back whole.
  const std::string_view rest = std::string_view(block).substr(sizeof(size_t));

  auto cat = ChildProcess::start(Context::background(), {"cat"}, {true, true});
  ASSERT_TRUE(cat) << cat.error().message();
  ChildProcess& p = **cat;
  Status written;
  // Writing needs its own thread: cat stops reading once its output pipe is full, so writing
  // everything before reading would block both sides.
  std::jthread writer([&] {
    for (size_t k = 0; k < kChunks && written; ++k) {
      written =
          p.write(Context::background(), std::string_view(reinterpret_cast<char*>(&k), sizeof k));
      if (written) written = p.write(Context::background(), rest);
    }
    p.closeInput();
  });
  // A failed check returns early: the killed child lets the writer end before it is joined.
  struct Killer {
    ChildProcess& p;
    // killer is declared after writer, so it is destroyed first and unblocks the writer before the
    // jthread joins. On success it runs after wait() has already reaped the child.
    ~Killer() { p.kill(); }
  } killer{p};
  size_t k = 0;
  for (;;) {
    auto c = p.read(Context::background(), kChunk);
    ASSERT_TRUE(c.status) << c.status.error().message();
    if (c.eof) {
      EXPECT_TRUE(c.data.empty());
      break;
    }
    // A pipe delivers far smaller pieces, so read() must gather them until max is reached or the
    // output ends.
    ASSERT_EQ(c.data.size(), kChunk) << "chunk " << k;
    size_t number;
    std::memcpy(&number, c.data.data(), sizeof number);
    ASSERT_EQ(number, k);
    ASSERT_TRUE(std::string_view(c.data).substr(sizeof number) == rest) << "chunk " << k;
    ++k;
  }
  writer.join();
  EXPECT_TRUE(written) << written.error().message();
  EXPECT_EQ(k, kChunks);
  auto st = p.wait(Context::background());
  EXPECT_TRUE(st) << st.error().message();
}

// A small read's first buffer is smaller than a string grown from empty would be.
TEST(ChildProcess, AReadGivesNoMoreThanItsMax) {
  auto p = ChildProcess::start(Context::background(), {"head", "-c", "100", "/dev/zero"},
                               {.pipeOutput = true});
  ASSERT_TRUE(p);
  size_t total = 0;
  for (;;) {
    auto c = (*p)->read(Context::background(), 20);
    ASSERT_TRUE(c.status) << c.status.error().message();
    ASSERT_LE(c.data.size(), 20u);
    total += c.data.size();
    if (c.eof) break;
  }
  EXPECT_EQ(total, 100u);
  EXPECT_TRUE((*p)->wait(Context::background()));
}

TEST(ChildProcess, OutputOfExactlyTwoChunksEndsWithAnEmptyRead) {
  auto p = ChildProcess::start(Context::background(), {"head", "-c", "8", "/dev/zero"},
                               {.pipeOutput = true});
  ASSERT_TRUE(p);
  std::vector<std::pair<size_t, bool>> got;
  // A read that fills its max does not look ahead, so the second one still says false; the end
  // shows as an empty read, and stays so when repeated.
  for (int i = 0; i < 4; ++i) {
    auto c = (*p)->read(Context::background(), 4);
    ASSERT_TRUE(c.status);
    got.emplace_back(c.data.size(), c.eof);
  }
  EXPECT_EQ(got,
            (std::vector<std::pair<size_t, bool>>{{4, false}, {4, false}, {0, true}, {0, true}}));
  EXPECT_TRUE((*p)->wait(Context::background()));
  EXPECT_TRUE((*p)->read(Context::background(), 0).data.empty());
}

TEST(ChildProcess, AHugeMaxIsNoAllocation) {
  auto p = ChildProcess::start(Context::background(), {"echo", "hi"}, {.pipeOutput = true});
  ASSERT_TRUE(p);
  // max is 1 PiB here, far too much to reserve up front; the buffer has to grow with what arrives.
  auto c = (*p)->read(Context::background(), size_t{1} << 50);
  ASSERT_TRUE(c.status);
  EXPECT_EQ(c.data, "hi\n");
  EXPECT_TRUE(c.eof);
  EXPECT_TRUE((*p)->wait(Context::background()));
}

TEST(ChildProcess, FailureCarriesItsStandardError) {
  auto p = ChildProcess::start(
      Context::background(),
      {"sh", "-c", "echo partial; echo 'ERROR: cannot find parent subvolume' >&2; exit 1"},
      {.pipeOutput = true});
  ASSERT_TRUE(p);
  auto c = (*p)->read(Context::background(), 1 << 20);
  ASSERT_TRUE(c.status);
  EXPECT_EQ(c.data, "partial\n");
  EXPECT_TRUE(c.eof);
  auto st = (*p)->wait(Context::background());
  ASSERT_FALSE(st);
  EXPECT_EQ((*p)->failure("btrfs send", st.error()).message(),
            "btrfs send: exit status 1: ERROR: cannot find parent subvolume");
  // The same result again, without waiting.
  EXPECT_EQ((*p)->wait(Context::background()).error().message(), "exit status 1");
}

TEST(ChildProcess, StandardErrorIsBoundedAndNeverStallsTheChild) {
  auto p = ChildProcess::start(
      Context::background(), {"sh", "-c", "head -c 1000000 /dev/zero | tr '\\0' x >&2; echo done"},
      {.pipeOutput = true, .errorLimit = 1000});
  ASSERT_TRUE(p);
  // "done" is printed only after the whole 1000000 bytes went to standard error, so that must be
  // drained past the 1000 bytes kept.
  auto c = (*p)->read(Context::background(), 100);
  EXPECT_EQ(c.data, "done\n");
  EXPECT_TRUE((*p)->wait(Context::background()));
  EXPECT_EQ((*p)->errorOutput(), std::string(1000, 'x'));
}

TEST(ChildProcess, WritingToAChildThatStoppedReadingFails) {
  auto p = ChildProcess::start(Context::background(), {"sh", "-c", "exit 0"}, {.pipeInput = true});
  ASSERT_TRUE(p);
  // 8 MiB does not fit in the pipe, so the write cannot finish before sh exits. Here the caller
  // sees the broken pipe, unlike in runCommand.
  auto st = (*p)->write(Context::background(), std::string(8 << 20, 'x'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "writing to sh: broken pipe");
  EXPECT_TRUE((*p)->wait(Context::background()));
}

// Whether pid is a child of this process that is still unreaped.
bool unreaped(pid_t pid) {
  siginfo_t info{};
  // WNOHANG returns at once for a child still running and WNOWAIT leaves an ended one unreaped, so
  // asking changes nothing. Once the child is reaped, or if it was never ours, waitid fails with
  // ECHILD.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

TEST(ChildProcess, EndingItsLifeKillsAndWaitStillReaps) {
  auto life = Context::background().withCancel();
  auto p = ChildProcess::start(life, {"sleep", "1000"}, {.pipeOutput = true});
  ASSERT_TRUE(p);
  pid_t pid = (*p)->pid();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    life.cancel();
  });
  auto c = (*p)->read(Context::background(), 10);
  // sleep writes nothing, so this read returns only because the kill closes the pipe, which shows
  // as the end of output.
  EXPECT_TRUE(c.eof);
  auto st = (*p)->wait(Context::background());
  ASSERT_FALSE(st);
  // The wait's own context did not end, so the child's status is returned and not a cancellation
  // error.
  EXPECT_EQ(st.error().message(), "signal: killed");
  EXPECT_FALSE(unreaped(pid));
}

TEST(ChildProcess, CallContextBoundsOnlyTheCall) {
  auto p = ChildProcess::start(Context::background(), {"sleep", "1000"},
                               {.pipeInput = true, .pipeOutput = true});
  ASSERT_TRUE(p);
  // A read or write whose context ends returns its error; the child goes on.
  auto c = (*p)->read(Context::background().withTimeout(30ms), 10);
  ASSERT_FALSE(c.status);
  EXPECT_TRUE(is(c.status.error(), ErrDeadlineExceeded));
  // sleep never reads, so the write fills the pipe and then waits until its 30 ms are over.
  auto w = (*p)->write(Context::background().withTimeout(30ms), std::string(8 << 20, 'x'));
  ASSERT_FALSE(w);
  EXPECT_TRUE(is(w.error(), ErrDeadlineExceeded));
  // Signal 0 delivers nothing and only checks that the pid exists.
  EXPECT_EQ(::kill((*p)->pid(), 0), 0);
  // A wait whose context ends kills and reaps it.
  pid_t pid = (*p)->pid();
  auto st = (*p)->wait(Context::background().withTimeout(30ms));
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrDeadlineExceeded));
  EXPECT_FALSE(unreaped(pid));
}

TEST(ChildProcess, DestructorKillsAndReaps) {
  pid_t pid;
  {
    auto p = ChildProcess::start(Context::background(), {"sleep", "1000"}, {.pipeInput = true});
    ASSERT_TRUE(p);
    pid = (*p)->pid();
  }
  EXPECT_FALSE(unreaped(pid));
  // The pid is gone altogether, not just killed: a zombie would still accept signal 0.
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(ChildProcess, StartFailuresReadAsInRunCommand) {
  auto p = ChildProcess::start(Context::background(), {"no-such-tool-here"}, {});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "exec: \"no-such-tool-here\": executable file not found in $PATH");
}

}  // namespace
}  // namespace qb
