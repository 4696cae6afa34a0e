// Moving an owner's container with its home to another node: a full btrfs stream while it runs,
// an incremental one after the stop, then the switch of the placement.
#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/log.h"
#include "platform/metrics.h"
#include "scheduling/manager.h"

namespace qb {

namespace {

constexpr int64_t kMB = 1 << 20;
// How long a rollback asks whether a container whose stop was not seen has stopped since.
constexpr auto kStoppedCheck = std::chrono::seconds(5);

struct MoveMetrics {
  metrics::Family<metrics::Counter>& moves = metrics::registry().counter(
      "quaybox_moves_total",
      "Moves by outcome: ok, refused (nothing was copied) or failed (rolled back, or moved but "
      "not started).",
      {"outcome"});
  metrics::Counter& copied =
      metrics::registry()
          .counter("quaybox_move_copied_bytes_total", "Bytes of home streams copied by moves.")
          .get();
  metrics::Family<metrics::Histogram>& phase = metrics::registry().histogram(
      "quaybox_move_phase_seconds", "Time of each phase of a move (copy, final, cleanup, start).",
      metrics::timeBuckets(), {"phase"});
  metrics::Histogram& downtime =
      metrics::registry()
          .histogram("quaybox_move_downtime_seconds",
                     "Time a running container was down during its move: from its stop to its "
                     "start on the target.",
                     metrics::timeBuckets())
          .get();
};

MoveMetrics& moveMetrics() {
  static MoveMetrics m;
  return m;
}

// One move in flight: what it holds on both nodes, so that a failure can undo it.
class Move {
 public:
  Move(Manager& m, const qb::Owner& owner, std::shared_ptr<Node> src, std::shared_ptr<Node> dst,
       std::string imp, std::string drive, MoveResult& result, const MoveOptions& opts,
       int64_t totalMB)
      : m_(m),
        owner_(owner),
        src_(std::move(src)),
        dst_(std::move(dst)),
        imp_(std::move(imp)),
        drive_(std::move(drive)),
        result_(result),
        opts_(opts),
        totalMB_(totalMB) {}

  // Both streams, the stop of a running container between them, and the import put in place.
  Status transfer(const Context& ctx);
  // Undoes what the move did so far, with a context that is never cancelled; returns the cause,
  // or the cause with the failed restart.
  Error rollback(Error cause);
  // Newest first: a snapshot cannot be deleted while a send that uses it as its parent runs.
  void closeExports(const Context& ctx) {
    for (auto it = exports_.rbegin(); it != exports_.rend(); ++it)
      (void)src_->CloseExport(ctx, *it);
  }

 private:
  void progress(const MovePhase& phase) {
    if (opts_.Progress) opts_.Progress({result_.To, phase, copied_ / kMB, totalMB_});
  }
  Status send(const Context& ctx, const std::string& parent, const MovePhase& phase);

