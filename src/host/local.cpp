#include "host/local.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "host/btrfs.h"
#include "host/capacity.h"
#include "platform/fs.h"
#include "platform/idmap.h"
#include "platform/log.h"
#include "platform/text.h"

namespace qb {

namespace fs = std::filesystem;

Result<std::unique_ptr<Local>> NewLocal(HostConfig cfg) {
  std::error_code ec;
  fs::path system = fs::canonical(cfg.System, ec);
  if (ec) return fail(errorf("resolving {}: {}", cfg.System, errnoText(ec.value())));
  auto init = (system / "init").string();
  struct stat st {};
  if (::lstat(init.c_str(), &st) != 0) {
    return fail(errorf("{} has no init. Is it a NixOS build with boot.isContainer = true?",
                       system.string()));
  }
  for (const auto& d : cfg.Drives) {
    if (auto r = prepareDrive(d.Path); !r) return fail(r.error());
  }
  // Containers start only in user namespaces with idmapped binds, never as the host's root: a
  // host that can't do that says so now rather than at each start. Checked where the binds come
  // from: the homes, the build in /nix/store, and the agent environment files.
  std::vector<std::string> bound;
  for (const auto& d : cfg.Drives) bound.push_back(d.Path);
  bound.push_back(system.string());
  fs::path state = cfg.StateDir;
  while (state.has_relative_path() && !fs::exists(state, ec)) state = state.parent_path();
  bound.push_back(state.empty() ? "." : state.string());
  for (const auto& path : bound) {
    if (auto r = checkIdmap(path); !r) return fail(r.error());
  }
  auto cap = DetectCapacity(cfg.HostReserve);
  if (!cap) return fail(cap.error());
  auto bus = SystemBus::connect();
  if (!bus) return fail(wrap(bus.error(), "connecting to the system bus"));

  std::unique_ptr<Local> l(new Local());
  l->name = cfg.Name;
  l->cap = *cap;
  l->bus = std::move(*bus);
  l->system = system.string();
  l->cfg = std::move(cfg);
  // No transfer lives yet: whatever an earlier run left of one goes.
  l->removeLeftovers();
  // Homes made before they had quota groups get theirs now; failures show in the log and the
  // next passes retry what they can.
  std::vector<std::string> drives;
  for (const auto& d : l->cfg.Drives) drives.push_back(d.Path);
  if (auto st = groupNested(drives, true); !st) logf("quota groups: {}", st.error());
  if (!drives.empty()) {
    l->watcher = std::thread([drives, self = l.get(), &watching = l->watching] {
      // Well within the 10 s a nested subvolume may go unlimited.
      std::string said;
      while (watching.sleep(std::chrono::seconds(3))) {
        self->dropIdleTransfers(self->transferIdleLimit.load());
        auto st = groupNested(drives, false);
        // A lasting fault is logged once, not every pass.
        std::string now = st ? "" : st.error().message();
        if (!now.empty() && now != said) logf("quota groups: {}", now);
        said = std::move(now);
      }
    });
  }
  return l;
}

Local::~Local() {
  watching.cancel();
  if (watcher.joinable()) watcher.join();
}

Result<DriveConfig> Local::drive(const std::string& path) const {
  for (const auto& d : cfg.Drives) {
    if (d.Path == path) return d;
  }
  return fail(errorf("drive {} isn't configured on node {}", path, name));
}

Result<std::string> Local::home(const std::string& drivePath, const std::string& machine) const {
  auto d = drive(drivePath);
  if (!d) return fail(d.error());
  if (auto r = checkMachine(machine); !r) return fail(r.error());
  return joinPath(d->Path, machine);
}

Result<NodeInfo> Local::Info(const Context& ctx) {
  NodeInfo info;
  info.Name = name;
  info.Total = cap.Total;
  info.Usable = cap.Usable;
  for (const auto& d : cfg.Drives) {
    auto free = freeMB(d.Path);
    if (!free) return fail(free.error());
    DriveInfo di{d.Path, *free, d.ReserveMB, {}};
    // One read of the quota tree serves every home on the drive. A home whose usage cannot be
    // read counts as empty rather than hiding the drive.
    auto quotas = readQuotas(d.Path).value_or(QuotaTable{});
    auto referencedMB = [&](const std::string& home) -> int64_t {
      auto id = subvolumeId(home);
      if (!id) return 0;
      auto g = quotas.groups.find(homeGroup(*id));
      if (g == quotas.groups.end()) g = quotas.groups.find(qgroupId(0, *id));
      return g == quotas.groups.end() ? 0 : g->second.referenced >> 20;
    };
    std::error_code ec;
    fs::directory_iterator it(d.Path, ec);
    if (ec) return fail(sysError("open", d.Path, ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      auto entry = it->path().filename().string();
      std::error_code typeErr;
      if (!ours(entry) || !fs::is_directory(it->symlink_status(typeErr))) continue;
      di.HomesMB[entry] = referencedMB(joinPath(d.Path, entry));
    }
    if (ec) return fail(sysError("reading", d.Path, ec.value()));
    info.Drives.push_back(std::move(di));
  }
  auto running = Running(ctx);
  if (!running) return fail(running.error());
  info.Running = std::move(*running);
  return info;
}

Status Local::SetQuota(const Context&, const std::string& drivePath, const std::string& machine,
                       int64_t mb) {
  auto h = home(drivePath, machine);
  if (!h) return fail(h.error());
  return setQuota(*h, mb);
}

Status Local::DeleteHome(const Context&, const std::string& drivePath, const std::string& machine) {
  auto h = home(drivePath, machine);
  if (!h) return fail(h.error());
  if (IsRunning(machine)) return fail(errorf("{} is running", machine));
  return deleteHome(*h);
}

}  // namespace qb
