// The chat front end under load, against the test Slack server (node and tests/peers must be
// installed; QB_SOURCE_DIR names the source tree):
// 1. envelope arrival to acknowledgement, p50 and p99, while 50 replies stream (goal: p99 under
//    5 ms), measured by the server from sending an envelope to reading its ack;
// 2. Slack calls per minute while 10 replies stream, and how long the last text of each reply
//    lags behind the agent's end of turn.
#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "chat/slack.h"
#include "chat/stream.h"
#include "support/slack_server.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace qb {
namespace {

// n replies streaming a chunk every 50 ms for the given time, each then finished.
struct Streaming {
  Streaming(WebAPI& api, int n, Duration length) {
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&api, i, length, this] {
        std::string thread = "1700000000." + std::to_string(100000 + i);
        auto ph = api.PostMessage(Context::background(), "C1", "_working…_", thread);
        if (!ph) return;
        Streamer s(api, "C1", thread, *ph);
        auto end = Clock::now() + length;
        while (Clock::now() < end) {
          s.Update(Update{"agent_message_chunk", "word ", "", ""});
          std::this_thread::sleep_for(50ms);
        }
        auto finished = Clock::now();
        s.Finish("end_turn", std::nullopt);
        std::lock_guard l(mu);
        lags.push_back(Clock::now() - finished);
      });
    }
  }
  ~Streaming() { threads.clear(); }
  std::mutex mu;
  std::vector<Duration> lags;
  std::vector<std::jthread> threads;
};

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

int ackLatency(test::SlackServer& slack, WebAPI& api) {
  SocketMode sm(api);
  auto ctx = Context::background().withCancel();
  std::atomic<int> got{0};
  std::jthread listener([&] { (void)sm.Run(ctx, [&](Envelope) { ++got; }); });
  {
    Streaming load(api, 50, 20s);
    for (int i = 0; i < 400; ++i) {
      slack.message({{"channel", "D1"}, {"user", "U1"}, {"text", "hi"}});
      std::this_thread::sleep_for(40ms);
    }
  }
  ctx.cancel();
  std::vector<double> micros;
  auto envelopes = slack.record()["envelopes"];
  for (auto& e : envelopes) {
    if (e.contains("ackMicros")) micros.push_back(e["ackMicros"].get<double>());
  }
  std::printf(
      "ack latency with 50 replies streaming: %zu envelopes, %d handed over, p50 %.3f ms, "
      "p99 %.3f ms (goal: p99 < 5 ms)\n",
      micros.size(), got.load(), pct(micros, 0.5) / 1000, pct(micros, 0.99) / 1000);
  return 0;
}

int callRate(test::SlackServer& slack, WebAPI& api) {
  slack.control("limit", {{"max", 50}, {"windowMs", 60000}});
  auto start = Clock::now();
  std::vector<Duration> lags;
  {
    Streaming s(api, 10, 60s);
    s.threads.clear();
    lags = s.lags;
  }
  double minutes = std::chrono::duration<double>(Clock::now() - start).count() / 60;
  int updates = 0, posts = 0;
  auto calls = slack.record()["calls"];
  for (auto& c : calls) {
    updates += c["method"] == "chat.update" && c["status"] == 200;
    posts += c["method"] == "chat.postMessage";
  }
  std::vector<double> ms;
  for (auto d : lags) ms.push_back(std::chrono::duration<double, std::milli>(d).count());
  std::printf(
      "10 replies streaming for 60 s: %.1f chat.update a minute (%d in all, %d refused "
      "with 429), %d posts; last text lag p50 %.0f ms, max %.0f ms\n",
      updates / minutes, updates, slack.record()["limited"].get<int>(), posts, pct(ms, 0.5),
      pct(ms, 1.0));
  return 0;
}

}  // namespace
}  // namespace qb

int main() {
  using namespace qb;
  {
    test::SlackServer slack;
    if (!slack.error().empty()) {
      std::fprintf(stderr, "%s\n", slack.error().c_str());
      return 1;
    }
    WebAPI api(slack.apiURL(), "xoxb-test", "xapp-test");
    ackLatency(slack, api);
  }
  test::SlackServer slack;
  WebAPI api(slack.apiURL(), "xoxb-test", "xapp-test");
  return callRate(slack, api);
}
