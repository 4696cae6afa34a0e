// This host as a node over FakeSystemd: a Local built by NewLocal from a configuration in a
// fresh folder.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/local.h"
#include "startup/config.h"
#include "support/fake_systemd.h"
#include "support/paths.h"

namespace qb::test {

class LocalHost {
 public:
  // The configuration: "system" (a build holding an init), "machines" and "state" in the fresh
  // folder, no host reserve, node name "test-node", the given drive folders (which must be on
  // btrfs); adjust may change anything before NewLocal runs. Throws if NewLocal fails.
  explicit LocalHost(std::vector<std::string> drives = {},
                     const std::function<void(Config&)>& adjust = {});

  // Reset it to take the bus away from the Local.
  std::unique_ptr<FakeSystemd> systemd;
  TempDir dir;
  std::shared_ptr<const Config> cfg;
  std::unique_ptr<Local> local;
};

}  // namespace qb::test
