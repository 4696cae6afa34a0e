// The Manager: owners' containers over all nodes (this host and the slaves that joined).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/master.h"
#include "cluster/remote.h"
#include "host/node.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/metrics.h"
#include "platform/msgconn.h"
#include "platform/tasks.h"
#include "scheduling/balance.h"
#include "scheduling/errors.h"
#include "startup/config.h"
#include "startup/sizes.h"
#include "state/store.h"

namespace qb {

// One exclusive lock per text key; entries are made on first use and never removed.
class keyedMutex {
 public:
  [[nodiscard]] std::unique_lock<std::mutex> Lock(const std::string& key);

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<std::mutex>> locks_;
};

enum class State { Running, Stopped, NotCreated, OnOfflineNode };
// "running", "stopped", "not created", "on an offline node".
std::string_view String(State s);

// The outcome of a storage change, for the reply in chat; amounts in MB.
struct StorageChange {
  int64_t OldMin = 0;
  int64_t OldMax = 0;
  int64_t NewMin = 0;
  int64_t NewMax = 0;
  // What the home uses now; 0 when the owner has no node or the home is not found.
  int64_t UsedMB = 0;
  // The owner's drive with the change applied, after a successful change on a placed owner.
  std::optional<DriveReport> Drive;
};

// A node's view together with the report it was built from.
struct NodeReport {
  NodeView View;
  NodeInfo Info;
};

struct SizeTotals {
  Size Used;
  Size Usable;
};

// Ensure's outcome: the record whenever one was read or made, so that the caller can name the
// owner's node even on failure.
struct EnsureResult {
  std::optional<qb::Owner> Owner;
  Status Err;
};

// Resize's outcome: the size before and after (both the old one unless it was changed).
struct ResizeResult {
  Size Old;
  Size Next;
  Status Err;
};

struct StorageResult {
  std::optional<StorageChange> Change;
  Status Err;
};

// A move's phase: "copy", "final", "cleanup" or "start".
using MovePhase = std::string;

struct MoveProgress {
  std::string To;
  MovePhase Phase;
  // Whole MB copied so far over all streams of the move; never decreases.
  int64_t CopiedMB = 0;
  // The home's use in MB from the source's last report; 0 when unknown. Fixed for one move.
  int64_t TotalMB = 0;
};

struct MoveOptions {
  // Empty: the best node.
  std::string Target;
  // Start on the target even when it was not running before.
  bool StartAfter = false;
  // Runs once, for a running container, after the first copy and just before the stop.
  std::function<void(const Context&)> WaitIdle;
  // Called on the moving task, synchronously.
  std::function<void(const MoveProgress&)> Progress;
};

struct MoveResult {
  std::string From;
  std::string To;
  bool WasRunning = false;
  bool Started = false;
  int64_t CopiedMB = 0;
  // The failure to delete the old home; the move stands all the same.
  std::optional<Error> LeftOld;
};

// Migrate's outcome: no Result for failures up to the target's refusal of the import.
struct MigrateResult {
  std::optional<MoveResult> Result;
  Status Err;
};

class UnknownNodeError : public ErrorDetail {
 public:
  explicit UnknownNodeError(std::string node) : Node(std::move(node)) {}
  std::string Node;
};
// "there's no node called %s", carrying its kind.
Error unknownNode(std::string node);

// Lock order: an owner's migrating mark, the owner's lock, startMu, mu (reading), a remote's
// own lock; the store's lock innermost. Nothing else is held across a blocking call.
class Manager : public ClusterHost {
 public:
  Manager(std::shared_ptr<const SchedulingConfig> cfg, Store& store, std::shared_ptr<Node> local);
  ~Manager() override;

  // The local node, or an online remote; otherwise NodeOfflineError (also for unknown names).
  Result<std::shared_ptr<Node>> node(const std::string& name);
  // The local node first, then the online remotes.
  std::vector<std::shared_ptr<Node>> onlineNodes();
  // Sorted ascending.
  std::vector<std::string> OfflineNodes();
  // The cluster listener adds each slave that joins.
  void addRemote(std::shared_ptr<RemoteNode> remote);

  // The cluster listener on cluster.listen until ctx ends; slaves join the table of remotes.
  Status ServeCluster(const Context& ctx);
  // Binds a slave's new link to the Remote of its name.
  Result<std::shared_ptr<Remote>> attach(const std::string& name, std::shared_ptr<link> l);
  // Called with a node's name whenever it comes (back) online; set before ServeCluster.
  void setOnNodeBack(std::function<void(const std::string&)> hook);

