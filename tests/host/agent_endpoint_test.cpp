/*
 * Checks how DialAgent waits for a machine's agent and then opens a websocket to it. The fake
 * systemd supplies the machines and their addresses, and a scripted session handler plays the
 * agent's side of the conversation. A dial picks an address, asks /status until the agent is
 * ready, then makes the handshake with the secret. The tests cover success, the message size
 * limit, a refused secret and the ways a dial can run out of time.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "host/local.h"
#include "platform/websocket.h"
#include "support/common.h"
#include "support/fake_systemd.h"
#include "support/local_host.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using test::FakeSystemd;
using test::LocalHost;

using test::bg;
// fe80::1 in network byte order, passed with address family 10, which is AF_INET6 on Linux.
const std::vector<uint8_t> v6LinkLocal{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

std::vector<uint8_t> bytesOf(const std::string& hostPort) {
  in_addr a{};
  inet_pton(AF_INET, hostPort.substr(0, hostPort.find(':')).c_str(), &a);
  auto* p = reinterpret_cast<const uint8_t*>(&a.s_addr);
  return {p[0], p[1], p[2], p[3]};
}

// A port that takes connections into its backlog and never answers.
class SilentListener {
 public:
  // Nothing here calls accept: the kernel completes the connection from the backlog, so a client
  // connects and then waits for a reply. A failed bind or listen shows only through ok(), which a
  // test must check before relying on the silence.
  explicit SilentListener(const std::string& ip) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(ServicePort);
    inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 16) == 0;
  }
  ~SilentListener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

TEST(DialAgent, WaitsThroughNotReadyThenTalksOverTheSocket) {
  LocalHost host;
  auto& fake = *host.systemd;
  // Two status requests are turned away and the third succeeds, hence the count of 3 below.
  fake.setAgentsReadyAfter(2);
  fake.startMachine("u-a", "s3cret");
  auto* agent = fake.agent("u-a");
  ASSERT_NE(agent, nullptr);
  // The agent's address is the first IPv4 that is not link-local; the one after it has no agent.
  fake.setAddresses("u-a", {{10, v6LinkLocal},
                            {2, {169, 254, 12, 1}},
                            {2, bytesOf(agent->address())},
                            {2, bytesOf(test::freeLoopback())}});
  Slot<std::string> ended;
  // Echoes until Read fails. That failure is how the client's Close reaches the handler, and its
  // text goes through the slot to the test.
  agent->onSession([&](const Context& ctx, wsConn& conn) {
    while (true) {
      auto msg = conn.Read(ctx);
      if (!msg) {
        ended.put(msg.error().message());
        return;
      }
      conn.Write(ctx, *msg);
    }
  });

  auto conn = host.local->DialAgent(bg, "u-a", "s3cret");
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(agent->statusRequests(), 3);
  ASSERT_TRUE((*conn)->Write(bg, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"));
  auto reply = (*conn)->Read(bg);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  ASSERT_TRUE((*conn)->Close());
  // The wait is bounded, so a close that never arrives fails the test instead of hanging it.
  auto why = ended.take(bg.withTimeout(10s));
  ASSERT_TRUE(why);
  EXPECT_EQ(*why, "websocket closed with status 1000");
}

TEST(DialAgent, ReadsMessagesUpTo32MiB) {
  LocalHost host;
  auto& fake = *host.systemd;
  fake.setAgentsReadyAfter(0);
  fake.startMachine("u-a", "s3cret");
  // Each session answers its first message "N" with N bytes.
  fake.agent("u-a")->onSession([](const Context& ctx, wsConn& conn) {
    auto n = conn.Read(ctx);
    if (n) conn.Write(ctx, std::string(std::stoul(*n), 'x'));
    // Holds the session open until the client closes or drops it, so that the handler's return
    // doesn't end it around the big reply.
    conn.Read(ctx);
  });
  struct Case {
    size_t size;
    bool ok;
  };
  // 32 * 1024 * 1024 = 33554432 bytes still pass and one byte more is refused. Each size dials
  // anew, so the cases share no connection.
  for (auto c : {Case{33554432, true}, Case{33554433, false}}) {
    auto conn = host.local->DialAgent(bg, "u-a", "s3cret");
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE((*conn)->Write(bg, std::to_string(c.size)));
    auto msg = (*conn)->Read(bg.withTimeout(30s));
    EXPECT_EQ(msg.has_value(), c.ok) << c.size;
    if (msg) {
      EXPECT_EQ(msg->size(), c.size);
    }
    (*conn)->Close();
  }
}

// The prefix differs from that of the timeout message, which shows that a refused handshake ends
// the dial with its own error.
TEST(DialAgent, WrongSecretIsRefusedAtTheHandshake) {
  LocalHost host;
  host.systemd->setAgentsReadyAfter(0);
  host.systemd->startMachine("u-a", "s3cret");
  auto conn = host.local->DialAgent(bg, "u-a", "guess");
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().message().starts_with("connecting to goose: "))
      << conn.error().message();
}

TEST(DialAgent, EndsWithTheTimeoutMessageAndTheLastError) {
  LocalHost host({}, [](Config& c) { c.BootTimeout = 1s; });
  auto& fake = *host.systemd;
  fake.startMachine("u-busy", "s");  // answers 503 throughout
  fake.startMachine("u-v6", "s");
  fake.setAddresses("u-v6", {{10, v6LinkLocal}, {2, {169, 254, 12, 1}}});
  const std::string prefix = "goose didn't answer on port 1984 within 1s (last error: ";
  struct Case {
    std::string machine;
    Context ctx;
    std::string last;
  };
  // Canceled before the dial starts. The expected text still holds a 503, so one status request is
  // made even then, and the message names the configured 1s rather than the time spent.
  auto canceled = bg.withCancel();
  canceled.cancel();
  // No address qualifies for u-v6, since one is IPv6 and the other link-local; u-gone was never
  // started, and the bus error's text is passed on as the last error.
  const Case cases[] = {
      {"u-busy", bg, "/status returned 503 Service Unavailable"},
      {"u-v6", bg, "u-v6 has no IPv4 address yet"},
      {"u-gone", bg, "No machine 'u-gone' known"},
      {"u-busy", canceled, "/status returned 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    auto conn = host.local->DialAgent(c.ctx, c.machine, "s");
    ASSERT_FALSE(conn) << c.machine;
    EXPECT_EQ(conn.error().message(), prefix + c.last + ")");
  }
}

TEST(DialAgent, ContainerThatNeverAnswersEndsInTheTimeoutMessage) {
  LocalHost host({}, [](Config& c) { c.BootTimeout = 1s; });
  auto& fake = *host.systemd;
  auto ip = test::freeLoopback();
  SilentListener silent(ip);
  ASSERT_TRUE(silent.ok());
  fake.addMachine("u-mute");
  fake.setAddresses("u-mute", {{2, bytesOf(ip)}});
  auto conn = host.local->DialAgent(bg, "u-mute", "s");
  ASSERT_FALSE(conn);
  const std::string prefix = "goose didn't answer on port 1984 within 1s (last error: ";
  EXPECT_TRUE(conn.error().message().starts_with(prefix)) << conn.error().message();
  // The last error must come from the unanswered connection, not from an agent that replied "not
  // ready"; its exact wording is left open.
  EXPECT_EQ(conn.error().message().find("503"), std::string::npos);
}

}  // namespace
}  // namespace qb
