#include "platform/websocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http.h"
#include "support/common.h"

using namespace std::chrono_literals;

namespace qb {
namespace {

constexpr std::size_t kLimit = 33554432;

// A server on a loopback port: GET /status answers as told, /acp accepts WebSockets that carry
// the right X-Secret-Key and hands each accepted connection to the test.
class WebSocketTest : public testing::Test {
 protected:
  void SetUp() override {
    auto s = HttpServer::listen("127.0.0.1:0");
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s);
    server_->handle("/status", [this](const HttpRequest&) { return status_; });
    server_->handleWebSocket(
        "/acp",
        [](const HttpRequest& req) -> std::optional<HttpReply> {
          if (req.header("x-secret-key") != "s3cret") return HttpReply{401, "unauthorized\n"};
          return std::nullopt;
        },
        [this](const HttpRequest& req, std::unique_ptr<wsConn> conn) {
          extraHeader_ = req.header("X-Extra");
          accepted_.put(std::move(conn));
        });
    serving_ = std::jthread([this] { served_ = server_->serve(serveCtx_); });
  }

  void TearDown() override {
    serveCtx_.cancel();
    if (serving_.joinable()) serving_.join();
    EXPECT_TRUE(served_.has_value()) << served_.error().message();
  }

  std::string url(std::string_view path) {
    return fmt::format("ws://{}{}", server_->address(), path);
  }

  Result<std::unique_ptr<wsConn>> dial(std::string secret = "s3cret") {
    return dialWebSocket(Context::background().withTimeout(10s), url("/acp"),
                         DialOptions{{{"X-Secret-Key", secret}, {"X-Extra", "passed"}}});
  }

  // Dials and takes the server's end of the same connection.
  std::pair<std::unique_ptr<wsConn>, std::unique_ptr<wsConn>> connect() {
    auto client = dial();
    EXPECT_TRUE(client.has_value()) << client.error().message();
    auto server = accepted_.take(Context::background().withTimeout(10s));
    EXPECT_TRUE(server.has_value());
    if (!client || !server) return {};
    return {std::move(*client), std::move(*server)};
  }

  HttpReply status_{200, "ok\n"};
  std::string extraHeader_;
  Slot<std::unique_ptr<wsConn>> accepted_;
  std::unique_ptr<HttpServer> server_;
  Context serveCtx_ = Context::background().withCancel();
  Status served_;
  std::jthread serving_;
};

TEST_F(WebSocketTest, GetAnswersWithStatusLineAndBody) {
  struct Case {
    std::string path;
    HttpReply reply;
    int status;
    std::string line;
    std::string body;
  };
  std::vector<Case> cases = {
      {"/status", {200, "ok\n"}, 200, "200 OK", "ok\n"},
      {"/status", {503, "booting\n"}, 503, "503 Service Unavailable", "booting\n"},
      {"/status?x=1", {200, "q\n"}, 200, "200 OK", "q\n"},
      {"/nothing", {}, 404, "404 Not Found", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    status_ = c.reply;
    auto r = httpGet(fmt::format("http://{}{}", server_->address(), c.path), 3s);
    ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->statusLine, c.line) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
  }
}

TEST_F(WebSocketTest, GetFailsWhenNobodyListens) {
  // Bind a port, then free it, so that nothing answers there.
  auto other = HttpServer::listen("127.0.0.1:0");
  ASSERT_TRUE(other.has_value());
  std::string addr = (*other)->address();
  other->reset();
  auto r = httpGet(fmt::format("http://{}/status", addr), 3s);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("refused"), std::string::npos) << r.error().message();
}

TEST_F(WebSocketTest, WrongSecretIsRefusedAtHandshake) {
  auto r = dial("wrong");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("401"), std::string::npos) << r.error().message();
}

TEST_F(WebSocketTest, MessagesFlowBothWaysWithHeadersPassed) {
  auto [client, server] = connect();
  ASSERT_TRUE(client && server);
  EXPECT_EQ(extraHeader_, "passed");
  auto ctx = Context::background().withTimeout(10s);
  ASSERT_TRUE(client->Write(ctx, R"({"jsonrpc":"2.0"})").has_value());
  auto got = server->Read(ctx);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, R"({"jsonrpc":"2.0"})");
  ASSERT_TRUE(server->Write(ctx, "").has_value());
  got = client->Read(ctx);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "");
}

