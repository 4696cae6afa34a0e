// The systemd unit starts the installed program with the tokens from its environment file,
// and systemd itself finds nothing wrong with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/process.h"
#include "support/paths.h"

namespace qb {
namespace {

namespace fs = std::filesystem;

using Unit = std::multimap<std::string, std::string>;  // "Section.Key" -> value

Unit readUnit(const fs::path& p) {
  Unit unit;
  std::ifstream in(p);
  std::string line, section;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    unit.emplace(section + "." + line.substr(0, eq), line.substr(eq + 1));
  }
  return unit;
}

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

fs::path unitPath() {
  return test::sourceDir() / "deploy/quaybox.service";
}

std::string one(const Unit& u, const std::string& key) {
  EXPECT_EQ(u.count(key), 1u) << key;
  auto it = u.find(key);
  return it == u.end() ? "" : it->second;
}

// Where `cmake --install` puts the program, read from the build's own cache.
std::string installedBinary() {
  std::ifstream cache(test::binaryDir() / "CMakeCache.txt");
  std::string line;
  while (std::getline(cache, line)) {
    if (line.starts_with("CMAKE_INSTALL_PREFIX:")) {
      return (fs::path(line.substr(line.find('=') + 1)) / "bin/quaybox").string();
    }
  }
  return "";
}

TEST(Service, StartsTheInstalledProgramInTheConfiguredMode) {
  Unit u = readUnit(unitPath());
  auto exec = words(one(u, "Service.ExecStart"));
  ASSERT_EQ(exec.size(), 5u);
  EXPECT_EQ(exec[0], installedBinary());
  EXPECT_EQ(exec[1], "-config");
  EXPECT_EQ(exec[2], "/etc/quaybox/config.toml");
  EXPECT_EQ(exec[3], "-mode");
  // The mode comes from the environment, master unless the environment file says otherwise.
  EXPECT_EQ(exec[4], "${QUAYBOX_MODE}");
  EXPECT_EQ(one(u, "Service.Environment"), "QUAYBOX_MODE=master");
}

TEST(Service, ReadsTheSecretsFromItsEnvironmentFile) {
  Unit u = readUnit(unitPath());
  std::string file = one(u, "Service.EnvironmentFile");
  EXPECT_EQ(file, "/etc/quaybox/quaybox.env");
  // The sample environment file names every variable the program reads.
  Unit env = readUnit(test::sourceDir() / "deploy/quaybox.env");
  for (const char* key : {"SLACK_APP_TOKEN", "SLACK_BOT_TOKEN", "CLUSTER_SECRET"}) {
    EXPECT_EQ(env.count(std::string(".") + key), 1u) << key;
  }
}

TEST(Service, RestartsOnFailureAndLogsToTheJournal) {
  Unit u = readUnit(unitPath());
  EXPECT_EQ(one(u, "Service.Restart"), "on-failure");
  EXPECT_EQ(one(u, "Service.StandardError"), "journal");
  EXPECT_EQ(one(u, "Install.WantedBy"), "multi-user.target");
}

TEST(Service, AllowsManyOpenFiles) {
  Unit u = readUnit(unitPath());
  EXPECT_GE(std::stoll(one(u, "Service.LimitNOFILE")), 65536);
}

TEST(Service, KeepsTheHostVisibleToTheContainers) {
  Unit u = readUnit(unitPath());
  // Folders made in a private view of the file system would not be the ones systemd-nspawn
  // binds; a device allow-list would shut out btrfs.
  for (const char* key : {"PrivateTmp", "ProtectHome", "PrivateDevices", "DevicePolicy",
                          "DeviceAllow", "ProtectClock", "RestrictSUIDSGID", "PrivateNetwork",
                          "CapabilityBoundingSet", "ReadOnlyPaths", "UMask"}) {
    EXPECT_EQ(u.count(std::string("Service.") + key), 0u) << key;
  }
  EXPECT_EQ(one(u, "Service.ProtectSystem"), "full");
}

// systemd's own check, with the program path pointed at the build (systemd-analyze wants the
// program to exist).
TEST(Service, PassesSystemdAnalyzeVerify) {
  auto found = runCommand(Context::background(),
                          {{"sh", "-c", "command -v systemd-analyze"}, false, std::nullopt});
  if (!found.status) GTEST_SKIP() << "systemd-analyze is not installed";
  test::TempDir dir;
  std::ifstream in(unitPath());
  std::stringstream text;
  text << in.rdbuf();
  std::string unit = text.str(), installed = installedBinary();
  ASSERT_FALSE(installed.empty());
  auto at = unit.find("ExecStart=" + installed);
  ASSERT_NE(at, std::string::npos);
  unit.replace(at + 10, installed.size(), (test::binaryDir() / "quaybox").string());
  test::writeFile(dir / "quaybox.service", unit);

  auto r =
      runCommand(Context::background(),
                 {{"systemd-analyze", "verify", "--man=no", (dir / "quaybox.service").string()},
                  true,
                  std::nullopt});
  EXPECT_TRUE(r.status) << r.status.error().message() << ": " << r.output;
  // Unknown keys and bad values are only warnings for systemd; they still mean a broken unit.
  EXPECT_EQ(r.output, "");
}

}  // namespace
}  // namespace qb
