// The container lifecycle: systemd-run starts systemd-nspawn, machined knows what runs, and
// systemd's manager changes limits, all over the system bus.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>
#include <vector>

#include "host/btrfs.h"
#include "host/local.h"
#include "platform/fs.h"
#include "platform/metrics.h"
#include "platform/process.h"
#include "platform/text.h"

namespace qb {

namespace {

using namespace std::chrono_literals;

// The real-time signal systemd, as a container's init, takes as a power-off request.
constexpr int32_t kSigPoweroff = 38;
constexpr const char* kEnvTarget = "/var/lib/quaybox/agent.env";

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// A value in double quotes: backslashes doubled first, then double quotes escaped.
std::string envLine(std::string_view key, std::string_view value) {
  std::string v = replaceAll(std::string(value), "\\", "\\\\");
  v = replaceAll(std::move(v), "\"", "\\\"");
  return fmt::format("{}=\"{}\"\n", key, v);
}

// The bind as systemd-nspawn takes it ("SRC", "SRC:DST" or "SRC:DST:OPTIONS"), ID-mapped into
// the container's user namespace so that the files' owners on disk stay as they are: the
// container's root reads and writes what the host's root owns. A mapping named in the entry is
// kept.
std::string idmapped(const std::string& bind) {
  std::vector<size_t> colons;  // those not escaped with a backslash
  for (size_t i = 0; i < bind.size(); ++i) {
    if (bind[i] == '\\') {
      ++i;
    } else if (bind[i] == ':') {
      colons.push_back(i);
    }
  }
  if (colons.empty()) {
    // A source taken relative to the image ("+PATH") lands at PATH.
    return bind + ":" + (bind.starts_with('+') ? bind.substr(1) : bind) + ":idmap";
  }
  if (colons.size() == 1) return bind + ":idmap";
  std::string_view options = std::string_view(bind).substr(colons[1] + 1);
  for (size_t from = 0; from <= options.size();) {
    size_t end = std::min(options.find(',', from), options.size());
    auto o = options.substr(from, end - from);
    if (o == "idmap" || o == "noidmap" || o == "rootidmap") return bind;
    from = end + 1;
  }
  return bind + (options.empty() ? "idmap" : ",idmap");
}

}  // namespace

namespace {

struct ContainerMetrics {
  metrics::Counter& starts =
      metrics::registry()
          .counter("quaybox_container_starts_total", "Containers started on this node.")
          .get();
  metrics::Family<metrics::Counter>& failed = metrics::registry().counter(
      "quaybox_container_start_failures_total",
      "Container starts that failed on this node, by the step that failed (invalid, home, "
      "files, systemd_run, registration).",
      {"reason"});
  metrics::Counter& stops =
      metrics::registry()
          .counter("quaybox_container_stops_total", "Containers told to power off on this node.")
          .get();
  metrics::Histogram& startTime =
      metrics::registry()
          .histogram("quaybox_container_start_seconds",
                     "Time from a start to the container registered with machined.",
                     metrics::timeBuckets())
          .get();
  metrics::Histogram& readyTime =
      metrics::registry()
          .histogram("quaybox_container_ready_seconds",
                     "Time for a started container's agent to answer its health check.",
                     metrics::timeBuckets())
          .get();
};

ContainerMetrics& containerMetrics() {
  static ContainerMetrics m;
  return m;
}

}  // namespace

std::string unitName(const std::string& machine) {
  return "spawn-" + machine + ".service";
}

Result<std::vector<RunningMachine>> Local::Running(const Context&) {
  auto list = bus->ListMachines();
  if (!list) return fail(list.error());
  std::vector<RunningMachine> out;
  for (const auto& m : *list) {
    if (!ours(m.name)) continue;
    RunningMachine r{m.name, Time{}};
    if (auto ts = bus->MachineTimestamp(m.objectPath)) {
      r.Since = Time(std::chrono::microseconds(static_cast<int64_t>(*ts)));
    }
    out.push_back(std::move(r));
  }
  return out;
}

bool Local::IsRunning(const std::string& machine) {
  return bus->GetMachine(machine).has_value();
}

Status Local::Poweroff(const Context&, const std::string& machine) {
  auto st = bus->KillMachine(machine, "leader", kSigPoweroff);
  if (st) containerMetrics().stops.inc();
  return st;
}

Status Local::SetLimits(const Context&, const std::string& machine, Size size) {
  if (auto r = checkMachine(machine); !r) return r;
  return bus->SetUnitLimits(unitName(machine), true, static_cast<uint64_t>(size.MemoryMB) * 1048576,
                            static_cast<uint64_t>(size.CPUs * 1000000));
}

Status Local::WaitStopped(const Context& ctx, const std::string& machine) {
  auto wait = ctx.withTimeout(120s);
  while (IsRunning(machine)) {
    if (!wait.sleep(500ms)) return fail(errorf("{} didn't stop in time", machine));
  }
  return {};
}

Result<std::string> Local::writeEnvFile(const StartSpec& spec) {
  if (auto r = checkMachine(spec.Machine); !r) return fail(r.error());
  auto dir = joinPath(cfg.StateDir, "env");
  if (auto r = makeDirs(dir, 0700); !r) return fail(r.error());

  std::string text = envLine("GOOSE_SERVER__SECRET_KEY", spec.Secret);
  for (const auto& [key, value] : spec.Env) text += envLine(key, value);

  auto path = joinPath(dir, spec.Machine + ".env");
  // The secret stays root's alone, also in a file left from before.
  if (auto st = writeFile(path, text, 0600); !st) return fail(st.error());
  return path;
}

void Local::agentAnswered(const std::string& machine) {
  std::lock_guard l(startedMu);
  auto it = started.find(machine);
  if (it == started.end()) return;
  containerMetrics().readyTime.observe(Clock::now() - it->second);
  started.erase(it);
}

Status Local::Start(const Context& ctx, const StartSpec& spec) {
  auto& metrics = containerMetrics();
  const auto began = Clock::now();
  std::string_view failedAt = "invalid";
  auto st = startContainer(ctx, spec, failedAt);
  if (st) {
    metrics.starts.inc();
    metrics.startTime.observe(Clock::now() - began);
    std::lock_guard l(startedMu);
    started[spec.Machine] = began;
  } else {
    metrics.failed.with({failedAt}).inc();
  }
  return st;
}

Status Local::startContainer(const Context& ctx, const StartSpec& spec,
                             std::string_view& failedAt) {
  const std::string& m = spec.Machine;
  if (auto r = checkMachine(m); !r) return r;
  failedAt = "home";
  auto home = this->home(spec.Drive, m);
  if (!home) return fail(home.error());

  struct stat st {};
  if (::stat(home->c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(sysError("stat", *home, errno));
    if (auto r = createSubvolume(*home); !r) return r;
  } else if (spec.Fresh) {
    // Left by a move or an earlier placement: booting it would hand the owner old data.
    return fail(staleHome(name, spec.Drive, m));
  }
  if (auto r = setQuota(*home, spec.StorageMaxMB); !r) return r;

  failedAt = "files";
  auto root = joinPath(cfg.MachinesDir, m);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  if (ec) {
    return fail(wrap(sysError("unlinkat", root, ec.value()), "clearing old container files"));
  }
  if (auto r = makeDirs(joinPath(root, "etc"), 0755); !r) return r;
  // Stock systemd-nspawn (NixOS patches the check out) refuses a root without a /usr folder.
  if (auto r = makeDirs(joinPath(root, "usr"), 0755); !r) return r;
  // The binds' mount points, made here so that they are root's inside the user namespace too;
  // those systemd-nspawn makes itself show up owned by nobody.
  for (const char* dir : {"nix/store", "root", "var/lib/quaybox"}) {
    if (auto r = makeDirs(joinPath(root, dir), 0755); !r) return r;
  }
  // An empty os-release is all a NixOS container build expects; a failure shows at boot.
  auto osRelease = joinPath(root, "etc/os-release");
  (void)writeFile(osRelease, "", 0644);
  auto envFile = writeEnvFile(spec);
  if (!envFile) return fail(envFile.error());

  std::vector<std::string> argv{
      "systemd-run",
      "--unit=" + unitName(m),
      "--collect",
      "--quiet",
      "--description=" + spec.Description,
      "--property=Type=notify",
      "--property=KillMode=mixed",
      "--property=Delegate=yes",
      fmt::format("--property=MemoryMax={}M", spec.Size.MemoryMB),
      fmt::format("--property=CPUQuota={}%", std::lround(spec.Size.CPUs * 100)),
      "systemd-nspawn",
      "--machine=" + m,
      "--directory=" + root,
      "--keep-unit",
      "--network-veth",
      // A user namespace of its own, with a UID range no other running container has: its root
      // has no power over the host, the drive's other homes or its own quota. The root folder
      // is ID-mapped where its file system can be, else chowned (it is rebuilt at each start).
      "--private-users=pick",
      "--private-users-ownership=auto",
      "--bind-ro=/nix/store:/nix/store:idmap",
      "--bind-ro=" + *envFile + ":" + kEnvTarget + ":idmap",
      "--bind=" + *home + ":/root:idmap",
  };
  for (const auto& b : cfg.ROBinds) {
    argv.push_back("--bind-ro=" + idmapped(replaceAll(b, "{machine}", m)));
  }
  for (const auto& b : cfg.RWBinds) {
    auto bind = replaceAll(b, "{machine}", m);
    if (auto r = makeDirs(bind.substr(0, bind.find(':')), 0755); !r) return r;
    argv.push_back("--bind=" + idmapped(bind));
  }
  argv.push_back(joinPath(system, "init"));

  failedAt = "systemd_run";
  Command cmd;
  cmd.argv = std::move(argv);
  cmd.combinedOutput = true;
  auto run = runCommand(ctx, cmd);
  if (!run.status) {
    return fail(errorf("systemd-run: {}: {}", run.status.error(), trimSpace(run.output)));
  }

  failedAt = "registration";
  for (int i = 0; i < 50; ++i) {
    if (IsRunning(m)) return {};
    std::this_thread::sleep_for(200ms);
  }
  return fail(errorf("{} started but never registered with machined", m));
}

}  // namespace qb
