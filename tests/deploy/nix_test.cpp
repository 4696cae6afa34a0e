// Every Nix file of the project parses. Evaluating them needs nixpkgs, which this machine cannot
// fetch, so parsing is the check that runs everywhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/process.h"
#include "support/paths.h"

namespace qb {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> nixFiles() {
  std::vector<fs::path> out;
  fs::path root = test::sourceDir();
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string name = it->path().filename().string();
    if (it->is_directory() &&
        (name.starts_with(".") || name.starts_with("build") || name == "node_modules")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && it->path().extension() == ".nix") out.push_back(it->path());
  }
  return out;
}

// nix-instantiate --parse on its own: no daemon, no store, no state outside a scratch folder
// (as root it would otherwise set up /nix/var), no configuration of the host.
ProcessResult parse(const fs::path& file, const test::TempDir& scratch) {
  std::string s = scratch.path().string();
  return runCommand(Context::background(),
                    {{"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + s,
                      "NIX_STATE_DIR=" + s + "/state", "NIX_LOG_DIR=" + s + "/log",
                      "NIX_CONF_DIR=" + s + "/conf", "NIX_CONFIG=build-users-group =",
                      "nix-instantiate", "--store", "dummy://", "--parse", file.string()},
                     false,
                     std::nullopt});
}

TEST(Nix, TheDeploymentFilesAreThere) {
  std::set<std::string> names;
  for (auto& f : nixFiles()) names.insert(fs::relative(f, test::sourceDir()).string());
  for (const char* want :
       {"deploy/nixos/module.nix", "deploy/nixos/container.nix", "deploy/nixos/package.nix"}) {
    EXPECT_TRUE(names.contains(want)) << want;
  }
}

TEST(Nix, EveryFileParses) {
  test::TempDir scratch;
  auto files = nixFiles();
  ASSERT_FALSE(files.empty());
  for (auto& f : files) {
    auto r = parse(f, scratch);
    EXPECT_TRUE(r.status) << f << ": " << r.status.error().message() << ": " << r.errorOutput;
  }
}

TEST(Nix, ABrokenFileFailsTheParse) {
  test::TempDir scratch;
  test::writeFile(scratch / "broken.nix", "{ config, ... }: { services.quaybox.enable = true\n");
  auto r = parse(scratch / "broken.nix", scratch);
  EXPECT_FALSE(r.status);
  EXPECT_NE(r.errorOutput.find("syntax error"), std::string::npos) << r.errorOutput;
}

}  // namespace
}  // namespace qb
