// What metrics cost (run as root: the master's homes are on a btrfs loop image; node and
// tests/peers must be installed; QB_SOURCE_DIR and QB_BINARY_DIR name the trees):
// 1. the registry's operations, in ns each, and rendering the master's whole page;
// 2. a DM turn's time through the built master (test Slack server, test agent), with the
//    metrics endpoint on and scraped every 100 ms, against off, in the same run: the two
//    alternate in rounds so that drift in the machine falls on both alike.
#include <algorithm>
#include <cstdio>
#include <regex>
#include <thread>
#include <vector>

#include "chat/master_fixture.h"
#include "platform/http.h"
#include "platform/metrics.h"

using namespace std::chrono_literals;

namespace qb {
namespace {

double nsPer(int n, const std::function<void()>& op) {
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) op();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

void registryCosts() {
  metrics::Registry r;
  auto& plain = r.counter("bench_plain_total", "A counter.").get();
  auto& calls = r.counter("bench_calls_total", "Calls.", {"method", "outcome"});
  auto& hist = r.histogram("bench_seconds", "Durations.", {0.01, 0.1, 1, 10}).get();
  for (int i = 0; i < 40; ++i) {
    calls.with({"method" + std::to_string(i), "ok"}).inc();
  }
  constexpr int n = 2'000'000;
  double inc = nsPer(n, [&] { plain.inc(); });
  double observe = nsPer(n, [&] { hist.observe(0.05); });
  double labeled = nsPer(n / 10, [&] { calls.with({"method7", "ok"}).inc(); });
  double render = nsPer(200, [&] { (void)r.render(); });
  std::printf(
      "registry: counter add %.1f ns, histogram observe %.1f ns, labeled counter (lookup and "
      "add) %.0f ns, rendering 48 series %.1f us\n",
      inc, observe, labeled, render / 1000);
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

struct Turns {
  std::vector<double> ms;
  long scrapes = 0;
};

// One master run: a first turn that starts the container, then turns DMs one after another,
// each timed from the message to the reply's final text.
bool run(bool metrics, int turns, Turns& out) {
  test::SlackServer slack;
  test::FakeSystemd systemd;
  test::BtrfsImage img{2048};
  test::TempDir dir;
  if (!slack.error().empty()) {
    std::fprintf(stderr, "%s\n", slack.error().c_str());
    return false;
  }
  systemd.setAgentsReadyAfter(0);
  test::writeFile(dir / "system/init", "");
  std::string config = (dir / "config.toml").string();
  test::writeFile(
      config, "system = \"" + (dir / "system").string() + "\"\nstate_dir = \"" +
                  (dir / "state").string() + "\"\nagent_cwd = \"/root/work\"\n" +
                  "[[drives]]\npath = \"" + (img / "homes").string() + "\"\n" +
                  "[container]\nmemory_mb = 256\ncpus = 0.25\n" +
                  "[host_reserve]\nmemory_mb = 0\ncpus = 0\n" +
                  "[storage]\nmin = \"512M\"\nmax = \"512M\"\nlimit = \"1G\"\n" +
                  (metrics ? "[metrics]\nlisten = \"" + test::freeLoopback() + ":0\"\n" : "") +
                  "[slack]\napp_token = \"xapp-test\"\nbot_token = \"xoxb-test\"\n" +
                  "[permissions]\nmanagers = [\"U1\"]\n[permissions.default]\nU1 = [\"all\"]\n");
  auto output = dir / "output.txt";
  test::Master master(config, slack.apiURL(), output);
  if (!test::waitFor([&] { return slack.record()["open"] == 1; })) {
    std::fprintf(stderr, "the master did not connect:\n%s\n", test::readFile(output).c_str());
    return false;
  }
  // Polled more often than the tests' waitFor, whose step would hide small differences.
  auto replied = [&](const std::string& ts, const std::string& text) {
    for (auto end = Clock::now() + 60s; Clock::now() < end; std::this_thread::sleep_for(2ms)) {
      auto r = slack.replies("D1", ts);
      if (!r.empty() && r.back()["versions"].back()["text"] == text) return true;
    }
    return false;
  };

  std::atomic<bool> done = false;
  std::jthread scraper;
  if (metrics) {
    std::string at;
    static const std::regex re("metrics: serving on (http://[0-9.]+:[0-9]+)");
    test::waitFor([&] {
      std::smatch m;
      std::string log = test::readFile(output);
      if (!std::regex_search(log, m, re)) return false;
      at = m[1].str();
      return true;
    });
    scraper = std::jthread([&, at] {
      while (!done) {
        if (httpGet(at + "/metrics", 5s)) ++out.scrapes;
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  auto first = slack.message({{"channel", "D1"}, {"user", "U1"}, {"text", "warm up"}});
  if (!replied(first["ts"], "You said: warm up")) {
    std::fprintf(stderr, "no first reply:\n%s\n", test::readFile(output).c_str());
    return false;
  }
  for (int i = 0; i < turns; ++i) {
    std::string text = "turn " + std::to_string(i);
    auto start = Clock::now();
    auto m = slack.message({{"channel", "D1"}, {"user", "U1"}, {"text", text}});
    if (!replied(m["ts"], "You said: " + text)) {
      std::fprintf(stderr, "no reply to %s\n", text.c_str());
      return false;
    }
    out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  done = true;
  return true;
}

}  // namespace
}  // namespace qb

int main() {
  using namespace qb;
  registryCosts();
  constexpr int rounds = 3, turns = 20;
  Turns off, on;
  for (int r = 0; r < rounds; ++r) {
    if (!run(false, turns, off) || !run(true, turns, on)) return 1;
  }
  auto line = [](const char* what, const Turns& t) {
    std::printf("%s: %zu turns, p50 %.1f ms, p90 %.1f ms, max %.1f ms", what, t.ms.size(),
                pct(t.ms, 0.5), pct(t.ms, 0.9), pct(t.ms, 1.0));
  };
  line("turn time, metrics off", off);
  std::printf("\n");
  line("turn time, metrics on ", on);
  std::printf(" (%ld scrapes)\n", on.scrapes);
  std::printf("p50 difference: %+.1f%%\n", (pct(on.ms, 0.5) / pct(off.ms, 0.5) - 1) * 100);
  return 0;
}