// Large messages arrive byte for byte, one after another, both ways (masked from the client,
// plain from the server), with multi-byte characters across every read boundary.
TEST_F(WebSocketTest, LargeMessagesArriveIntactInARow) {
  auto [client, server] = connect();
  ASSERT_TRUE(client && server);
  auto ctx = Context::background().withTimeout(60s);
  auto message = [](std::size_t size, char first) {
    std::string m;
    m.reserve(size + 3);
    for (std::size_t i = 0; m.size() < size; ++i) {
      if (i % 7 == 3) {
        m += "\u00e9";  // two bytes
      } else {
        m += static_cast<char>(first + i % 26);
      }
    }
    return m;
  };
  for (std::size_t size : {std::size_t{5} << 20, std::size_t{1}, std::size_t{(3u << 20) + 7}}) {
    for (bool fromClient : {true, false}) {
      SCOPED_TRACE(fmt::format("{} bytes from the {}", size, fromClient ? "client" : "server"));
      wsConn& from = fromClient ? *client : *server;
      wsConn& to = fromClient ? *server : *client;
      std::string a = message(size, 'a');
      std::string b = message(size / 2 + 1, 'A');
      std::jthread writer([&] {
        EXPECT_TRUE(from.Write(ctx, a).has_value());
        // The second in three parts, written where they are.
        const std::string_view whole = b, third = whole.substr(0, whole.size() / 3);
        const std::string_view parts[] = {third, whole.substr(third.size(), third.size()),
                                          whole.substr(2 * third.size())};
        EXPECT_TRUE(from.WriteParts(ctx, parts).has_value());
      });
      auto got = to.Read(ctx);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_TRUE(*got == a) << "first message differs, size " << got->size();
      got = to.Read(ctx);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_TRUE(*got == b) << "second message differs, size " << got->size();
    }
  }
}

TEST_F(WebSocketTest, ReadLimitAllowsExactSizeAndClosesWith1009Beyond) {
  auto [client, server] = connect();
  ASSERT_TRUE(client && server);
  client->SetReadLimit(kLimit);
  auto ctx = Context::background().withTimeout(60s);
  std::string big(kLimit, 'x');
  std::jthread writer([&] { EXPECT_TRUE(server->Write(ctx, big).has_value()); });
  auto got = client->Read(ctx);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->size(), kLimit);
  writer.join();

  // The peer keeps reading, as every peer's read loop does, and so sees the close.
  Result<std::string> seen;
  std::jthread reader([&] { seen = server->Read(ctx); });
  std::string bigger = big + "y";
  writer = std::jthread([&] { (void)server->Write(ctx, bigger); });
  got = client->Read(ctx);
  ASSERT_FALSE(got.has_value());
  reader.join();
  ASSERT_FALSE(seen.has_value());
  EXPECT_EQ(seen.error().message(), "websocket closed with status 1009");
}

TEST_F(WebSocketTest, CloseEndsWithoutThePeersAnswer) {
  auto [client, server] = connect();
  ASSERT_TRUE(client && server);
  // The server never reads, so it never answers the close; Close gives up waiting after a few
  // seconds and reports that, and the connection is gone all the same.
  auto closed = client->Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_FALSE(client->Read(Context::background()).has_value());
}

TEST_F(WebSocketTest, CloseSendsStatus1000) {
  auto [client, server] = connect();
  ASSERT_TRUE(client && server);
  std::jthread closer([&] { EXPECT_TRUE(client->Close().has_value()); });
  auto seen = server->Read(Context::background().withTimeout(10s));
  ASSERT_FALSE(seen.has_value());
  EXPECT_EQ(seen.error().message(), "websocket closed with status 1000");
  closer.join();
  // Closing twice is harmless; reading a closed connection fails.
  EXPECT_TRUE(client->Close().has_value());
  EXPECT_FALSE(client->Read(Context::background()).has_value());
}

TEST_F(WebSocketTest, CloseWithCodeAndReason) {
  auto [client, server] = connect();
  ASSERT_TRUE(client && server);
  std::jthread closer([&] { EXPECT_TRUE(server->CloseWith(1008, "name taken").has_value()); });
  auto seen = client->Read(Context::background().withTimeout(10s));
  ASSERT_FALSE(seen.has_value());
  EXPECT_EQ(seen.error().message(), "websocket closed with status 1008: name taken");
}

