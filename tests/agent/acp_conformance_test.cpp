// Our client against an agent written with the official ACP TypeScript SDK, over a real
// WebSocket on loopback: the SDK checks every message we send against the protocol's schema.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/acp.h"
#include "platform/http.h"
#include "platform/text.h"
#include "platform/websocket.h"
#include "support/paths.h"

// POSIX leaves it to the program to declare environ; it is handed to posix_spawnp so that node
// starts with the test's own environment.
extern char** environ;

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace qb {
namespace {

// node running tests/peers/acp_agent.mjs; always stopped and waited for.
class NodeAgent {
 public:
  // A constructor has no result to return, so each failure is put in error_ and the object stays
  // fit to destroy: with pid_ at -1, stop() signals nothing. Check error() before using address().
  NodeAgent() {
    auto peers = test::sourceDir() / "tests" / "peers";
    if (!std::filesystem::exists(peers / "node_modules" / "@agentclientprotocol" / "sdk")) {
      error_ = "tests/peers/node_modules is missing: run npm ci in tests/peers";
      return;
    }
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child. The copy that adddup2 makes on the
    // child's stdout does not carry the flag, so that one survives the exec.
    if (pipe2(fds, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::string script = (peers / "acp_agent.mjs").string();
    char* argv[] = {const_cast<char*>("node"), script.data(), nullptr};
    int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // Once the parent's write end is closed, the child holds the last one, and its exit shows up
    // as end of file in readAddress instead of a wait until the deadline.
    close(fds[1]);
    out_ = fds[0];
    if (rc != 0) {
      // posix_spawnp returns the error number rather than setting errno, and pid_ cannot be relied
      // on after a failure; -1 keeps stop() from signalling an unrelated process.
      pid_ = -1;
      error_ = fmt::format("starting node: {}", strerror(rc));
      return;
    }
    readAddress();
  }

  ~NodeAgent() {
    stop();
    if (out_ >= 0) close(out_);
  }

  // Ends the agent; its exit status (1 when the SDK refused something we sent).
  int stop() {
    // Runs at most once per child: pid_ goes back to -1 after the wait, so the destructor's call
    // after an explicit stop() just returns the saved status.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
      // A death by signal is reported the shell's way: an agent killed by SIGTERM (15) gives 143,
      // so a result of 0 means that it handled the signal and exited by itself.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_;
  }

  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }

 private:
  // The agent prints "listening HOST:PORT" once it is ready.
  void readAddress() {
    std::string line;
    auto deadline = Clock::now() + 30s;
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      // Waiting a second at most lets the loop look at the deadline again while the agent is
      // silent.
      if (poll(&p, 1, 1000) <= 0) continue;
      char buf[256];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      // A read may return only part of the line, so pieces are gathered until the newline arrives.
      line.append(buf, n);
    }
    const std::string prefix = "listening ";
    if (line.rfind(prefix, 0) != 0 || line.find('\n') == std::string::npos) {
      error_ = fmt::format("node agent did not start (printed {})", quote(line));
      return;
    }
    // For "listening HOST:PORT" the prefix is 10 characters and the newline stands at 19, so the 9
    // characters between them are taken.
    address_ = line.substr(prefix.size(), line.find('\n') - prefix.size());
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = -1;
  std::string error_;
  std::string address_;
};

// Dialling and the initialize exchange share one 30 second limit. A refused dial and a failed
// handshake both come back as an error, so callers need not tell them apart.
Result<std::shared_ptr<ACP>> connectAgent(const std::string& address, const std::string& secret) {
  auto ctx = Context::background().withTimeout(30s);
  auto conn = dialWebSocket(ctx, fmt::format("ws://{}/acp", address),
                            DialOptions{{{"X-Secret-Key", secret}}});
  if (!conn) return fail(conn.error());
  (*conn)->SetReadLimit(33554432);
  return ACP::NewACP(ctx, std::shared_ptr<msgConn>(std::move(*conn)));
}

TEST(ACPConformance, TurnAgainstTheOfficialSDK) {
  NodeAgent agent;
  ASSERT_EQ(agent.error(), "");

  auto status = httpGet(fmt::format("http://{}/status", agent.address()), 3s);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(status->status, 200);
  // The wrong key must be turned away before any initialize is counted, since the report below
  // allows for just the two good connections.
  EXPECT_FALSE(connectAgent(agent.address(), "wrong").has_value());

  auto ctx = Context::background().withTimeout(30s);
  std::string session;
  {
    auto c = connectAgent(agent.address(), "s3cret");
    ASSERT_TRUE(c.has_value()) << c.error().message();
    auto client = *c;
    EXPECT_TRUE(client->CanLoad());
    auto id = client->NewSession(ctx, "/home/u");
    ASSERT_TRUE(id.has_value()) << id.error().message();
    session = *id;

    std::string text;
    std::vector<Update> tools;
    auto reason = client->Prompt(ctx, session, "hi", [&](const Update& u) {
      if (u.Kind == "agent_message_chunk") text += u.Text;
      if (u.Kind == "tool_call") tools.push_back(u);
    });
    ASSERT_TRUE(reason.has_value()) << reason.error().message();
    EXPECT_EQ(*reason, "end_turn");
    EXPECT_EQ(text, "Hello, world (you said: hi)");
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0].Title, "Writing notes.txt");
    EXPECT_EQ(tools[0].Status, "pending");

    // A turn given up by the caller is cancelled at the agent, which then ends it.
    auto turn = ctx.withCancel();
    // The first update of this turn triggers the cancel, so the prompt is known to have reached
    // the agent by then.
    reason =
        client->Prompt(turn, session, "wait for cancel", [&](const Update&) { turn.cancel(); });
    ASSERT_FALSE(reason.has_value());
    EXPECT_TRUE(is(reason.error(), ErrCanceled)) << reason.error().message();
    EXPECT_TRUE(client->Close().has_value());
  }
  {
    // A fresh connection reopens the session.
    auto c = connectAgent(agent.address(), "s3cret");
    ASSERT_TRUE(c.has_value()) << c.error().message();
    // This client has not seen the session before, so the call really sends session/load; a client
    // that already has it open would send nothing.
    EXPECT_TRUE((*c)->LoadSession(ctx, session, "/home/u").has_value());
    EXPECT_TRUE((*c)->Close().has_value());
  }

  // The report comes from the running agent, so it has to be fetched before stop().
  auto report = httpGet(fmt::format("http://{}/report", agent.address()), 3s);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  json r = json::parse(report->body);
  EXPECT_EQ(r["problems"], json::array()) << r.dump(2);
  // One initialize for each accepted connection, and two prompts: the finished turn and the
  // cancelled one. Exact counts also catch messages sent twice.
  EXPECT_EQ(r["counts"], json::parse(R"({"initialize": 2, "new": 1, "load": 1, "prompt": 2,
                                         "cancel": 1})"));
  EXPECT_EQ(agent.stop(), 0);
}

}  // namespace
}  // namespace qb
