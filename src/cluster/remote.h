// A slave as the master sees it: state questions answered from its last report, every other
// operation a call over its current link.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cluster/link.h"
#include "host/node.h"

namespace qb {

// Reports older than this make a node offline.
inline constexpr std::chrono::seconds offlineAfter{20};
// How long a successful start or poweroff counts before a report confirms it.
inline constexpr std::chrono::seconds pendingTimeout{30};
// The longest any call on a slave may take.
inline constexpr std::chrono::seconds callTimeout{180};
// Chunk calls of one transfer under way at once: each side works on one while the link carries
// the next.
inline constexpr size_t transferAhead = 3;

// A slave's node in the manager's table of remotes.
class RemoteNode : public Node {
 public:
  // True while the slave's link is up and its report is fresh; takes the remote's own lock.
  virtual bool Online() = 0;
};

// The wall clock, as Remote reads it; tests pass their own.
using WallClock = std::function<Time()>;
Time wallNow();

class Remote : public RemoteNode {
 public:
  explicit Remote(std::string name, WallClock now = wallNow);

  // A link is attached, its last report is at most offlineAfter old and it has not died.
  bool Online() override;
  // Since the last report; none before the first.
  std::optional<Duration> ReportAge();
  // The link when online, otherwise NodeOfflineError.
  Result<std::shared_ptr<link>> currentLink();
  // Stores a report under this node's name and clears the stamps it confirms.
  void setInfo(NodeInfo info);
  // Attaches a new link; the node is offline until its first report. Returns the old link.
  std::shared_ptr<link> setLink(std::shared_ptr<link> l);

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
  // From the adjusted running list, online or not.
  bool IsRunning(const std::string& machine) override;
  std::string Name() const override { return name_; }
  Status Poweroff(const Context& ctx, const std::string& machine) override;
  Result<ExportChunk> ReadExport(const Context& ctx, const std::string& id, int64_t max) override;
  Result<std::vector<RunningMachine>> Running(const Context& ctx) override;
  Status SetLimits(const Context& ctx, const std::string& machine, Size size) override;
  Status SetQuota(const Context& ctx, const std::string& drive, const std::string& machine,
                  int64_t mb) override;
  Status Start(const Context& ctx, const StartSpec& spec) override;
  Status WaitStopped(const Context& ctx, const std::string& machine) override;
  // Sends the chunk and returns before the slave has written it, with up to transferAhead
  // chunks unanswered; a failure comes back from a later WriteImport or from EndReceive.
  Status WriteImport(const Context& ctx, const std::string& id, std::string data) override;
  // The link carries chunks as base64.
  bool ChunksInBase64() const override { return true; }
  Result<ExportChunk> ReadExportBase64(const Context& ctx, const std::string& id,
                                       int64_t max) override;
  Status WriteImportBase64(const Context& ctx, const std::string& id, heldText text) override;

 private:
  // The chunk calls under way on one transfer, oldest first.
  struct ahead {
    std::mutex mu;
    std::deque<std::pair<pendingCall, Clock::time_point>> calls;
    bool ended = false;
  };
  std::shared_ptr<ahead> aheadOf(std::map<std::string, std::shared_ptr<ahead>>& table,
                                 const std::string& id);
  void forget(std::map<std::string, std::shared_ptr<ahead>>& table, const std::string& id);
  Result<ExportChunk> readChunk(const Context& ctx, const std::string& id, int64_t max, DataAs as);
  // p carries the chunk, as bytes or as base64.
  Status writeChunk(const Context& ctx, const std::string& id, callParams p);

  // One call on the current link within callTimeout; the raw result.
  Result<std::string> callNode(const Context& ctx, const std::string& method, std::string params);
  Status callParamsOnly(const Context& ctx, const std::string& method, const callParams& p);
  Result<callParams> callForParams(const Context& ctx, const std::string& method,
                                   const callParams& p);
  bool onlineLocked();
  // The reported list less fresh poweroffs, plus fresh starts.
  std::vector<RunningMachine> runningLocked();

  const std::string name_;
  const WallClock now_;
  std::mutex mu_;
  std::shared_ptr<link> link_;
  NodeInfo info_;
  Time infoAt_{};
  std::map<std::string, Time> starting_;
  std::map<std::string, Time> stopping_;
  // Keyed by transfer id: "read_export" calls sent ahead of the reader, "write_import" calls not
  // yet answered.
  std::map<std::string, std::shared_ptr<ahead>> reading_;
  std::map<std::string, std::shared_ptr<ahead>> writing_;
};

}  // namespace qb
