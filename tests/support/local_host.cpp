/*
 * Fills a configuration with paths in the fresh folder, lets the caller adjust it, and builds the
 * Local from it once FakeSystemd is up.
 */
#include "support/local_host.h"

#include <stdexcept>

namespace qb::test {

LocalHost::LocalHost(std::vector<std::string> drives, const std::function<void(Config&)>& adjust)
    : systemd(std::make_unique<FakeSystemd>()) {
  writeFile(dir / "system/init", "#!/bin/sh\n");
  auto c = std::make_shared<Config>();
  c->System = (dir / "system").string();
  c->MachinesDir = (dir / "machines").string();
  c->StateDir = (dir / "state").string();
  c->HostReserve = {0, 0};
  c->Cluster.Name = "test-node";
  for (auto& path : drives) {
    DriveConfig d;
    d.Path = std::move(path);
    c->Drives.push_back(std::move(d));
  }
  // Runs after the defaults are set, so it can override them; cfg then exposes the result as
  // const.
  if (adjust) adjust(*c);
  cfg = c;
  auto l = NewLocal(hostConfig(*cfg));
  if (!l) throw std::runtime_error("NewLocal: " + l.error().message());
  local = std::move(*l);
}

}  // namespace qb::test