  Manager& m_;
  const qb::Owner& owner_;
  std::shared_ptr<Node> src_;
  std::shared_ptr<Node> dst_;
  const std::string imp_;
  const std::string drive_;
  MoveResult& result_;
  const MoveOptions& opts_;
  const int64_t totalMB_;
  std::vector<std::string> exports_;
  int64_t copied_ = 0;
  // Told to power off; stopSeen_ once it was seen stopped.
  bool stopped_ = false;
  bool stopSeen_ = false;
  bool finished_ = false;
};

Status Move::send(const Context& ctx, const std::string& parent, const MovePhase& phase) {
  auto exp = src_->ExportHome(ctx, owner_.Drive, owner_.Machine, parent);
  if (!exp) return fail(exp.error());
  exports_.push_back(*exp);
  const int64_t before = copied_;
  auto n = copyExport(ctx, *src_, *exp, *dst_, imp_, [&](int64_t streamed) {
    copied_ = before + streamed;
    progress(phase);
  });
  if (!n) return fail(n.error());
  copied_ = before + *n;
  moveMetrics().copied.inc(static_cast<std::uint64_t>(std::max<int64_t>(*n, 0)));
  return {};
}

Status Move::transfer(const Context& ctx) {
  if (!result_.WasRunning) {
    // A remote node shows a container it was just told to stop as not running while it may
    // still shut down and write to its home: the copy starts once it has stopped.
    if (auto st = src_->WaitStopped(ctx, owner_.Machine); !st) return fail(rollback(st.error()));
  }
  progress("copy");
  if (auto st = send(ctx, "", "copy"); !st) return fail(rollback(st.error()));
  if (result_.WasRunning) {
    progress("final");
    if (opts_.WaitIdle) opts_.WaitIdle(ctx);
    if (auto st = src_->Poweroff(ctx, owner_.Machine); !st) return fail(rollback(st.error()));
    stopped_ = true;
    if (auto st = src_->WaitStopped(ctx, owner_.Machine); !st) return fail(rollback(st.error()));
    stopSeen_ = true;
    if (auto st = send(ctx, exports_.front(), "final"); !st) return fail(rollback(st.error()));
  }
  if (auto st = dst_->FinishImport(ctx, imp_, owner_.StorageMaxMB); !st) {
    return fail(rollback(st.error()));
  }
  finished_ = true;
  result_.CopiedMB = copied_ / kMB;
  return {};
}

Error Move::rollback(Error cause) {
  // Runs to its end even when the move's own context was cancelled.
  const Context bg = Context::background();
  (void)dst_->AbortImport(bg, imp_);
  if (finished_) {
    // The placement could not be saved: the home just put in place on the target is a copy no
    // owner points to, and would refuse the next move there.
    (void)dst_->DeleteHome(bg, drive_, owner_.Machine);
  }
  closeExports(bg);
  if (!stopped_) return cause;
  if (!stopSeen_) {
    // Starting a container that still runs would clear its root folder under it, and then fail.
    if (auto st = src_->WaitStopped(bg.withTimeout(kStoppedCheck), owner_.Machine); !st) {
      std::string msg =
          fmt::format("{} (it still runs on {}, so it was not restarted)", cause, result_.From);
      return Error::withCause(std::move(msg), std::move(cause));
    }
  }
  auto st = src_->Start(bg, m_.spec(owner_));
  if (st) return cause;
  std::string msg =
      fmt::format("{} (and restarting it on {} failed: {})", cause, result_.From, st.error());
  return Error::withCause(std::move(msg), std::move(cause));
}

}  // namespace

namespace {

// Times the phases a move reports, and its downtime from the final copy (the container stops
// then) to the end.
struct PhaseClock {
  std::mutex mu;
  std::string phase;
  Clock::time_point since;
  std::optional<Clock::time_point> stopped;

