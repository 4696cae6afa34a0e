#include "cluster/remote.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/common.h"
#include "support/msg_pipe.h"

namespace qb {
namespace {

using namespace std::chrono_literals;

using test::soon;

// A Remote on a fake clock over an in-memory link whose peer answers every call with success.
class RemoteTest : public testing::Test {
 protected:
  void SetUp() override {
    auto [a, b] = test::msgPipe();
    peer = b;
    l = link::newLink(a, &pool);
    loop = std::jthread([this] { l->run(); });
    answering = std::jthread([this] {
      for (;;) {
        auto m = peer->Read(Context::background());
        if (!m) return;
        auto f = decodeFrame(*m);
        if (!f || f->Type != "call") continue;
        std::lock_guard lk(mu);
        methods.push_back(f->Method);
        (void)peer->Write(soon(), encodeFrame({"reply", f->ID, "", "", "", "", ""}).joined());
      }
    });
  }
  void TearDown() override {
    (void)peer->Close();
    loop.join();
    answering.join();
  }

  NodeInfo report(std::vector<std::string> running) {
    NodeInfo n;
    n.Name = "claimed-by-the-report";
    for (auto& m : running) n.Running.push_back({m, now - 1h});
    return n;
  }
  std::vector<std::string> calls() {
    std::lock_guard lk(mu);
    return methods;
  }

  Time now = wallNow();
  Remote r{"s1", [this] { return now; }};
  WorkerPool pool{2};
  std::shared_ptr<msgConn> peer;
  std::shared_ptr<link> l;
  std::jthread loop, answering;
  std::mutex mu;
  std::vector<std::string> methods;
};

TEST_F(RemoteTest, OnlineFromTheFirstReportUntilReportsAreTwentySecondsOld) {
  EXPECT_FALSE(r.Online());
  r.setLink(l);
  EXPECT_FALSE(r.Online());
  r.setInfo(report({}));
  EXPECT_TRUE(r.Online());
  auto info = r.Info(soon());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Name, "s1");

  now += offlineAfter;
  EXPECT_TRUE(r.Online());
  now += 1us;
  EXPECT_FALSE(r.Online());
  auto off = r.Info(soon());
  ASSERT_FALSE(off);
  auto* kind = as<NodeOfflineError>(off.error());
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->Node, "s1");
  // Nothing goes out to an offline node.
  auto call = r.Poweroff(soon(), "u-a");
  ASSERT_FALSE(call);
  EXPECT_NE(as<NodeOfflineError>(call.error()), nullptr);
  EXPECT_TRUE(calls().empty());

  // A fresh report brings it back; a new link makes it offline until its own first report.
  r.setInfo(report({}));
  EXPECT_TRUE(r.Online());
  auto [a, b] = test::msgPipe();
  auto old = r.setLink(link::newLink(a));
  EXPECT_EQ(old, l);
  EXPECT_FALSE(r.Online());
  r.setLink(l);
  r.setInfo(report({}));
  // A dead link is offline at once.
  (void)peer->Close();
  ASSERT_TRUE(l->waitDone(soon()));
  EXPECT_FALSE(r.Online());
}

TEST_F(RemoteTest, StartAndPoweroffStampsBridgeTheGapUntilAReportConfirms) {
  r.setLink(l);
  r.setInfo(report({"u-old"}));
  StartSpec spec;
  spec.Machine = "u-new";
  ASSERT_TRUE(r.Start(soon(), spec));
  EXPECT_TRUE(r.IsRunning("u-new"));
  auto running = r.Running(soon());
  ASSERT_TRUE(running);
  ASSERT_EQ(running->size(), 2u);
  EXPECT_EQ((*running)[1].Since, now);

  ASSERT_TRUE(r.Poweroff(soon(), "u-old"));
  EXPECT_FALSE(r.IsRunning("u-old"));
  EXPECT_EQ(calls(), (std::vector<std::string>{"start", "poweroff"}));

  // Stale stamps stop counting after 30 s, even without a report.
  now += pendingTimeout;
  EXPECT_FALSE(r.IsRunning("u-new"));
  EXPECT_TRUE(r.IsRunning("u-old"));

  // Reports that confirm the change remove the stamps for good.
  now -= pendingTimeout;
  r.setInfo(report({"u-new"}));
  now += pendingTimeout;
  r.setInfo(report({"u-new"}));
  EXPECT_TRUE(r.IsRunning("u-new"));
  EXPECT_FALSE(r.IsRunning("u-old"));

  // IsRunning answers from the cached list even offline.
  now += offlineAfter + 1s;
  EXPECT_FALSE(r.Online());
  EXPECT_TRUE(r.IsRunning("u-new"));
}

}  // namespace
}  // namespace qb
