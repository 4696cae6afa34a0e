/*
 * Writes small TOML texts to a temporary file, loads them through LoadConfig and compares the
 * resulting Config, or the error text, with what is expected. The texts are built by adding
 * sections to a few shared constants, so the place of a key in the joined text decides both its
 * table and the line number in an error. The fixture keeps the overriding environment variables
 * out of the way, and the tests about them set values of their own on top. The last test needs no
 * file: it hands a filled Config to hostConfig and checks what arrives.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "startup/config.h"
#include "support/env_var.h"
#include "support/paths.h"

using namespace std::chrono_literals;

namespace qb {
namespace {

using test::EnvVar;

// Ends inside a [[drives]] entry, so a bare key appended here would belong to that drive. Tests
// that need a top-level key put it in front instead, as the idle_timeout cases do.
const std::string kDrive = "system = \"/nix/store/sys\"\n[[drives]]\npath = \"/srv/homes\"\n";
const std::string kSlave =
    kDrive + "[cluster]\nmaster = \"wss://m.example:7946\"\nsecret = \"0123456789abcdef\"\n";
const std::string kPermissions =
    "[permissions]\nmanagers = [\"U1\"]\n[permissions.default]\nU1 = [\"all\"]\n";
// Has no [cluster] table, so a test can append its own; TOML doesn't allow the same table to be
// defined twice.
const std::string kMaster =
    kDrive + "[slack]\napp_token = \"xapp\"\nbot_token = \"xoxb\"\n" + kPermissions;

class ConfigTest : public ::testing::Test {
 protected:
  // Each call writes to the same path, so a test can load many texts in turn and the path expected
  // in an error stays the same.
  Result<Config> load(const std::string& text, const char* mode) {
    test::writeFile(path(), text);
    return LoadConfig(path(), mode);
  }
  // Turns a success into the word "loaded", so one table can hold accepted and refused texts and
  // compare both as strings.
  std::string message(const std::string& text, const char* mode) {
    auto c = load(text, mode);
    return c ? "loaded" : c.error().message();
  }
  std::string path() const { return (dir_ / "config.toml").string(); }

 private:
  // These three have no value for the whole test, so tokens in the runner's own environment can't
  // stand in for the ones a text gives or leaves out.
  EnvVar app_{"SLACK_APP_TOKEN", std::nullopt};
  EnvVar bot_{"SLACK_BOT_TOKEN", std::nullopt};
  EnvVar secret_{"CLUSTER_SECRET", std::nullopt};
  test::TempDir dir_;
};

// The text sets just the system, one drive and the cluster, so the other values come from
// LoadConfig itself. A Size is memory in MB, then CPUs; the storage limit of 51200 MB is 50G.
TEST_F(ConfigTest, DefaultsFillWhatTheFileLeavesOut) {
  auto c = load(kSlave, "slave");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->System, "/nix/store/sys");
  EXPECT_EQ(c->MachinesDir, "/var/lib/machines");
  EXPECT_EQ(c->StateDir, "/var/lib/quaybox");
  EXPECT_EQ(c->IdleTimeout, 6h);
  EXPECT_EQ(c->MaxIdleTimeout, 0s);
  EXPECT_TRUE(c->AllowIndefinite);
  EXPECT_EQ(c->BootTimeout, 2min);
  EXPECT_EQ(c->AgentCwd, "/root");
  EXPECT_TRUE(c->AgentEnv.empty());
  EXPECT_EQ(c->Container, (Size{2048, 1}));
  EXPECT_EQ(c->MaxContainer, (Size{8192, 4}));
  EXPECT_EQ(c->HostReserve, (Size{2048, 1}));
  EXPECT_EQ(c->Storage.MinMB, 5120);
  EXPECT_EQ(c->Storage.MaxMB, 10240);
  EXPECT_EQ(c->Storage.LimitMB, 51200);
  ASSERT_EQ(c->Drives.size(), 1u);
  EXPECT_EQ(c->Drives[0].Reserve, "0G");
  EXPECT_EQ(c->Drives[0].ReserveMB, 0);
  // A node without a configured name takes the machine's host name. The buffer starts zeroed and
  // its last byte is kept out of the call, so the text ends properly even if gethostname has to
  // cut a long name.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(c->Cluster.Name, host);
  EXPECT_TRUE(c->Slack.AppToken.empty());
  EXPECT_TRUE(c->Metrics.Listen.empty());
}

// The top-level keys come before kMaster, since after its tables they would be read as part of the
// last one. A second [[drives]] entry may follow other tables and still joins the array begun in
// kDrive. unknown_key shows that a key the decoder doesn't know is no error.
TEST_F(ConfigTest, FileValuesReplaceDefaults) {
  auto c = load(R"(
machines_dir = "/m"
idle_timeout = "1h30m"
max_idle_timeout = 90000000000
allow_indefinite = false
boot_timeout = "45s"
ro_binds = ["/a", "/b"]
unknown_key = 7
)" + kMaster + R"(
[container]
cpus = 2
[max_container]
memory_mb = 16384
cpus = 7.5
[storage]
min = "1G"
[[drives]]
path = "/srv/second"
reserve = "1.5T"
[cluster]
name = "n1"
[permissions.channels.C1]
U2 = ["scale", "manage"]
[permissions.channels.C2]
[permissions.dm]
move = false
[metrics]
listen = "127.0.0.1:9464"
)",
                "master");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->MachinesDir, "/m");
  EXPECT_EQ(c->IdleTimeout, 90min);
  // A bare integer counts nanoseconds: 90000000000 ns is 90 s.
  EXPECT_EQ(c->MaxIdleTimeout, 90s);
  EXPECT_FALSE(c->AllowIndefinite);
  EXPECT_EQ(c->BootTimeout, 45s);
  EXPECT_EQ(c->ROBinds, (std::vector<std::string>{"/a", "/b"}));
  // Defaults are kept key by key: the table sets cpus alone, so the memory stays at 2048.
  EXPECT_EQ(c->Container, (Size{2048, 2}));
  EXPECT_EQ(c->MaxContainer, (Size{16384, 7.5}));
  EXPECT_EQ(c->Storage.Min, "1G");
  EXPECT_EQ(c->Storage.MinMB, 1024);
  EXPECT_EQ(c->Storage.Max, "10G");
  ASSERT_EQ(c->Drives.size(), 2u);
  // 1.5T is 1.5 * 1024 * 1024 MB.
  EXPECT_EQ(c->Drives[1].ReserveMB, 1572864);
  EXPECT_EQ(c->Cluster.Name, "n1");
  EXPECT_EQ(c->Permissions.Managers, (std::vector<std::string>{"U1"}));
  EXPECT_EQ(c->Permissions.Default.at("U1"), (std::vector<std::string>{"all"}));
  EXPECT_EQ(c->Permissions.Channels.at("C1").at("U2"),
            (std::vector<std::string>{"scale", "manage"}));
  // An empty table still makes an entry for its channel; at() would throw if it had been dropped.
  EXPECT_TRUE(c->Permissions.Channels.at("C2").empty());
  EXPECT_EQ(c->Permissions.DM, (std::map<std::string, bool>{{"move", false}}));
  EXPECT_EQ(c->Metrics.Listen, "127.0.0.1:9464");
}

// Whole messages are compared, so a change of wording in LoadConfig has to be made here too.
// noDrive with mode "bogus" holds two mistakes and pins the order of the checks: drives before
// mode. The index in drives[1] counts from zero, after the entry in kDrive. Paths are compared
// once cleaned, so /srv//homes/ and /srv/a/../homes/. both repeat /srv/homes.
TEST_F(ConfigTest, RefusesWithTheExactMessage) {
  // A bound the text leaves out is checked at its default: a storage.max of 60G is over the
  // default limit of 50G, and 8193 MB or 4.01 CPUs are over the default max_container of 8192 MB
  // and 4 CPUs. 4.0000000001 CPUs still loads, because the CPU comparison allows a tiny excess. A
  // master needs a long enough cluster secret once it has a listen address; without one, even
  // "short" loads.
  const std::string noDrive = "system = \"/s\"\n";
  struct Case {
    std::string text;
    const char* mode;
    std::string want;
  } cases[] = {
      {kSlave + "[storage]\nmin = \"5\"\n", "slave",
       "storage.min: \"5\" isn't a size like 5G or 500M"},
      {kSlave + "[storage]\nmax = \"-5G\"\n", "slave",
       "storage.max: \"-5G\" isn't a size like 5G or 500M"},
      {kSlave + "[storage]\nlimit = \"lots\"\n", "slave",
       "storage.limit: \"lots\" isn't a size like 5G or 500M"},
      {kSlave + "[storage]\nmin = \"256M\"\n", "slave", "storage.min must be at least 512 MB"},
      {kSlave + "[storage]\nmin = \"12G\"\nmax = \"11 g\"\n", "slave",
       "storage.min (12G) can't be more than storage.max (11 g)"},
      {kSlave + "[storage]\nmax = \"60G\"\n", "slave",
       "storage.max (60G) can't be more than storage.limit (50G)"},
      {noDrive, "slave", "add at least one [[drives]] entry (a folder on a btrfs drive)"},
      {kSlave + "[[drives]]\npath = \"srv/x\"\n", "slave", "drives[1].path must be a full path"},
      {kSlave + "[[drives]]\nreserve = \"1G\"\n", "slave", "drives[1].path must be a full path"},
      {kSlave + "[[drives]]\npath = \"/srv//homes/\"\n", "slave",
       "drive /srv/homes is listed twice"},
      {kSlave + "[[drives]]\npath = \"/srv/a/../homes/.\"\n", "slave",
       "drive /srv/homes is listed twice"},
      {kSlave + "[[drives]]\npath = \"/d2//\"\nreserve = \"1X\"\n", "slave",
       "drive /d2 reserve: \"1X\" isn't a size like 5G or 500M"},
      {kMaster, "bogus", "mode must be \"master\" or \"slave\""},
      {noDrive, "bogus", "add at least one [[drives]] entry (a folder on a btrfs drive)"},
      {kDrive + kPermissions + "[slack]\napp_token = \"a\"\n", "master",
       "slack app_token and bot_token are required"},
      {kDrive + "[slack]\napp_token = \"a\"\nbot_token = \"b\"\n", "master",
       "permissions.managers must name at least one user manager"},
      {kMaster + "[permissions.dm]\nmanage = true\n", "master",
       "permissions.dm: unknown permission \"manage\" (use scale, storage, move, keep)"},
      {kDrive + "[cluster]\nsecret = \"0123456789abcdef\"\nmaster = \"ws://m:7946\"\n", "slave",
       "cluster.master must be the master's address, like wss://master.example.com:7946"},
      {kDrive + "[cluster]\nmaster = \"wss://m:7946\"\nsecret = \"0123456789abcde\"\n", "slave",
       "cluster.secret must be at least 16 characters, and the same on every node"},
      {kMaster + "[cluster]\nlisten = \":7946\"\n", "master",
       "cluster.secret must be at least 16 characters, and the same on every node"},
      {"[[drives]]\npath = \"/d\"\n[cluster]\nmaster = \"wss://m\"\nsecret = "
       "\"0123456789abcdef\"\n",
       "slave", "system (the NixOS build) is required"},
      {kSlave + "[container]\nmemory_mb = 0\n", "slave",
       "container memory_mb and cpus must be above zero"},
      {kSlave + "[container]\ncpus = -1\n", "slave",
       "container memory_mb and cpus must be above zero"},
      {"idle_timeout = \"0s\"\n" + kSlave, "slave", "idle_timeout must be above zero"},
      {"idle_timeout = -5\n" + kSlave, "slave", "idle_timeout must be above zero"},
      {kSlave + "[container]\ncpus = 4.01\n", "slave",
       "max_container must be at least as big as container"},
      {kSlave + "[container]\nmemory_mb = 8193\n", "slave",
       "max_container must be at least as big as container"},
      {kSlave + "[container]\ncpus = 4.0000000001\n", "slave", "loaded"},
      {kMaster, "master", "loaded"},
      {kMaster + "[cluster]\nsecret = \"short\"\n", "master", "loaded"},
  };
  for (auto& c : cases) EXPECT_EQ(message(c.text, c.mode), c.want) << c.mode << "\n" << c.text;
}

// For the syntax error, "system = " fills nine columns, so the missing value is noticed at column
// 10. A wrong element in an array is reported under the array's key, without its index.
TEST_F(ConfigTest, DecoderFailuresAreWrappedWithThePath) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"system = 5\n", "toml: line 1: system: expected a string, found an integer"},
      {kSlave + "[container]\nmemory_mb = 1.5\n",
       "toml: line 8: container.memory_mb: expected an integer, found a float"},
      {"idle_timeout = \"6 hours\"\n" + kSlave,
       "toml: line 1: idle_timeout: time: unknown unit \" hours\" in duration \"6 hours\""},
      {"ro_binds = [\"/a\", 2]\n" + kSlave,
       "toml: line 1: ro_binds: expected a string, found an integer"},
      {"system = \n", "toml: line 1 column 10: "},
      {kSlave + "[metrics]\nlisten = 9464\n",
       "toml: line 8: metrics.listen: expected a string, found an integer"},
  };
  for (auto& c : cases) {
    auto r = load(c.text, "slave");
    ASSERT_FALSE(r.has_value()) << c.text;
    // Compares the start alone, because the parser's words after the column number are not pinned
    // here.
    EXPECT_TRUE(r.error().message().starts_with("reading " + path() + ": " + c.want))
        << r.error().message();
  }
  // A file that can't be opened gets the same prefix, and the open error then names the path
  // again.
  auto missing = LoadConfig(path() + ".none", "slave");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "reading " + path() + ".none: open " + path() + ".none: no such file or directory");
}

// The endpoint binds only where it is told: a host is required, and the value is never quoted
// back (an address may be all a stranger should not learn).
TEST_F(ConfigTest, MetricsListenNeedsAHostAndAPort) {
  // Ports 0 and 65535 are both accepted, and an IPv6 host stands in brackets.
  for (std::string good : {"127.0.0.1:9464", "[::1]:0", "localhost:9464", "0.0.0.0:65535"}) {
    auto c = load(kSlave + "[metrics]\nlisten = \"" + good + "\"\n", "slave");
    ASSERT_TRUE(c.has_value()) << good << ": " << c.error().message();
    EXPECT_EQ(c->Metrics.Listen, good);
  }
  // The refused values lack a host or a port, have a port that isn't a number up to 65535, leave
  // an IPv6 address without brackets, or are a whole URL.
  for (std::string bad : {":9464", "127.0.0.1", "127.0.0.1:", "127.0.0.1:http", "127.0.0.1:65536",
                          "::1:9464", "127.0.0.1:123456", "[]:1", "http://127.0.0.1:9464"}) {
    auto c = load(kSlave + "\n\n[metrics]\nlisten = \"" + bad + "\"\n", "slave");
    ASSERT_FALSE(c.has_value()) << bad;
    EXPECT_EQ(c.error().message(),
              "reading " + path() +
                  ": toml: line 10: metrics.listen: expected an address with a host and a port, "
                  "such as 127.0.0.1:9464")
        << bad;
  }
}

TEST_F(ConfigTest, EnvironmentOverridesTokensAndSecret) {
  {
    EnvVar app("SLACK_APP_TOKEN", "xapp-env");
    // A variable that is set but empty counts as absent, so the token from the file stays.
    EnvVar bot("SLACK_BOT_TOKEN", "");
    auto c = load(kMaster, "master");
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_EQ(c->Slack.AppToken, "xapp-env");
    EXPECT_EQ(c->Slack.BotToken, "xoxb");
  }
  {
    // The text has no [slack] table, so this loads only if the environment is applied before the
    // check for required tokens.
    EnvVar app("SLACK_APP_TOKEN", "a");
    EnvVar bot("SLACK_BOT_TOKEN", "b");
    EXPECT_EQ(message(kDrive + kPermissions, "master"), "loaded");
  }
  {
    EnvVar secret("CLUSTER_SECRET", "from-the-environment");
    auto c = load(kSlave, "slave");
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_EQ(c->Cluster.Secret, "from-the-environment");
  }
  {
    // The expanded secret has 16 characters. The unexpanded text has 28 and would pass the length
    // check as well, so the value itself must be compared.
    EnvVar part("QB_TEST_SECRET_PART", "0123456789");
    EnvVar secret("CLUSTER_SECRET", "");
    auto c = load(
        kDrive + "[cluster]\nmaster = \"wss://m\"\nsecret = \"${QB_TEST_SECRET_PART}abcdef\"\n",
        "slave");
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_EQ(c->Cluster.Secret, "0123456789abcdef");
  }
}

// A name after $ runs on until a character that can't belong to it: it ends at "-" in A, while F
// reads QB_TEST_SETX as one other, unset name. Unset names become empty, so C gives "ab". A $
// without a name and a brace that is never closed stay as written.
TEST_F(ConfigTest, AgentEnvValuesAreExpanded) {
  EnvVar set("QB_TEST_SET", "v");
  EnvVar unset("QB_TEST_UNSET", std::nullopt);
  auto c = load(kSlave + R"(
[agent_env]
A = "x-$QB_TEST_SET-y"
B = "${QB_TEST_SET}z"
C = "a${QB_TEST_UNSET}b$QB_TEST_UNSET"
D = "cost $ 5 and $"
E = "${not closed"
F = "$QB_TEST_SET.$QB_TEST_SETX"
)",
                "slave");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->AgentEnv, (std::map<std::string, std::string>{{"A", "x-v-y"},
                                                             {"B", "vz"},
                                                             {"C", "ab"},
                                                             {"D", "cost $ 5 and $"},
                                                             {"E", "${not closed"},
                                                             {"F", "v."}}));
}

// ".." removes the part before it, so c/../d leaves d; at the root there is nothing to remove and
// /../x becomes /x. An empty reserve is treated like one left out.
TEST_F(ConfigTest, DrivePathsAreCleaned) {
  auto c = load(kSlave +
                    "[[drives]]\npath = \"/data//b/./c/../d/\"\nreserve = \"\"\n"
                    "[[drives]]\npath = \"/../x\"\n",
                "slave");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  ASSERT_EQ(c->Drives.size(), 3u);
  EXPECT_EQ(c->Drives[1].Path, "/data/b/d");
  EXPECT_EQ(c->Drives[1].Reserve, "0G");
  EXPECT_EQ(c->Drives[2].Path, "/x");
}

// The checked settings all differ, so one copied into the wrong field shows up. ReserveMB is
// filled in by hand, because LoadConfig, which derives it from the reserve text, plays no part
// here.
TEST(HostConfig, CarriesEachHostSettingToItsField) {
  Config c;
  c.Slack = {"xapp-secret", "xoxb-secret"};
  c.Cluster.Name = "n1";
  c.Cluster.Secret = "cluster-secret-value";
  c.System = "/nix/sys";
  c.MachinesDir = "/m";
  c.StateDir = "/s";
  c.BootTimeout = 90s;
  c.ROBinds = {"/ro"};
  c.RWBinds = {"/rw"};
  c.HostReserve = {512, 0.5};
  c.Drives = {{"/d", "1G", 1024}};
  HostConfig h = hostConfig(c);
  EXPECT_EQ(h.Name, "n1");
  EXPECT_EQ(h.System, "/nix/sys");
  EXPECT_EQ(h.MachinesDir, "/m");
  EXPECT_EQ(h.StateDir, "/s");
  EXPECT_EQ(h.BootTimeout, 90s);
  EXPECT_EQ(h.ROBinds, std::vector<std::string>{"/ro"});
  EXPECT_EQ(h.RWBinds, std::vector<std::string>{"/rw"});
  EXPECT_EQ(h.HostReserve, (Size{512, 0.5}));
  ASSERT_EQ(h.Drives.size(), 1u);
  EXPECT_EQ(h.Drives[0].ReserveMB, 1024);
}

}  // namespace
}  // namespace qb