TEST_F(WebSocketTest, CancellingEndsBlockedReadButKeepsTheConnection) {
  auto [client, server] = connect();
  ASSERT_TRUE(client && server);
  auto ctx = Context::background().withCancel();
  std::jthread canceller([&] { ctx.cancel(); });
  auto got = client->Read(ctx);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(is(got.error(), ErrCanceled)) << got.error().message();
  // The message that was still to come is read by the next Read.
  auto live = Context::background().withTimeout(10s);
  ASSERT_TRUE(server->Write(live, "later").has_value());
  got = client->Read(live);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "later");
}

TEST_F(WebSocketTest, ReadsWithShortDeadlinesLoseNoMessage) {
  auto [client, server] = connect();
  ASSERT_TRUE(client && server);
  constexpr int kMessages = 200;
  std::jthread writer([&] {
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_TRUE(server->Write(Context::background(), std::to_string(i)).has_value());
      if (i % 7 == 0) std::this_thread::sleep_for(100us);
    }
  });
  // Deadlines end before, during and after the reads; none may cost a message or the link.
  int next = 0;
  for (int attempt = 0; next < kMessages && attempt < 100000; ++attempt) {
    auto got =
        client->Read(Context::background().withTimeout(std::chrono::microseconds(attempt % 50)));
    if (!got) {
      ASSERT_TRUE(is(got.error(), ErrDeadlineExceeded)) << got.error().message();
      continue;
    }
    ASSERT_EQ(*got, std::to_string(next));
    ++next;
  }
  EXPECT_EQ(next, kMessages);
}

TEST_F(WebSocketTest, WriteWithEndedContextSendsNothingAndKeepsTheConnection) {
  auto [client, server] = connect();
  ASSERT_TRUE(client && server);
  auto ended = Context::background().withCancel();
  ended.cancel();
  auto st = client->Write(ended, "never");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(is(st.error(), ErrCanceled));
  auto ctx = Context::background().withTimeout(10s);
  ASSERT_TRUE(client->Write(ctx, "first").has_value());
  // A context that ends after its write completed changes nothing.
  auto shortLived = Context::background().withCancel();
  ASSERT_TRUE(client->Write(shortLived, "second").has_value());
  shortLived.cancel();
  ASSERT_TRUE(client->Write(ctx, "third").has_value());
  for (const char* want : {"first", "second", "third"}) {
    auto got = server->Read(ctx);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, want);
  }
}

// Fills the socket buffers with one message the peer does not read, so that the write blocks.
constexpr std::size_t kStuck = 32u << 20;

TEST_F(WebSocketTest, WaitingForTheWriteLockHonoursTheContext) {
  auto [client, server] = connect();
  ASSERT_TRUE(client && server);
  server->SetReadLimit(kStuck + 1);
  std::string big(kStuck, 'x');
  std::jthread first([&] { EXPECT_TRUE(client->Write(Context::background(), big).has_value()); });
  std::this_thread::sleep_for(200ms);
  auto st = client->Write(Context::background().withTimeout(300ms), "queued");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(is(st.error(), ErrDeadlineExceeded)) << st.error().message();
  // The big write goes on once the peer reads; the refused one was never sent.
  auto ctx = Context::background().withTimeout(30s);
  auto got = server->Read(ctx);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->size(), kStuck);
  first.join();
  ASSERT_TRUE(client->Write(ctx, "after").has_value());
  got = server->Read(ctx);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "after");
}

TEST_F(WebSocketTest, CloseIsBoundedWhileAWriteIsStuck) {
  auto [client, server] = connect();
  ASSERT_TRUE(client && server);
  std::string big(kStuck, 'x');
  std::jthread writer([&] { (void)client->Write(Context::background(), big); });
  std::this_thread::sleep_for(200ms);
  Slot<Status> closed;
  std::jthread closer([&] { closed.put(client->Close()); });
  auto st = closed.take(Context::background().withTimeout(20s));
  EXPECT_TRUE(st.has_value()) << "Close did not return";
  if (!st) server.reset();  // frees the stuck writer so that the test can end
}

