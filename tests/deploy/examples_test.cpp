// The example configurations load with the real loader and show every key at its default.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "startup/config.h"
#include "support/env_var.h"
#include "support/paths.h"

namespace qb {
namespace {

using test::EnvVar;

// Checks the two example configuration files in two ways, as plain text and through LoadConfig.
// The text checks scan lines with regular expressions: writtenKeys gathers the keys and headers of
// a file, live or commented out, to compare with kKeys, and a second scan looks for a comment in
// each group of set keys. The loading checks put the tokens and the secret in the environment
// first, then compare the loaded result with a default Config or with the exact error text. A key
// added to the loader therefore has to be added to kKeys by hand before its absence from the
// example is noticed.
std::string example(const std::string& name) {
  return (test::sourceDir() / "examples" / name).string();
}

// Every key a node reads, as section.key; tables of free keys are listed by their header.
const char* const kKeys[] = {
    "system",
    "machines_dir",
    "state_dir",
    "idle_timeout",
    "max_idle_timeout",
    "allow_indefinite",
    "boot_timeout",
    "agent_cwd",
    "ro_binds",
    "rw_binds",
    "container.memory_mb",
    "container.cpus",
    "max_container.memory_mb",
    "max_container.cpus",
    "host_reserve.memory_mb",
    "host_reserve.cpus",
    "slack.app_token",
    "slack.bot_token",
    "storage.min",
    "storage.max",
    "storage.limit",
    "drives.path",
    "drives.reserve",
    "cluster.name",
    "cluster.secret",
    "cluster.listen",
    "cluster.master",
    "cluster.master_fingerprint",
    "permissions.managers",
    "metrics.listen",
    "[agent_env]",
    "[permissions.default]",
    "[permissions.channels.",
    "[permissions.dm]",
};

// The keys written in a file, set or commented out ("# key = ..."), as section.key, and its
// table headers, commented out or not.
std::set<std::string> writtenKeys(const std::string& path) {
  // One or two brackets are accepted, so [[drives]] and [drives] both give the name drives. Group
  // 1 matches only when the header is commented out.
  static const std::regex header(R"(^(# )?\[\[?([A-Za-z0-9_.]+)\]?\]\s*$)");
  static const std::regex key(R"(^(# )?([a-z_]+) = )");
  std::set<std::string> keys;
  // A file that cannot be opened gives an empty set, so every lookup by the caller fails.
  std::ifstream in(path);
  std::string line, section;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, header)) {
      std::string name = m[2];
      keys.insert("[" + name + "]");
      // Channel names are free, so the shared prefix is stored beside the full header; kKeys lists
      // that prefix without a closing bracket.
      if (name.starts_with("permissions.channels.")) keys.insert("[permissions.channels.");
      // A commented-out header leaves the section alone: after a live [cluster], "# [other]" and
      // then "# name = " still gives cluster.name.
      if (!m[1].matched) section = name;
    } else if (std::regex_search(line, m, key)) {
      keys.insert(section.empty() ? std::string(m[2]) : section + "." + std::string(m[2]));
    }
  }
  return keys;
}

// Every group of lines that sets keys carries a comment saying what they are for.
TEST(Examples, EveryKeyIsExplained) {
  static const std::regex key(R"(^[A-Za-z0-9_]+ = )");
  for (const char* name : {"config.toml", "slave.toml"}) {
    std::ifstream in(example(name));
    std::string line, firstKey;
    bool commented = false;
    // A group with no set key passes, so blocks of pure comment need nothing more.
    auto endOfGroup = [&] {
      EXPECT_TRUE(firstKey.empty() || commented) << name << ": " << firstKey;
      firstKey.clear();
      commented = false;
    };
    while (std::getline(in, line)) {
      if (line.empty()) {
        endOfGroup();
      } else if (line.starts_with("#")) {
        // The comment may stand anywhere in the group, and a commented-out key counts as one too.
        commented = true;
      } else if (firstKey.empty() && std::regex_search(line, key)) {
        firstKey = line;
      }
    }
    // The last group may have no blank line after it and would otherwise go unchecked.
    endOfGroup();
  }
}

TEST(Examples, MasterShowsEveryKey) {
  auto keys = writtenKeys(example("config.toml"));
  // The check runs one way: keys in the example that kKeys lacks do not fail it.
  for (const char* k : kKeys) EXPECT_TRUE(keys.contains(k)) << k;
}

