/*
 * Builds the whole chat back end for one fuzz input: a configuration, a store filled with
 * permissions and two owners, then the manager and the commands on top. The order is fixed, since
 * later steps dereference what earlier ones made.
 */
#include "chat.h"

#include <cstdio>
#include <stdexcept>

#include "fuzz.h"

namespace qb::fuzz {

ChatRig::ChatRig() : cfg(std::make_shared<Config>()) {
  cfg->Storage.MinMB = 5120;
  cfg->Storage.MaxMB = 10240;
  cfg->Storage.LimitMB = 51200;
  cfg->Drives = {DriveConfig{"/d1", "0G", 0}};
  cfg->Cluster.Name = "fuzz";
  cfg->Permissions.Managers = {"U1"};
  cfg->Permissions.Default = {{"U1", {"all"}}};
  const std::string path = scratchDir() + "/chat-state.json";
  // The path is the same for each rig in a process, so the file an earlier input left must go
  // first.
  std::remove(path.c_str());
  auto opened = OpenStore(path);
  if (!opened)
    throw std::runtime_error("fuzz: the state file does not open: " + opened.error().message());
  store = std::move(*opened);
  (void)store->SeedPermissions(cfg->Permissions);
  for (const auto& [id, kind] : {std::pair{"U1", KindUser}, std::pair{"C1", KindChannel}}) {
    Owner o;
    o.ID = id;
    o.Kind = kind;
    o.Machine = MachineName(id, kind);
    o.Secret = std::string(64, 'a');
    o.Size = {1024, 1};
    o.Node = "fuzz";
    o.Drive = "/d1";
    o.StorageMinMB = 5120;
    o.StorageMaxMB = 10240;
    (void)store->PutOwner(o);
  }
  mgr = std::make_unique<Manager>(std::make_shared<SchedulingConfig>(schedulingConfig(*cfg)),
                                  *store, std::make_shared<NullNode>());
  commands = std::make_unique<Commands>(cfg, *store, *mgr, port);
}

}  // namespace qb::fuzz