TEST_F(WebSocketTest, SilentPeerIsDroppedAfterTheIdleTimeout) {
  // A peer that never reads answers no ping.
  auto [client, server] = connect();
  ASSERT_TRUE(client && server);
  client->SetIdleTimeout(1s);
  auto got = client->Read(Context::background().withTimeout(20s));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "websocket peer silent for 1s");

  // A peer that reads answers the pings and keeps the connection.
  auto [client2, server2] = connect();
  ASSERT_TRUE(client2 && server2);
  client2->SetIdleTimeout(1s);
  std::jthread answering([&] { (void)server2->Read(Context::background().withTimeout(4s)); });
  got = client2->Read(Context::background().withTimeout(3s));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(is(got.error(), ErrDeadlineExceeded)) << got.error().message();
}

TEST_F(WebSocketTest, ListenerOutlastsRunningOutOfDescriptors) {
#ifdef __SANITIZE_ADDRESS__
  // UBSan's type check of a new object needs a free descriptor (it probes memory through a
  // pipe), so with none left it reports every object of a type it has not seen yet.
  GTEST_SKIP() << "needs a build without the address and undefined-behaviour sanitizers";
#endif
  // Lower the limit just above the descriptors in use, then take all but one: the client's
  // socket takes the last, so the server's accept fails until the test gives them back.
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  }
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 32);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  ASSERT_FALSE(fillers.empty());
  ::close(fillers.back());
  fillers.pop_back();

  Result<HttpResponse> got;
  std::jthread client(
      [&] { got = httpGet(fmt::format("http://{}/status", server_->address()), 10s); });
  std::this_thread::sleep_for(300ms);
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  client.join();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->status, 200);
  auto again = httpGet(fmt::format("http://{}/status", server_->address()), 10s);
  ASSERT_TRUE(again.has_value()) << again.error().message();
}

