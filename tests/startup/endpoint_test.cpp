/*
 * Runs a real MetricsEndpoint on a loopback port and talks to it over HTTP and over bare TCP
 * sockets. SetUp binds the port before it starts the serving thread, and TearDown cancels the
 * context and joins that thread. The readiness reason is shared: a test sets it, and the endpoint
 * asks for it through a callback, so both sides take the same mutex.
 */
#include "startup/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http.h"

using namespace std::chrono_literals;

namespace qb {
namespace {

class EndpointTest : public testing::Test {
 protected:
  void SetUp() override {
    registry_.counter("quaybox_test_turns_total", "Turns.", {"outcome"}).with({"end_turn"}).inc(2);
    // Port 0 lets the system pick a free one; url() and rawConnect() learn the real port from
    // Address().
    auto ep = MetricsEndpoint::Listen(
        "127.0.0.1:0",
        [this]() -> std::optional<std::string> {
          std::lock_guard l(mu_);
          return reason_;
        },
        registry_);
    ASSERT_TRUE(ep.has_value()) << ep.error().message();
    ep_ = std::move(*ep);
    serving_ = std::thread([this] { (void)ep_->Serve(ctx_); });
  }
  void TearDown() override {
    ctx_.cancel();
    // If an assertion in SetUp fails, the thread was never started, hence the check. The join must
    // come before the members are destroyed, since the callback uses mu_ and reason_.
    if (serving_.joinable()) serving_.join();
  }

  std::string url(std::string_view path) const {
    return "http://" + ep_->Address() + std::string(path);
  }
  void setReason(std::optional<std::string> r) {
    std::lock_guard l(mu_);
    reason_ = std::move(r);
  }

  // A TCP connection to the endpoint that sends bytes and never reads; -1 on failure.
  int rawConnect() const {
    // The port follows the last colon of the address. The caller owns the returned descriptor and
    // must close it.
    auto addr = ep_->Address();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  // True when the server closed fd within limit.
  static bool closedWithin(int fd, Duration limit) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1,
             static_cast<int>(
                 std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())) != 1) {
      return false;
    }
    char c;
    // A readable socket may hold data or a close: recv gives 0 for an orderly close and -1 for a
    // reset, while a byte of data means the server has not closed it yet.
    return recv(fd, &c, 1, 0) <= 0;
  }

  metrics::Registry registry_;
  Context ctx_ = Context::background().withCancel();
  std::unique_ptr<MetricsEndpoint> ep_;
  std::thread serving_;
  std::mutex mu_;
  std::optional<std::string> reason_;
};

TEST_F(EndpointTest, ServesMetricsHealthAndReadiness) {
  auto m = httpGet(url("/metrics"), 5s);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->status, 200);
  EXPECT_EQ(m->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(m->body.find("quaybox_test_turns_total{outcome=\"end_turn\"} 2\n"), std::string::npos)
      << m->body;

  auto h = httpGet(url("/healthz"), 5s);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->status, 200);

  auto r = httpGet(url("/readyz"), 5s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  // Only the first line of the reason reaches the client, which gets 503 for as long as a reason
  // is set.
  setReason("slack: not connected\nsecond line");
  r = httpGet(url("/readyz"), 5s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "slack: not connected\n");

  auto missing = httpGet(url("/other"), 5s);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
}

// GET only, and no body: anything else gets nothing from the handlers.
TEST_F(EndpointTest, RefusesOtherMethodsAndBodies) {
  for (std::string method : {"POST", "PUT", "DELETE"}) {
    HttpClientRequest req;
    req.method = method;
    req.url = url("/metrics");
    auto r = httpDo(Context::background().withTimeout(5s), req);
    ASSERT_TRUE(r.has_value()) << method;
    EXPECT_EQ(r->status, 405) << method;
  }
  HttpClientRequest withBody;
  withBody.url = url("/metrics");
  withBody.body = "x";
  withBody.headers = {{"Content-Length", "1"}};
  auto r = httpDo(Context::background().withTimeout(5s), withBody);
  // The refusal may be an error status or a dropped connection, so whatever isn't a 200 passes.
  EXPECT_FALSE(r.has_value() && r->status == 200);
}

// Connections past the cap are shed at once, idle ones go after the short head deadline, and the
// endpoint answers again afterwards.
TEST_F(EndpointTest, AFloodOfIdleConnectionsIsShed) {
  auto limits = MetricsEndpoint::limits();
  std::vector<int> held;
  for (std::size_t i = 0; i < limits.perAddress; ++i) {
    int fd = rawConnect();
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  // Admission happens on the network threads: wait until the held ones count.
  std::this_thread::sleep_for(200ms);
  // The held connections share one source address and use up its allowance, so this one is over
  // the cap.
  int extra = rawConnect();
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(closedWithin(extra, 1s));
  close(extra);
  for (int fd : held) {
    // The held sockets never send a request head. Their deadlines run side by side, so the loop
    // takes about one timeout, not one for each socket.
    EXPECT_TRUE(closedWithin(fd, limits.headTimeout + 2s));
    close(fd);
  }
  // Comes from the same address, so an answer shows that the closed connections gave their places
  // back.
  auto m = httpGet(url("/healthz"), 5s);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->status, 200);
}

}  // namespace
}  // namespace qb
