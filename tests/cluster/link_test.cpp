#include "cluster/link.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/websocket.h"
#include "support/common.h"
#include "support/msg_pipe.h"

namespace qb {
namespace {

using namespace std::chrono_literals;

using test::soon;

// A link on one end of an in-memory pipe, its read loop running; the test plays the peer on
// the other end with raw frames.
class LinkTest : public testing::Test {
 protected:
  void SetUp() override {
    auto [a, b] = test::msgPipe();
    peer = b;
    l = link::newLink(a, &pool);
  }
  void start() {
    loop = std::jthread([this] { l->run(); });
  }
  void TearDown() override {
    (void)peer->Close();
    if (loop.joinable()) loop.join();
  }

  frame next() {
    auto m = peer->Read(soon());
    EXPECT_TRUE(m) << m.error().message();
    if (!m) return {};
    auto f = decodeFrame(*m);
    EXPECT_TRUE(f) << *m;
    return f ? *f : frame{};
  }
  void put(const std::string& text) { ASSERT_TRUE(peer->Write(soon(), text)); }

  WorkerPool pool{4};
  std::shared_ptr<msgConn> peer;
  std::shared_ptr<link> l;
  std::jthread loop;
};

TEST_F(LinkTest, CallsGetIdsFromOneAndTheirReplies) {
  start();
  std::jthread answer([this] {
    frame c = next();
    EXPECT_EQ(c.Type, "call");
    EXPECT_EQ(c.ID, 1);
    EXPECT_EQ(c.Method, "poweroff");
    EXPECT_EQ(c.Params, R"({"machine":"u-a"})");
    put(R"({"t":"reply","id":1})");
    c = next();
    EXPECT_EQ(c.ID, 2);
    put(R"({"t":"reply","id":2,"r":{"id":"x"}})");
    c = next();
    put(R"({"t":"reply","id":3,"e":"drive /x isn't configured on node s1","r":{"id":"x"}})");
  });
  auto r1 = l->call(soon(), "poweroff", R"({"machine":"u-a"})");
  ASSERT_TRUE(r1) << r1.error().message();
  EXPECT_EQ(*r1, "");
  auto r2 = l->call(soon(), "export_home", "{}");
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2, R"({"id":"x"})");
  auto r3 = l->call(soon(), "import_home", "{}");
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message(), "drive /x isn't configured on node s1");
}

TEST_F(LinkTest, BadInputIsSkippedAndTheLinkStaysUp) {
  std::atomic<int> reports = 0;
  l->onReport = [&](const NodeInfo& n) {
    EXPECT_EQ(n.Name, "s1");
    ++reports;
  };
  start();
  put("not json at all");
  put(R"({"t":"mystery","id":1})");
  put(R"({"t":"reply","id":999})");
  put(R"({"t":"data","id":42,"d":"nobody listens"})");
  put(R"({"t":"close","id":42})");
  put(R"({"t":"report","p":{"name":5}})");
  put(R"({"t":"report","p":{"name":"s1","total":null,"usable":null,"drives":null,"running":null}})");
  std::jthread answer([this] {
    frame c = next();
    put(fmt::format(R"({{"t":"reply","id":{}}})", c.ID));
  });
  ASSERT_TRUE(l->call(soon(), "poweroff", "{}"));
  EXPECT_EQ(reports.load(), 1);
  EXPECT_FALSE(l->done());
}

TEST_F(LinkTest, CallsRunOffTheReadLoopAndRepliesLeaveInAnyOrder) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  l->onCall = [&](const frame& f) {
    if (f.Method == "slow") {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
    }
    l->reply(f.ID, std::string(R"({"m":")") + f.Method + "\"}", {});
  };
  start();
  put(R"({"t":"call","id":1,"m":"slow","p":{}})");
  put(R"({"t":"call","id":2,"m":"fast","p":{}})");
  frame first = next();
  EXPECT_EQ(first.ID, 2);
  EXPECT_EQ(first.Result, R"({"m":"fast"})");
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(next().ID, 1);
}

TEST_F(LinkTest, OpenAgentUsesTheCallIdForItsStream) {
  start();
  std::jthread answer([this] {
    frame c = next();
    EXPECT_EQ(c.Method, "open_agent");
    EXPECT_EQ(c.Params, R"({"machine":"u-a","secret":"s"})");
    // Data that overtakes the reply still reaches the stream.
    put(fmt::format(R"({{"t":"data","id":{},"d":"early"}})", c.ID));
    put(fmt::format(R"({{"t":"reply","id":{}}})", c.ID));
  });
  auto s = l->openAgent(soon(), "u-a", "s");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->id(), 1);
  auto m = (*s)->Read(soon());
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "early");
  ASSERT_TRUE((*s)->Write(soon(), "{\"jsonrpc\":\"2.0\"}"));
  frame d = next();
  EXPECT_EQ(d.Type, "data");
  EXPECT_EQ(d.Data, "{\"jsonrpc\":\"2.0\"}");
}