  std::string localName() const override;
  std::shared_ptr<Remote> remoteFor(const std::string& name) override;
  void nodeBack(const std::string& name) override;
  // Logs the stale homes the report shows, each once while it stays.
  void nodeReport(const NodeInfo& info) override;

  // Views of all online nodes sorted by name; fails only when the local node cannot report.
  Result<std::vector<NodeView>> Views(const Context& ctx);
  Result<NodeReport> view(const Context& ctx, Node& n);
  // Zero when the views cannot be had.
  SizeTotals Totals(const Context& ctx);

  // The stored record, or a new one with the defaults, saved at once.
  Result<qb::Owner> ownerRecord(const std::string& id, const OwnerKind& kind);
  Result<qb::Owner> Owner(const std::string& id, const OwnerKind& kind);
  // On success the container runs (registered with machined); its agent may still be starting.
  EnsureResult Ensure(const Context& ctx, const std::string& id, const OwnerKind& kind);
  StartSpec spec(const qb::Owner& o) const;
  // Forgets the placement and the sessions; the next Ensure places the owner afresh.
  Status Recreate(const std::string& id);
  Result<std::unique_ptr<msgConn>> DialAgent(const Context& ctx, const qb::Owner& o);
  qb::State State(const qb::Owner* o);
  Status Poweroff(const Context& ctx, const qb::Owner& o);
  // Running containers whose owner record is placed on the node they run on.
  std::vector<qb::Owner> RunningOwners(const Context& ctx);

  // change maps the current size to the wanted one.
  ResizeResult Resize(const Context& ctx, const std::string& id, const OwnerKind& kind,
                      const std::function<Result<Size>(Size)>& change);
  // change maps the current minimum and maximum to the wanted ones.
  StorageResult SetStorage(
      const Context& ctx, const std::string& id, const OwnerKind& kind,
      const std::function<Result<std::pair<int64_t, int64_t>>(int64_t, int64_t)>& change);
  // The MB the owner's home uses; none when it cannot be found.
  std::optional<int64_t> StorageUsed(const Context& ctx, const qb::Owner* o);

  // Held by a move for its whole length; dropping it clears the mark.
  class MigratingMark {
   public:
    MigratingMark(Manager& m, std::string id) : m_(&m), id_(std::move(id)) {}
    MigratingMark(MigratingMark&& o) noexcept : m_(std::exchange(o.m_, nullptr)), id_(o.id_) {}
    MigratingMark(const MigratingMark&) = delete;
    MigratingMark& operator=(const MigratingMark&) = delete;
    MigratingMark& operator=(MigratingMark&&) = delete;
    ~MigratingMark();

   private:
    Manager* m_;
    std::string id_;
  };
  // None when the owner is already being moved.
  std::optional<MigratingMark> markMigrating(const std::string& id);
  bool isMigrating(const std::string& id);

  // Moves the owner's container with its home to another node; see MoveOptions.
  MigrateResult Migrate(const Context& ctx, const std::string& id, MoveOptions opts);
  // The local node's name and every slave's, online or not.
  bool KnownNode(const std::string& name);
  struct Target {
    std::string Node;
    std::string Drive;
  };
  Result<Target> pickTarget(const Context& ctx, const qb::Owner& owner, const std::string& want,
                            bool needStart, int64_t storageMB);

 private:
  std::shared_ptr<const SchedulingConfig> cfg_;
  Store& store_;
  std::shared_ptr<Node> local_;
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<RemoteNode>> remotes_;
  std::mutex startMu_;
  keyedMutex ownerMu_;
  std::mutex migratingMu_;
  std::set<std::string> migrating_;
  // The view's stale homes without those of owners being moved (a move holds two homes for a
  // while); logs each one not logged before for that node.
  void noteStale(NodeView& v, const std::vector<qb::Owner>& owners);
  // choosePlacement over drives that hold no home of the owner; when only such a drive would
  // do, the staleHome refusal for it.
  Result<Placement> placeAvoidingStale(std::vector<NodeView> views, const qb::Owner& o);

  std::function<void(const std::string&)> onNodeBack_;
  std::mutex staleMu_;
  // Per node, the stale homes logged ("drive/machine") and still seen.
  std::map<std::string, std::set<std::string>> staleLogged_;
  // Node-back notifications, each on a task of its own.
  TaskGroup tasks_;

  MigrateResult migrate(const Context& ctx, const std::string& id, MoveOptions opts);

  // The cluster and node gauges a scrape reads; the views are read at most every few seconds.
  void collect(metrics::Samples& out);
  std::mutex collectMu_;
  Clock::time_point viewsAt_{};
  std::vector<NodeReport> views_;
  // Last: dropped first, so that no scrape runs into a manager being taken apart.
  std::shared_ptr<void> collector_;
};

}  // namespace qb
