// This host as a node: its containers (systemd-nspawn under systemd-run, known to machined),
// their home folders on btrfs and the agents inside them.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/node.h"
#include "host/transfer.h"
#include "platform/dbus.h"
#include "startup/config.h"

namespace qb {

// The agent's port inside every container.
inline constexpr int ServicePort = 1984;

// Its fields do not change after NewLocal, so every operation may run on many threads at once.
class Local : public Node {
 public:
  ~Local() override;
  Status AbortImport(const Context& ctx, const std::string& id) override;
  Status CloseExport(const Context& ctx, const std::string& id) override;
  Status DeleteHome(const Context& ctx, const std::string& drive,
                    const std::string& machine) override;
  Result<std::unique_ptr<msgConn>> DialAgent(const Context& ctx, const std::string& machine,
                                             const std::string& secret) override;
  Status EndReceive(const Context& ctx, const std::string& id) override;
  Result<std::string> ExportHome(const Context& ctx, const std::string& drive,
                                 const std::string& machine, const std::string& parent) override;
  Status FinishImport(const Context& ctx, const std::string& id, int64_t quotaMB) override;
  Result<std::string> ImportHome(const Context& ctx, const std::string& drive,
                                 const std::string& machine) override;
  Result<NodeInfo> Info(const Context& ctx) override;
  bool IsRunning(const std::string& machine) override;
  std::string Name() const override { return name; }
  Status Poweroff(const Context& ctx, const std::string& machine) override;
  Result<ExportChunk> ReadExport(const Context& ctx, const std::string& id, int64_t max) override;
  Result<std::vector<RunningMachine>> Running(const Context& ctx) override;
  Status SetLimits(const Context& ctx, const std::string& machine, Size size) override;
  Status SetQuota(const Context& ctx, const std::string& drive, const std::string& machine,
                  int64_t mb) override;
  Status Start(const Context& ctx, const StartSpec& spec) override;
  Status WaitStopped(const Context& ctx, const std::string& machine) override;
  Status WriteImport(const Context& ctx, const std::string& id, std::string data) override;

  // The configured drive whose path equals path byte for byte; otherwise
  // "drive %s isn't configured on node %s".
  Result<DriveConfig> drive(const std::string& path) const;
  // drive/machine, after the drive lookup and the machine name check.
  Result<std::string> home(const std::string& drive, const std::string& machine) const;

  const Capacity& capacity() const { return cap; }

  // Removes the move snapshots and incoming folders on the drives that no transfer of this node
  // owns, logging each; transfers being started or driven meanwhile are left alone.
  void removeLeftovers();
  // Ends every transfer no call is driving now and none has used for idleFor, with what it made
  // on disk, logging each. With no wait: for a slave whose link was lost, whose master has given
  // their ids up.
  void dropIdleTransfers(Duration idleFor = Duration::zero());
  // How long a transfer may go unused before it counts as abandoned (a master that gave up a
  // move while one of its calls still ran here, and so never closed it): swept every few
  // seconds. Well above the longest pause of a live move (waiting for the agent to be idle,
  // then for the container to stop).
  void setTransferIdleLimit(Duration d) { transferIdleLimit = d; }

 private:
  // Start's work; failedAt names the step that failed.
  Status startContainer(const Context& ctx, const StartSpec& spec, std::string_view& failedAt);
  friend Result<std::unique_ptr<Local>> NewLocal(HostConfig cfg);
  Local() = default;

  // The agent environment file for the container, written afresh; returns its path.
  Result<std::string> writeEnvFile(const StartSpec& spec);
  // The container's first IPv4 address that is not link-local, joined with ServicePort.
  Result<std::string> address(const std::string& machine);
  // Polls the agent's /status until it answers 200 or boot_timeout passes; returns the address.
  Result<std::string> waitReady(const Context& ctx, const std::string& machine);
  // Records the ready time of a container started here, once.
  void agentAnswered(const std::string& machine);

  HostConfig cfg;
  std::string name;
  Capacity cap;
  std::unique_ptr<SystemBus> bus;
  // The configured NixOS build with symbolic links resolved.
  std::string system;
  // Home transfers in flight.
  transfers exports;
  transfers imports;
  // One sweep of leftovers at a time.
  std::mutex sweepMu;
  // When each container started whose agent has not answered yet, for the ready time.
  std::mutex startedMu;
  std::map<std::string, Clock::time_point> started;
  std::atomic<Duration> transferIdleLimit{std::chrono::minutes(30)};
  // Puts the subvolumes made inside homes into their home's quota group every few seconds,
  // until watching ends.
  const Context watching = Context::background().withCancel();
  std::thread watcher;
};

// Resolves the NixOS build, prepares the drives, measures capacity and connects to the system
// bus; any failure is fatal to the program.
Result<std::unique_ptr<Local>> NewLocal(HostConfig cfg);

// "spawn-" + machine + ".service".
std::string unitName(const std::string& machine);

// Opens the agent's WebSocket at address (host:port) with the container's secret.
Result<std::unique_ptr<msgConn>> dialAgentWS(const Context& ctx, const std::string& address,
                                             const std::string& secret);

}  // namespace qb