TEST_F(LinkTest, FailedOpenAgentLeavesNoStream) {
  start();
  std::jthread answer([this] {
    frame c = next();
    put(fmt::format(R"({{"t":"reply","id":{},"e":"machine u-a is not running"}})", c.ID));
  });
  auto s = l->openAgent(soon(), "u-a", "s");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "machine u-a is not running");
  EXPECT_EQ(l->findStream(1), nullptr);
}

// An agent's message may have 32 MiB, and escaping in a frame makes each control byte or byte
// that is not UTF-8 six: the peer could not read such a frame and would drop the whole link.
TEST_F(LinkTest, AnAgentMessageTooLargeForOneFrameEndsOnlyItsStream) {
  start();
  auto big = l->addStream(7);
  auto other = l->addStream(8);
  std::string worst(32 << 20, '\x01');
  for (size_t i = 0; i < worst.size(); i += 2) worst[i] = '\xff';
  auto w = big->Write(soon(), worst);
  ASSERT_FALSE(w);
  const std::string why = "an agent message of 33554432 bytes is too large for the cluster link";
  EXPECT_EQ(w.error().message(), why);
  frame c = next();
  EXPECT_EQ(c.Type, "close");
  EXPECT_EQ(c.ID, 7);
  EXPECT_EQ(c.Error, why);
  auto r = big->Read(soon());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), why);

  // The link and its other streams go on.
  ASSERT_TRUE(other->Write(soon(), "still here"));
  frame d = next();
  EXPECT_EQ(d.Type, "data");
  EXPECT_EQ(d.ID, 8);
  EXPECT_EQ(d.Data, "still here");
  EXPECT_FALSE(l->done());
  // A peer that closes a stream for that reason says so to the stream's reader.
  put(R"({"t":"close","id":8,"e":"an agent message of 9 bytes is too large"})");
  auto closed = other->Read(soon());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "an agent message of 9 bytes is too large");
}

// An agent bridge opened after the caller gave up is closed at once on both sides.
TEST_F(LinkTest, AnOpenAgentGivenUpClosesTheBridgeEvenWhenItOpensLater) {
  start();
  auto s = l->openAgent(Context::background().withTimeout(200ms), "u-a", "s");
  ASSERT_FALSE(s);
  frame c = next();
  EXPECT_EQ(c.Method, "open_agent");
  frame closing = next();
  EXPECT_EQ(closing.Type, "close");
  EXPECT_EQ(closing.ID, c.ID);

  // The side serving the call learns of the close before it adds the stream.
  auto open = l->addStream(42);
  put(R"({"t":"close","id":41})");
  put(R"({"t":"data","id":42,"d":"after the close"})");
  auto m = open->Read(soon());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, "after the close");
  auto late = l->addStream(41);
  auto r = late->Read(soon());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stream closed");
  // Only that id: another stream stays open.
  ASSERT_TRUE(open->Write(soon(), "hi"));
  EXPECT_EQ(next().Data, "hi");
}

TEST_F(LinkTest, CloseRules) {
  start();
  // The peer closes first: the local Close sends nothing.
  auto a = l->addStream(5);
  put(R"({"t":"data","id":5,"d":"queued"})");
  put(R"({"t":"close","id":5})");
  auto m = a->Read(soon());
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "queued");
  auto after = a->Read(soon());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "stream closed");
  EXPECT_TRUE(a->Close());
  auto w = a->Write(soon(), "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "stream closed");

  // The local side closes first: one "close" goes out; the peer's late "close" is ignored.
  auto b = l->addStream(6);
  EXPECT_TRUE(b->Close());
  EXPECT_TRUE(b->Close());
  frame c = next();
  EXPECT_EQ(c.Type, "close");
  EXPECT_EQ(c.ID, 6);
  put(R"({"t":"close","id":6})");
  EXPECT_EQ(l->findStream(6), nullptr);

  // Nothing else was sent: the next frame the peer sees is this one.
  auto d = l->addStream(7);
  ASSERT_TRUE(d->Write(soon(), "marker"));
  EXPECT_EQ(next().ID, 7);
}

TEST_F(LinkTest, AStreamThatFallsBehindIsClosedOnBothSidesWithoutHoldingUpCalls) {
  start();
  auto s = l->addStream(9);
  for (size_t i = 0; i <= streamBuffer; ++i) {
    put(fmt::format(R"({{"t":"data","id":9,"d":"m{}"}})", i));
  }
  frame c = next();
  EXPECT_EQ(c.Type, "close");
  EXPECT_EQ(c.ID, 9);
  // Calls still go through while the messages sit unread.
  std::jthread answer([this] {
    frame call = next();
    put(fmt::format(R"({{"t":"reply","id":{}}})", call.ID));
  });
  ASSERT_TRUE(l->call(soon(), "poweroff", "{}"));
  // The stream hands out what it had queued, then ends.
  size_t got = 0;
  while (s->Read(soon())) ++got;
  EXPECT_EQ(got, streamBuffer);
}