TEST(Examples, MasterLoadsWithItsDefaults) {
  EnvVar app("SLACK_APP_TOKEN", "xapp-1"), bot("SLACK_BOT_TOKEN", "xoxb-1"),
      secret("CLUSTER_SECRET", std::nullopt);
  auto cfg = LoadConfig(example("config.toml"), "master");
  // Stops here on failure, since the lines below read through cfg.
  ASSERT_TRUE(cfg) << cfg.error().message();
  // Comparing with a fresh Config instead of literals makes a default changed in only one place
  // fail here.
  const Config defaults;
  EXPECT_EQ(cfg->Slack.AppToken, "xapp-1");
  EXPECT_EQ(cfg->Slack.BotToken, "xoxb-1");
  EXPECT_EQ(cfg->MachinesDir, defaults.MachinesDir);
  EXPECT_EQ(cfg->StateDir, defaults.StateDir);
  EXPECT_EQ(cfg->IdleTimeout, defaults.IdleTimeout);
  EXPECT_EQ(cfg->MaxIdleTimeout, defaults.MaxIdleTimeout);
  EXPECT_EQ(cfg->AllowIndefinite, defaults.AllowIndefinite);
  EXPECT_EQ(cfg->BootTimeout, defaults.BootTimeout);
  EXPECT_EQ(cfg->AgentCwd, defaults.AgentCwd);
  EXPECT_TRUE(cfg->AgentEnv.empty());
  EXPECT_TRUE(cfg->ROBinds.empty());
  EXPECT_TRUE(cfg->RWBinds.empty());
  EXPECT_EQ(cfg->Container, defaults.Container);
  EXPECT_EQ(cfg->MaxContainer, defaults.MaxContainer);
  EXPECT_EQ(cfg->HostReserve, defaults.HostReserve);
  EXPECT_EQ(cfg->Storage.Min, defaults.Storage.Min);
  EXPECT_EQ(cfg->Storage.Max, defaults.Storage.Max);
  EXPECT_EQ(cfg->Storage.Limit, defaults.Storage.Limit);
  // Must hold before Drives[0] is read.
  ASSERT_EQ(cfg->Drives.size(), 1u);
  EXPECT_EQ(cfg->Drives[0].Reserve, DriveConfig{}.Reserve);
  EXPECT_EQ(cfg->Cluster.Secret, "");
  EXPECT_EQ(cfg->Cluster.Listen, "");
  EXPECT_EQ(cfg->Cluster.Master, "");
  EXPECT_EQ(cfg->Cluster.MasterFingerprint, "");
  EXPECT_TRUE(cfg->Permissions.Channels.empty());
  EXPECT_TRUE(cfg->Permissions.DM.empty());
}

TEST(Examples, MasterNeedsTheTokensFromTheEnvironment) {
  // One missing token is enough for the refusal, though the message names both.
  EnvVar app("SLACK_APP_TOKEN", std::nullopt), bot("SLACK_BOT_TOKEN", "xoxb-1");
  auto cfg = LoadConfig(example("config.toml"), "master");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(), "slack app_token and bot_token are required");
}

TEST(Examples, SlaveLoadsWithoutSlackTokens) {
  // The secret has 20 characters, above the minimum of 16 that the loader's error message states.
  EnvVar app("SLACK_APP_TOKEN", std::nullopt), bot("SLACK_BOT_TOKEN", std::nullopt),
      secret("CLUSTER_SECRET", "0123456789abcdef0123");
  auto cfg = LoadConfig(example("slave.toml"), "slave");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Cluster.Secret, "0123456789abcdef0123");
  // Only the scheme and port are fixed; the host in the example may change freely.
  EXPECT_TRUE(cfg->Cluster.Master.starts_with("wss://"));
  EXPECT_TRUE(cfg->Cluster.Master.ends_with(":7946"));
  EXPECT_EQ(cfg->HostReserve, Config{}.HostReserve);
}

TEST(Examples, SlaveNeedsTheSecretFromTheEnvironment) {
  EnvVar secret("CLUSTER_SECRET", std::nullopt);
  auto cfg = LoadConfig(example("slave.toml"), "slave");
  ASSERT_FALSE(cfg);
  // An absent secret is reported with the minimum-length message, and the text must match exactly.
  EXPECT_EQ(cfg.error().message(),
            "cluster.secret must be at least 16 characters, and the same on every node");
}

}  // namespace
}  // namespace qb