TEST_F(WebSocketTest, DialHonoursAnEndedContext) {
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  auto r = dialWebSocket(ctx, url("/acp"), DialOptions{{{"X-Secret-Key", "s3cret"}}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().message();
}

TEST_F(WebSocketTest, StoppingTheServerEndsOpenConnections) {
  auto [client, server] = connect();
  ASSERT_TRUE(client && server);
  serveCtx_.cancel();
  serving_.join();
  EXPECT_FALSE(server->Read(Context::background().withTimeout(10s)).has_value());
  EXPECT_FALSE(client->Read(Context::background().withTimeout(10s)).has_value());
}

// A raw TCP connection to the server's "127.0.0.1:port" from the loopback address from.
int rawConnect(const std::string& from, const std::string& server) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  dst.sin_port = htons(static_cast<uint16_t>(std::stoi(server.substr(server.rfind(':') + 1))));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes, within wait; nullopt when it is still open then.
std::optional<std::string> readToClose(int fd, std::chrono::milliseconds wait) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// The answer to "GET /status" sent over a raw connection from the loopback address from, read
// until the server closes; "no answer" when it does not close within wait.
std::string getStatus(const std::string& from, const std::string& server,
                      std::chrono::milliseconds wait) {
  int fd = rawConnect(from, server);
  if (fd < 0) return "connect failed";
  std::string req = "GET /status HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  auto got = readToClose(fd, wait);
  ::close(fd);
  return got.value_or("no answer");
}

// A client that has not yet said who it is can hold a place only briefly, a few from one
// address and not too many in all; when all are taken, the oldest of them gives its place to a
// newcomer. Nor can such a client make the server buffer a body for an upgrade path.
TEST(HttpServerLimits, CapConnectionsInAllAndPerAddressAndDropSilentClients) {
  auto s = HttpServer::listen("127.0.0.1:0");
  ASSERT_TRUE(s) << s.error().message();
  auto& server = **s;
  server.handle("/status", [](const HttpRequest&) { return HttpReply{200, "ok"}; });
  server.handleWebSocket(
      "/ws", [](const HttpRequest&) { return std::optional<HttpReply>(); },
      [](const HttpRequest&, std::unique_ptr<wsConn>) {});
  server.setLimits({.connections = 6, .perAddress = 3, .headTimeout = 500ms});
  Context ctx = Context::background().withCancel();
  std::jthread serving([&] { (void)server.serve(ctx); });
  const std::string addr = server.address();
  auto get = [&](const std::string& from) { return getStatus(from, addr, 5000ms); };

  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(rawConnect("127.0.0.1", addr));
  for (int i = 0; i < 2; ++i) silent.push_back(rawConnect("127.0.0.2", addr));
  ASSERT_TRUE(std::none_of(silent.begin(), silent.end(), [](int fd) { return fd < 0; }));
  // One address past its share is turned away at once; another is still served.
  int over = rawConnect("127.0.0.1", addr);
  EXPECT_EQ(readToClose(over, 2000ms), "");
  ::close(over);
  EXPECT_TRUE(get("127.0.0.3").starts_with("HTTP/1.1 200 ")) << get("127.0.0.3");
  // With every place taken, a newcomer is served in the place of the oldest silent client.
  silent.push_back(rawConnect("127.0.0.2", addr));
  EXPECT_TRUE(get("127.0.0.3").starts_with("HTTP/1.1 200 "));
  EXPECT_EQ(readToClose(silent.front(), 300ms), "");

  // Silent clients go once the head deadline has passed, and give their places back.
  for (int fd : silent) {
    EXPECT_EQ(readToClose(fd, 5000ms), "");
    ::close(fd);
  }
  EXPECT_TRUE(get("127.0.0.1").starts_with("HTTP/1.1 200 "));

  // The body of a request for an upgrade path is never waited for.
  int post = rawConnect("127.0.0.1", addr);
  std::string head = "POST /ws HTTP/1.1\r\nHost: x\r\nContent-Length: 8000000\r\n\r\n";
  (void)!::send(post, head.data(), head.size(), MSG_NOSIGNAL);
  auto refused = readToClose(post, 2000ms);
  ::close(post);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("HTTP/1.1 413 ")) << *refused;
  ctx.cancel();
}

// Connections past their request (here, upgraded ones) keep their places: when they hold all of
// them, a newcomer is refused, and served once they have gone.
TEST(HttpServerLimits, UpgradedConnectionsAreNeverClosedForNewcomers) {
  auto s = HttpServer::listen("127.0.0.1:0");
  ASSERT_TRUE(s) << s.error().message();
  auto& server = **s;
  server.handle("/status", [](const HttpRequest&) { return HttpReply{200, "ok"}; });
  std::mutex mu;
  std::vector<std::unique_ptr<wsConn>> upgraded;
  server.handleWebSocket(
      "/ws", [](const HttpRequest&) { return std::optional<HttpReply>(); },
      [&](const HttpRequest&, std::unique_ptr<wsConn> c) {
        std::lock_guard l(mu);
        upgraded.push_back(std::move(c));
      });
  server.setLimits({.connections = 3, .perAddress = 3, .headTimeout = 500ms});
  Context ctx = Context::background().withCancel();
  std::jthread serving([&] { (void)server.serve(ctx); });
  // Ends serving before the thread is joined, whatever assertion returns early.
  std::shared_ptr<void> stop(nullptr, [&](void*) { ctx.cancel(); });
  const std::string addr = server.address();

  std::vector<std::unique_ptr<wsConn>> clients;
  for (int i = 0; i < 3; ++i) {
    auto c = dialWebSocket(Context::background().withTimeout(10s), "ws://" + addr + "/ws", {});
    ASSERT_TRUE(c) << c.error().message();
    clients.push_back(std::move(*c));
  }
  ASSERT_TRUE(test::waitFor([&] {
    std::lock_guard l(mu);
    return upgraded.size() == 3;
  }));
  int late = rawConnect("127.0.0.3", addr);
  EXPECT_EQ(readToClose(late, 2000ms), "");
  ::close(late);
  // Every one, as the server may take them in another order than they were dialled.
  {
    std::lock_guard l(mu);
    for (auto& c : upgraded) EXPECT_TRUE(c->Write(test::soon(), "still here"));
  }
  for (auto& c : clients) {
    auto got = c->Read(test::soon());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "still here");
  }

  clients.clear();
  {
    std::lock_guard l(mu);
    upgraded.clear();
  }
  ASSERT_TRUE(test::waitFor(
      [&] { return getStatus("127.0.0.3", addr, 2000ms).starts_with("HTTP/1.1 200 "); }));
}

}  // namespace
}  // namespace qb
