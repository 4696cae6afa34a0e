// The metrics part of the deployment kit stays true to the program: the dashboard queries only
// metrics the program has, each panel says what it shows, and the scrape example is a valid
// Prometheus configuration.
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/context.h"
#include "platform/process.h"
#include "support/paths.h"

namespace qb {
namespace {

namespace fs = std::filesystem;

// Every metric name the sources register (a quoted "quaybox_..." literal).
std::set<std::string> sourceMetrics() {
  std::set<std::string> out;
  static const std::regex name("\"(quaybox_[a-z_]+)\"");
  for (auto& e : fs::recursive_directory_iterator(test::sourceDir() / "src")) {
    if (e.path().extension() != ".cpp") continue;
    std::string text = test::readFile(e.path());
    for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it) {
      out.insert((*it)[1]);
    }
  }
  return out;
}

TEST(MetricsKit, DashboardQueriesOnlyTheProgramsMetrics) {
  auto dash =
      nlohmann::json::parse(test::readFile(test::sourceDir() / "deploy/grafana/quaybox.json"));
  auto known = sourceMetrics();
  ASSERT_TRUE(known.contains("quaybox_agent_turns_total"));
  static const std::regex used("quaybox_[a-z_]+");
  int panels = 0;
  for (auto& p : dash.at("panels")) {
    if (p.at("type") == "row") continue;
    ++panels;
    const std::string title = p.at("title");
    EXPECT_FALSE(p.value("description", "").empty()) << title;
    ASSERT_FALSE(p.at("targets").empty()) << title;
    for (auto& t : p.at("targets")) {
      std::string expr = t.at("expr");
      for (std::sregex_iterator it(expr.begin(), expr.end(), used), end; it != end; ++it) {
        std::string metric = it->str();
        for (std::string suffix : {"_bucket", "_sum", "_count"}) {
          if (metric.ends_with(suffix) && !known.contains(metric)) {
            metric.resize(metric.size() - suffix.size());
          }
        }
        EXPECT_TRUE(known.contains(metric)) << title << ": " << it->str();
      }
    }
  }
  EXPECT_GT(panels, 10);
}

TEST(MetricsKit, ScrapeExampleIsAValidConfiguration) {
  Command cmd;
  cmd.argv = {"promtool", "check", "config",
              (test::sourceDir() / "deploy/prometheus/quaybox.yml").string()};
  cmd.combinedOutput = true;
  auto r = runCommand(Context::background().withTimeout(std::chrono::seconds(30)), cmd);
  EXPECT_TRUE(r.status) << r.output;
}

}  // namespace
}  // namespace qb