TEST_F(LinkTest, ADroppedLinkEndsWaitingCallsAndStreams) {
  start();
  auto s = l->addStream(40);
  put(R"({"t":"data","id":40,"d":"last words"})");
  std::jthread dropper([this] {
    frame c = next();
    EXPECT_EQ(c.Type, "call");
    (void)peer->Close();
  });
  auto r = l->call(soon(), "wait_stopped", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "link closed: pipe closed");
  EXPECT_TRUE(l->waitDone(soon()));
  auto m = s->Read(soon());
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "last words");
  auto end = s->Read(soon());
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "stream closed");

  // Calls after the death fail at once.
  auto late = l->call(soon(), "poweroff", "{}");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "link closed: pipe closed");
  EXPECT_FALSE(l->openAgent(soon(), "u-a", "s"));
}

TEST_F(LinkTest, ACallerDeadlineEndsTheCallAndDropsTheLateReply) {
  start();
  auto r = l->call(Context::background().withTimeout(50ms), "wait_stopped", "{}");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded));
  frame c = next();
  put(fmt::format(R"({{"t":"reply","id":{}}})", c.ID));
  std::jthread answer([this] {
    frame call = next();
    put(fmt::format(R"({{"t":"reply","id":{},"r":{{"ok":1}}}})", call.ID));
  });
  auto r2 = l->call(soon(), "poweroff", "{}");
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2, R"({"ok":1})");
}

// One end of a pipe whose writes wait until the gate opens, or fail once it is set to.
class GatedConn : public msgConn {
 public:
  explicit GatedConn(std::shared_ptr<msgConn> inner) : inner_(std::move(inner)) {}
  void open(bool failing = false) {
    std::lock_guard l(mu_);
    open_ = true;
    failing_ = failing;
    cv_.notify_all();
  }
  Status Close() override {
    open();
    return inner_->Close();
  }
  Result<std::string> Read(const Context& ctx) override { return inner_->Read(ctx); }
  Status Write(const Context& ctx, std::string_view data) override {
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return open_; });
      if (failing_) return fail(Error("broken pipe"));
    }
    return inner_->Write(ctx, data);
  }

 private:
  std::shared_ptr<msgConn> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool failing_ = false;
};