  void stopping() {
    std::lock_guard l(mu);
    stopped = Clock::now();
  }
  void enter(const std::string& next) {
    std::lock_guard l(mu);
    if (next == phase) return;
    auto now = Clock::now();
    if (!phase.empty()) moveMetrics().phase.with({phaseLabel(phase)}).observe(now - since);
    if (next == "final") stopped = now;  // made later by the wait for idle, if any
    phase = next;
    since = now;
  }
  static std::string_view phaseLabel(std::string_view p) {
    for (std::string_view known : {"copy", "final", "cleanup", "start"}) {
      if (p == known) return known;
    }
    return "other";
  }
};

}  // namespace

MigrateResult Manager::Migrate(const Context& ctx, const std::string& id, MoveOptions opts) {
  auto clock = std::make_shared<PhaseClock>();
  auto report = std::move(opts.Progress);
  opts.Progress = [clock, report](const MoveProgress& p) {
    clock->enter(p.Phase);
    if (report) report(p);
  };
  // The container stops once its turns have ended: the downtime starts there.
  auto idle = std::move(opts.WaitIdle);
  opts.WaitIdle = [clock, idle](const Context& c) {
    if (idle) idle(c);
    clock->stopping();
  };
  auto r = migrate(ctx, id, std::move(opts));
  clock->enter("");
  auto& m = moveMetrics();
  if (!r.Result) {
    m.moves.with({"refused"}).inc();
  } else if (!r.Err) {
    m.moves.with({"failed"}).inc();
  } else {
    m.moves.with({"ok"}).inc();
    std::lock_guard l(clock->mu);
    if (clock->stopped && r.Result->Started) m.downtime.observe(Clock::now() - *clock->stopped);
  }
  return r;
}

MigrateResult Manager::migrate(const Context& ctx, const std::string& id, MoveOptions opts) {
  auto mark = markMigrating(id);
  if (!mark) return {std::nullopt, fail(ErrMigrating)};
  auto ownerLock = ownerMu_.Lock(id);

  auto rec = store_.Owner(id);
  if (!rec || rec->Node.empty()) return {std::nullopt, fail(ErrNoContainer)};
  const qb::Owner o = std::move(*rec);
  // Refused before any node is asked anything.
  if (opts.Target == o.Node) return {std::nullopt, fail(ErrSameNode)};
  auto src = node(o.Node);
  if (!src) return {std::nullopt, fail(src.error())};

  MoveResult res;
  res.From = o.Node;
  res.WasRunning = (*src)->IsRunning(o.Machine);
  const bool needStart = res.WasRunning || opts.StartAfter;
  const int64_t usedMB = StorageUsed(ctx, &o).value_or(0);
  auto target = pickTarget(ctx, o, opts.Target, needStart, std::max(usedMB, o.StorageMinMB));
  if (!target) return {std::nullopt, fail(target.error())};
  res.To = target->Node;
  auto dst = node(target->Node);
  if (!dst) return {std::nullopt, fail(dst.error())};
  auto imp = (*dst)->ImportHome(ctx, target->Drive, o.Machine);
  if (!imp) return {std::nullopt, fail(imp.error())};

  Move move(*this, o, *src, *dst, *imp, target->Drive, res, opts, usedMB);
  if (auto st = move.transfer(ctx); !st) return {res, st};
  if (auto st = store_.SetPlacement(id, target->Node, target->Drive); !st) {
    // The store keeps a change whose save failed, for its next save to write: the owner must be
    // put back where its home still is.
    (void)store_.SetPlacement(id, o.Node, o.Drive);
    return {res, fail(move.rollback(st.error()))};
  }

  // The placement is saved: from here on the move stands.
  if (opts.Progress) opts.Progress({res.To, "cleanup", res.CopiedMB, usedMB});
  move.closeExports(ctx);
  if (auto st = (*src)->DeleteHome(ctx, o.Drive, o.Machine); !st) {
    logf("move: old home of {} left on {}: {}", o.Machine, o.Node, st.error());
    res.LeftOld = st.error();
  }
  if (!needStart) return {res, {}};
  if (opts.Progress) opts.Progress({res.To, "start", res.CopiedMB, usedMB});
  qb::Owner moved = o;
  moved.Node = target->Node;
  moved.Drive = target->Drive;
  if (auto st = (*dst)->Start(ctx, spec(moved)); !st) {
    return {res, fail(wrap(st.error(), "moved to {}, but starting it there failed", res.To))};
  }
  res.Started = true;
  return {res, {}};
}

bool Manager::KnownNode(const std::string& name) {
  if (name == local_->Name()) return true;
  std::shared_lock l(mu_);
  return remotes_.contains(name);
}

Result<Manager::Target> Manager::pickTarget(const Context& ctx, const qb::Owner& owner,
                                            const std::string& want, bool needStart,
                                            int64_t storageMB) {
  if (!want.empty() && want == owner.Node) return fail(ErrSameNode);
  std::lock_guard start(startMu_);
  auto views = Views(ctx);
  if (!views) return fail(views.error());
  const Size size = needStart ? owner.Size : Size{0, 0};
  std::vector<NodeView> candidates;
  for (auto& v : *views) {
    if (v.Name == owner.Node || (!want.empty() && v.Name != want)) continue;
    candidates.push_back(std::move(v));
  }
  if (want.empty() || !candidates.empty()) {
    auto p = choosePlacement(std::move(candidates), size, storageMB);
    if (!p) return fail(want.empty() ? p.error() : nodeFull(want));
    return Target{p->Node, p->Drive};
  }
  if (KnownNode(want)) return fail(nodeOffline(want));
  return fail(unknownNode(want));
}

}  // namespace qb