// A connection whose peer stopped reading: writes wait until their context ends or it is
// closed.
class StuckConn : public msgConn {
 public:
  explicit StuckConn(std::shared_ptr<msgConn> inner) : inner_(std::move(inner)) {}
  Status Close() override {
    {
      std::lock_guard l(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    return inner_->Close();
  }
  Result<std::string> Read(const Context& ctx) override { return inner_->Read(ctx); }
  Status Write(const Context& ctx, std::string_view) override {
    std::unique_lock l(mu_);
    auto st = ctx.wait(l, cv_, [&] { return closed_; });
    if (!st) return fail(st.error());
    return fail(Error("closed"));
  }

 private:
  std::shared_ptr<msgConn> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// A peer that keeps its connection open but stops reading cannot hold the link's writes, nor
// the replies and closes behind them, for ever: the link ends.
TEST(LinkWriterTest, APeerThatStopsReadingEndsTheLinkInBoundedTime) {
  auto [a, peer] = test::msgPipe();
  auto stuck = std::make_shared<StuckConn>(a);
  auto l = link::newLink(stuck);
  l->writeStall = 300ms;
  std::jthread loop([l] { l->run(); });
  auto s = l->addStream(5);
  std::atomic<int> done = 0;
  std::jthread reply([&] {
    l->reply(1, std::nullopt, {});
    ++done;
  });
  std::jthread close([&] {
    (void)s->Close();
    ++done;
  });
  Result<std::string> r = fail(Error("not yet"));
  std::jthread call([&] {
    r = l->call(Context::background(), "poweroff", "{}");
    ++done;
  });
  bool ended = l->waitDone(Context::background().withTimeout(10s));
  EXPECT_TRUE(ended);
  // Without a bound, only closing the connection lets the writes go.
  if (!ended) (void)stuck->Close();
  reply.join();
  close.join();
  call.join();
  EXPECT_EQ(done.load(), 3);
  EXPECT_FALSE(r);
  (void)peer->Close();
}

std::string bigParams(size_t bytes) {
  return R"({"data":")" + std::string(bytes, 'Q') + R"("})";
}

// Senders queue their frames and go on while the writer waits for the socket, up to the
// outbox's size; the frames leave in order.
TEST(LinkWriterTest, SendersDoNotWaitForTheSocketUpToTheOutbox) {
  auto [a, peer] = test::msgPipe();
  auto gated = std::make_shared<GatedConn>(a);
  auto l = link::newLink(gated);
  std::jthread loop([l] { l->run(); });
  auto first = l->start(soon(), "write_import", bigParams(linkOutbox / 2));
  ASSERT_TRUE(first) << first.error().message();
  auto second = l->start(soon(), "write_import", bigParams(linkOutbox / 4));
  ASSERT_TRUE(second) << second.error().message();
  // No room for a third while the first two wait: its sender waits, here until its deadline.
  auto third =
      l->start(Context::background().withTimeout(200ms), "write_import", bigParams(linkOutbox / 2));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "context deadline exceeded");
  // A small frame does not pass the ones waiting.
  auto small = l->start(soon(), "poweroff", "{}");
  ASSERT_TRUE(small) << small.error().message();
  gated->open();
  for (int64_t id : {1, 2, 4}) {
    auto m = peer->Read(soon());
    ASSERT_TRUE(m) << m.error().message();
    auto f = decodeFrame(*m);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->ID, id);
  }
  auto fourth = l->start(soon(), "write_import", bigParams(linkOutbox / 2));
  ASSERT_TRUE(fourth) << fourth.error().message();
  (void)peer->Close();
}

// Close lets the queued frames out first; a write that fails ends the link for everyone.
TEST(LinkWriterTest, CloseWritesWhatIsQueuedAndAFailedWriteEndsTheLink) {
  {
    auto [a, peer] = test::msgPipe();
    auto gated = std::make_shared<GatedConn>(a);
    auto l = link::newLink(gated);
    std::jthread loop([l] { l->run(); });
    auto s = l->addStream(3);
    // Large enough to be queued rather than written by their sender.
    const std::string one(100 * 1024, '1'), two(100 * 1024, '2');
    for (const auto& m : {one, two}) ASSERT_TRUE(s->Write(soon(), m));
    std::jthread opener([&] {
      std::this_thread::sleep_for(100ms);
      gated->open();
    });
    ASSERT_TRUE(l->Close());
    for (const auto& want : {one, two}) {
      auto m = peer->Read(soon());
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(decodeFrame(*m)->Data, want);
    }
    EXPECT_FALSE(peer->Read(soon()));
  }
  auto [a, peer] = test::msgPipe();
  auto gated = std::make_shared<GatedConn>(a);
  auto l = link::newLink(gated);
  std::jthread loop([l] { l->run(); });
  gated->open(/*failing=*/true);
  // Written by its sender, as the link is idle: the sender learns of the failure.
  auto r = l->call(soon(), "poweroff", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "broken pipe");
  EXPECT_TRUE(l->waitDone(soon()));
  auto late = l->call(soon(), "poweroff", "{}");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "link closed: pipe closed");
}

// Over a real WebSocket, a message above the read limit ends the link.
TEST(LinkWebSocketTest, AMessageAboveTheReadLimitEndsTheLink) {
  constexpr size_t readLimit = 4096;
  auto server = HttpServer::listen("127.0.0.1:0");
  ASSERT_TRUE(server) << server.error().message();
  std::shared_ptr<link> served;
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  (*server)->handleWebSocket(
      "/cluster", [](const HttpRequest&) { return std::optional<HttpReply>(); },
      [&](const HttpRequest&, std::unique_ptr<wsConn> c) {
        c->SetReadLimit(readLimit);
        auto l = link::newLink(std::shared_ptr<wsConn>(std::move(c)));
        l->run();
        std::lock_guard lk(mu);
        served = l;
        ended = true;
        cv.notify_all();
      });
  Context ctx = Context::background().withCancel();
  std::jthread serving([&] { (void)(*server)->serve(ctx); });
  auto conn = dialWebSocket(soon(), "ws://" + (*server)->address() + "/cluster", {});
  ASSERT_TRUE(conn) << conn.error().message();
  // The client reads too, as a link does, so that the closing handshake completes.
  std::jthread reader([&] { (void)(*conn)->Read(Context::background().withTimeout(30s)); });
  ASSERT_TRUE((*conn)->Write(soon(), R"({"t":"report","p":{}})"));
  std::string big = R"({"t":"data","id":1,"d":")" + std::string(readLimit, 'x') + "\"}";
  (void)(*conn)->Write(Context::background().withTimeout(30s), big);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return ended; }));
  }
  EXPECT_TRUE(served->done());
  EXPECT_FALSE(served->err().message().empty());
  ctx.cancel();
}

}  // namespace
}  // namespace qb
