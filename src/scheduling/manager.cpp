/*
 * Turns requests about an owner into work on the node that holds its container, and keeps the
 * stored record in step. Ensure, Resize and SetStorage refuse an owner being moved, take that
 * owner's lock and startMu_, read the node's current report through view, check the room, call the
 * node and save to the store. The table of remotes under mu_ is filled as slaves join, and node
 * and onlineNodes hand out only those that are online. Reports also feed two side paths:
 * noteStale, which logs homes no placement points to, and collect, which turns cached views into
 * gauges.
 */
#include "scheduling/manager.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "host/local.h"
#include "platform/log.h"
#include "platform/random.h"
#include "platform/text.h"

namespace qb {

// The map's own lock is dropped before waiting for the key's mutex, so a long hold on one key does
// not block callers of another. The bare pointer stays valid because the mutex lives on the heap
// and its entry is not erased.
std::unique_lock<std::mutex> keyedMutex::Lock(const std::string& key) {
  std::mutex* m;
  {
    std::lock_guard l(mu_);
    auto& slot = locks_[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  return std::unique_lock(*m);
}

// The message is formatted before node is moved into the detail; the other way round it would name
// an empty string.
Error unknownNode(std::string node) {
  std::string msg = fmt::format("there's no node called {}", node);
  return Error(std::move(msg), std::make_shared<UnknownNodeError>(std::move(node)));
}

// The switch has no default, so a compiler can warn when a new state lacks a text. The empty
// result is reached only by a value outside the enumerators.
std::string_view String(State s) {
  switch (s) {
    case State::Running:
      return "running";
    case State::Stopped:
      return "stopped";
    case State::NotCreated:
      return "not created";
    case State::OnOfflineNode:
      return "on an offline node";
  }
  return "";
}

namespace {

using namespace std::chrono_literals;

// How long one reading of the nodes' views serves scrapes, and how long reading may take.
constexpr Duration kViewsFresh = 10s;
// One limit for the whole reading, not per node: if the first node takes 4 s, the others share the
// 1 s that is left.
constexpr Duration kViewsLimit = 5s;
constexpr double kBytesPerMB = 1048576;

// Guarded by a once_flag because each Manager's constructor calls it while the registry is shared.
// Names and label order must match what collect adds.
void declareNodeMetrics() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& r = metrics::registry();
    r.collected("quaybox_cluster_link_up",
                "1 while a slave's link is up and its last report is fresh, else 0.", {"node"});
    r.collected("quaybox_cluster_report_age_seconds", "Time since a slave's last report.",
                {"node"});
    r.collected("quaybox_node_memory_usable_bytes",
                "Memory a node offers containers (its total minus the host reserve).", {"node"});
    r.collected("quaybox_node_memory_committed_bytes",
                "Memory of the containers running on a node, at their sizes.", {"node"});
    r.collected("quaybox_node_cpus_usable", "CPUs a node offers containers.", {"node"});
    r.collected("quaybox_node_cpus_committed",
                "CPUs of the containers running on a node, at their sizes.", {"node"});
    r.collected("quaybox_node_containers_running", "Containers running on a node.", {"node"});
    r.collected("quaybox_drive_free_bytes", "Free space on a node's drive.", {"node", "drive"});
    r.collected("quaybox_drive_used_bytes", "Space the homes on a node's drive use.",
                {"node", "drive"});
    r.collected("quaybox_drive_usable_bytes",
                "What homes may occupy on a drive: their use plus free space minus the reserve.",
                {"node", "drive"});
    r.collected("quaybox_drive_committed_bytes",
                "Homes on a drive at their use, booked owners at the larger of minimum and use.",
                {"node", "drive"});
    r.collected("quaybox_drive_booked_bytes",
                "Homes on a drive at their use, booked owners at their maximum.",
                {"node", "drive"});
  });
}

}  // namespace

// Gauges are declared before the collector is added, so samples do not arrive for unknown names.
// The callback captures this, so the object must stay at its address until the collector is
// dropped.
Manager::Manager(std::shared_ptr<const SchedulingConfig> cfg, Store& store,
                 std::shared_ptr<Node> local)
    : cfg_(std::move(cfg)), store_(store), local_(std::move(local)) {
  declareNodeMetrics();
  collector_ = metrics::registry().addCollector([this](metrics::Samples& s) { collect(s); });
}

void Manager::collect(metrics::Samples& out) {
  std::vector<std::pair<std::string, std::shared_ptr<RemoteNode>>> remotes;
  {
    // Only the table is copied under mu_; the shared pointers keep the remotes alive while they
    // are queried without the lock.
    std::shared_lock l(mu_);
    remotes.assign(remotes_.begin(), remotes_.end());
  }
  for (const auto& [name, r] : remotes) {
    out.add("quaybox_cluster_link_up", {name}, r->Online() ? 1 : 0);
    if (auto* remote = dynamic_cast<Remote*>(r.get())) {
      if (auto age = remote->ReportAge()) {
        out.add("quaybox_cluster_report_age_seconds", {name},
                std::chrono::duration<double>(*age).count());
      }
    }
  }
  // Held while the views are read, so scrapes that come together wait for one reading and share it
  // instead of each asking the nodes.
  std::lock_guard l(collectMu_);
  if (Clock::now() - viewsAt_ > kViewsFresh) {
    auto ctx = Context::background().withTimeout(kViewsLimit);
    views_.clear();
    for (const auto& n : onlineNodes()) {
      // A node that cannot report is left out, so its gauges are absent, not zero, until a later
      // reading succeeds.
      if (auto v = view(ctx, *n)) views_.push_back(std::move(*v));
    }
    // Stamped after the reading, so its duration does not count: one finished at second 100 serves
    // scrapes through second 110.
    viewsAt_ = Clock::now();
  }
  for (const auto& [v, info] : views_) {
    out.add("quaybox_node_memory_usable_bytes", {v.Name}, v.Usable.MemoryMB * kBytesPerMB);
    out.add("quaybox_node_memory_committed_bytes", {v.Name}, v.Used.MemoryMB * kBytesPerMB);
    out.add("quaybox_node_cpus_usable", {v.Name}, v.Usable.CPUs);
    out.add("quaybox_node_cpus_committed", {v.Name}, v.Used.CPUs);
    out.add("quaybox_node_containers_running", {v.Name}, static_cast<double>(v.Running));
    // Free and used space come from the raw report, whose homes are summed here; the loop below
    // takes the figures that depend on owner records from the view.
    for (const auto& d : info.Drives) {
      int64_t used = 0;
      for (const auto& [home, mb] : d.HomesMB) used += mb;
      out.add("quaybox_drive_free_bytes", {v.Name, d.Path}, d.FreeMB * kBytesPerMB);
      out.add("quaybox_drive_used_bytes", {v.Name, d.Path}, used * kBytesPerMB);
    }
    for (const auto& d : v.Drives) {
      out.add("quaybox_drive_usable_bytes", {v.Name, d.Path}, d.UsableMB * kBytesPerMB);
      out.add("quaybox_drive_committed_bytes", {v.Name, d.Path}, d.CommittedMB * kBytesPerMB);
      out.add("quaybox_drive_booked_bytes", {v.Name, d.Path}, d.BookedMB * kBytesPerMB);
    }
  }
}

// Tasks spawned by nodeBack hold a bare pointer to the local node, so they must end before the
// members are destroyed.
Manager::~Manager() {
  collector_.reset();
  tasks_.wait();
}

// The local node is matched first and without the lock, so it never counts as offline.
Result<std::shared_ptr<Node>> Manager::node(const std::string& name) {
  if (name == local_->Name()) return local_;
  std::shared_lock l(mu_);
  auto it = remotes_.find(name);
  if (it != remotes_.end() && it->second->Online()) return std::shared_ptr<Node>(it->second);
  return fail(nodeOffline(name));
}

// Returns owning pointers so that callers can make slow calls after mu_ is released. A remote may
// go offline in between, so those calls can still fail.
std::vector<std::shared_ptr<Node>> Manager::onlineNodes() {
  std::vector<std::shared_ptr<Node>> out{local_};
  std::shared_lock l(mu_);
  for (const auto& [name, r] : remotes_) {
    if (r->Online()) out.push_back(r);
  }
  return out;
}

std::vector<std::string> Manager::OfflineNodes() {
  std::vector<std::string> out;
  std::shared_lock l(mu_);
  for (const auto& [name, r] : remotes_) {
    if (!r->Online()) out.push_back(name);
  }
  return out;  // the map keeps its keys sorted
}

void Manager::addRemote(std::shared_ptr<RemoteNode> remote) {
  // An exclusive lock, since the table changes. If the name is already present, emplace keeps the
  // existing entry and the new remote is dropped.
  std::unique_lock l(mu_);
  std::string name = remote->Name();
  remotes_.emplace(std::move(name), std::move(remote));
}

// The member hides the free function of the same name, so the qb:: prefix is what reaches it; the
// same holds for attach.
Status Manager::ServeCluster(const Context& ctx) {
  return qb::ServeCluster(ctx, cfg_->Link, *this);
}

Result<std::shared_ptr<Remote>> Manager::attach(const std::string& name, std::shared_ptr<link> l) {
  return qb::attach(*this, name, std::move(l));
}

// Takes no lock, and nodeBack reads the hook without one, which is why it has to be set before the
// listener runs.
void Manager::setOnNodeBack(std::function<void(const std::string&)> hook) {
  onNodeBack_ = std::move(hook);
}

std::string Manager::localName() const {
  return local_->Name();
}

// Keeps one Remote per name, so pointers handed out earlier still refer to the same object when
// the slave links up again. An empty slot, or one holding another kind of RemoteNode, fails the
// cast and gets a new Remote.
std::shared_ptr<Remote> Manager::remoteFor(const std::string& name) {
  std::unique_lock l(mu_);
  auto& slot = remotes_[name];
  auto remote = std::dynamic_pointer_cast<Remote>(slot);
  if (!remote) {
    remote = std::make_shared<Remote>(name);
    slot = remote;
  }
  return remote;
}

void Manager::nodeBack(const std::string& name) {
  // A move that lost touch with that node may have left its snapshots or incoming folders here.
  if (auto* l = dynamic_cast<Local*>(local_.get())) {
    (void)tasks_.spawn([l] { l->removeLeftovers(); });
  }
  // The hook gets a task of its own with copies of itself and the name, so it neither delays the
  // caller nor waits for the removal of leftovers.
  if (!onNodeBack_) return;
  (void)tasks_.spawn([hook = onNodeBack_, name] { hook(name); });
}

// Fills in only the name and the stale homes, all that noteStale reads, so no full view is built.
void Manager::nodeReport(const NodeInfo& info) {
  auto owners = store_.Owners();
  NodeView v;
  v.Name = info.Name;
  v.Stale = staleHomes(info, owners);
  noteStale(v, owners);
}

// A stale home is never deleted here: it may be the only copy of an owner's data (a move whose
// switch was not saved, a failed delete, "start afresh" away from an offline node). It is
// logged, listed in `nodes`, and kept out of fresh placements (see Ensure).
void Manager::noteStale(NodeView& v, const std::vector<qb::Owner>& owners) {
  // Homes of owners being moved are erased from the caller's view too, not just from the log. This
  // runs before staleMu_ is taken, so isMigrating's mutex is not nested inside it.
  std::erase_if(v.Stale, [&](const StaleHome& h) {
    return std::any_of(owners.begin(), owners.end(), [&](const qb::Owner& o) {
      return o.Machine == h.Machine && isMigrating(o.ID);
    });
  });
  std::set<std::string> now;
  std::lock_guard l(staleMu_);
  auto& logged = staleLogged_[v.Name];
  for (const auto& h : v.Stale) {
    std::string key = h.Drive + "/" + h.Machine;
    if (!logged.contains(key)) {
      logf(
          "nodes: node {} holds a home {} on {} ({} MB) that no owner's placement points to; "
          "it is kept and not started",
          quote(v.Name), quote(h.Machine), quote(h.Drive), h.MB);
    }
    now.insert(std::move(key));
  }
  // Replaced, not merged, so a home that vanished and returns is logged again. With a and b logged
  // and b and c now seen, only c is logged and the set becomes b and c.
  logged = std::move(now);
}

Result<std::vector<NodeView>> Manager::Views(const Context& ctx) {
  // One snapshot serves all nodes, so an owner moved meanwhile is not counted by two different
  // placements.
  std::vector<qb::Owner> owners = store_.Owners();
  std::vector<NodeView> views;
  for (const auto& n : onlineNodes()) {
    auto info = n->Info(ctx);
    if (!info) {
      // A remote that cannot report is just left out, which also keeps it from being chosen for a
      // placement.
      if (n == local_) return fail(info.error());
      continue;
    }
    views.push_back(buildView(*info, owners, cfg_->Container));
    noteStale(views.back(), owners);
  }
  std::sort(views.begin(), views.end(),
            [](const NodeView& a, const NodeView& b) { return a.Name < b.Name; });
  return views;
}

// Returns the raw report beside the view because SetStorage needs the use of a single home, which
// the view only holds summed.
Result<NodeReport> Manager::view(const Context& ctx, Node& n) {
  auto info = n.Info(ctx);
  if (!info) return fail(info.error());
  auto owners = store_.Owners();
  NodeView v = buildView(*info, owners, cfg_->Container);
  noteStale(v, owners);
  return NodeReport{std::move(v), std::move(*info)};
}

SizeTotals Manager::Totals(const Context& ctx) {
  SizeTotals t;
  auto views = Views(ctx);
  if (!views) return t;
  for (const auto& v : *views) {
    t.Used = Add(t.Used, v.Used);
    t.Usable = Add(t.Usable, v.Usable);
  }
  return t;
}

// Callers in this file hold the owner's lock. Without it, two first requests could each create a
// record with a different secret, and one caller would keep a secret the store no longer has. It
// cannot take the lock itself, as std::mutex is not recursive.
Result<qb::Owner> Manager::ownerRecord(const std::string& id, const OwnerKind& kind) {
  if (auto o = store_.Owner(id)) return *o;
  qb::Owner o;
  o.ID = id;
  o.Kind = kind;
  o.Machine = MachineName(id, kind);
  o.Secret = randomHex(32);
  o.Size = cfg_->Container;
  o.StorageMinMB = cfg_->Storage.MinMB;
  o.StorageMaxMB = cfg_->Storage.MaxMB;
  o.LastActive = std::chrono::system_clock::now();
  if (auto st = store_.PutOwner(o); !st) return fail(st.error());
  return o;
}

// Not to be called with this owner's lock held, as in Ensure; use ownerRecord there.
Result<qb::Owner> Manager::Owner(const std::string& id, const OwnerKind& kind) {
  auto l = ownerMu_.Lock(id);
  return ownerRecord(id, kind);
}

EnsureResult Manager::Ensure(const Context& ctx, const std::string& id, const OwnerKind& kind) {
  if (isMigrating(id)) return {std::nullopt, fail(ErrMigrating)};
  auto ownerLock = ownerMu_.Lock(id);
  auto rec = ownerRecord(id, kind);
  if (!rec) return {std::nullopt, fail(rec.error())};
  qb::Owner o = std::move(*rec);
  if (!o.Node.empty()) {
    auto n = node(o.Node);
    if (!n) return {o, fail(n.error())};
    // A running container returns here under the owner's lock alone, so it does not wait for other
    // owners' starts.
    if ((*n)->IsRunning(o.Machine)) return {o, {}};
  }

  // Held across the start, so that every placement sees the containers started before it.
  std::lock_guard start(startMu_);
  // A new placement starts an empty home. A home of this owner already on a drive is not its
  // current one, so such drives are left out; when only such a drive has room the start is
  // refused with a reply that says so, and the node refuses it too in case its report is old.
  const bool fresh = o.Node.empty();
  if (fresh) {
    auto views = Views(ctx);
    if (!views) return {o, fail(views.error())};
    auto place = placeAvoidingStale(std::move(*views), o);
    if (!place) return {o, fail(place.error())};
    o.Node = place->Node;
    o.Drive = place->Drive;
    // Saved before the start, so that a home the node creates is already the owner's current one
    // and not counted as stale. Other start failures leave the placement in place, and the next
    // Ensure retries there.
    if (auto st = store_.SetPlacement(id, o.Node, o.Drive); !st) return {o, st};
  }
  // A refused fresh start must not leave the placement pointing at the stale home, or the
  // next start would boot it as the owner's own.
  auto unplace = [&](Status st) -> EnsureResult {
    // Only a placement made by this call is undone; an owner placed earlier keeps its node and
    // drive whatever the start returns.
    if (fresh && !st && isStaleHome(st.error())) {
      if (auto cleared = store_.SetPlacement(id, "", ""); !cleared) return {o, cleared};
      o.Node.clear();
      o.Drive.clear();
    }
    return {o, std::move(st)};
  };
  auto n = node(o.Node);
  if (!n) return {o, fail(n.error())};
  // Read again even after a fresh placement, since an owner placed earlier never went through
  // choosePlacement and its node may have filled up since.
  auto v = view(ctx, **n);
  if (!v) return {o, fail(v.error())};
  if (!Fits(Add(v->View.Used, o.Size), v->View.Usable)) return {o, fail(nodeFull(o.Node))};
  StartSpec s = spec(o);
  s.Fresh = fresh;
  return unplace((*n)->Start(ctx, s));
}

// Tries twice: first without the drives holding a home of this owner, then with all of them, only
// to explain a refusal. If n1 has room only on /d1 and the owner's old home is there, the first
// try fails, the second finds /d1, and the reply names both. Stale homes of other owners exclude
// nothing.
Result<Placement> Manager::placeAvoidingStale(std::vector<NodeView> views, const qb::Owner& o) {
  auto clean = views;
  for (auto& v : clean) {
    std::erase_if(v.Drives, [&](const DriveReport& d) {
      return std::any_of(v.Stale.begin(), v.Stale.end(), [&](const StaleHome& h) {
        return h.Machine == o.Machine && h.Drive == d.Path;
      });
    });
  }
  auto place = choosePlacement(std::move(clean), o.Size, o.StorageMinMB);
  if (place) return place;
  auto anywhere = choosePlacement(std::move(views), o.Size, o.StorageMinMB);
  if (!anywhere) return fail(place.error());
  return fail(staleHome(anywhere->Node, anywhere->Drive, o.Machine));
}

// Fresh is left for Ensure to set. The guaranteed minimum is not passed on, as it counts only in
// placement and headroom; the maximum goes to the node.
StartSpec Manager::spec(const qb::Owner& o) const {
  StartSpec s;
  s.Machine = o.Machine;
  s.Description = "quaybox container for " + o.Kind + " " + o.ID;
  s.Secret = o.Secret;
  s.Size = o.Size;
  s.Drive = o.Drive;
  s.StorageMaxMB = o.StorageMaxMB;
  s.Env = cfg_->AgentEnv;
  return s;
}

// Calls no node, so it works while the owner's node is offline. The old home stays on its drive
// and from then on counts as stale, which makes Ensure avoid that drive.
Status Manager::Recreate(const std::string& id) {
  if (isMigrating(id)) return fail(ErrMigrating);
  auto l = ownerMu_.Lock(id);
  if (auto st = store_.SetPlacement(id, "", ""); !st) return st;
  return store_.DeleteSessions(id);
}

// Goes by the placement and secret in the record passed in, so an outdated copy may dial the
// owner's former node.
Result<std::unique_ptr<msgConn>> Manager::DialAgent(const Context& ctx, const qb::Owner& o) {
  auto n = node(o.Node);
  if (!n) return fail(n.error());
  return (*n)->DialAgent(ctx, o.Machine, o.Secret);
}

qb::State Manager::State(const qb::Owner* o) {
  // Tested before the lookup, because node would report an empty name as offline and a never
  // placed owner would look unreachable.
  if (o == nullptr || o->Node.empty()) return State::NotCreated;
  auto n = node(o->Node);
  if (!n) return State::OnOfflineNode;
  return (*n)->IsRunning(o->Machine) ? State::Running : State::Stopped;
}

// Leaves the placement alone, so the next Ensure starts the same home again.
Status Manager::Poweroff(const Context& ctx, const qb::Owner& o) {
  auto n = node(o.Node);
  if (!n) return fail(n.error());
  return (*n)->Poweroff(ctx, o.Machine);
}

// Matches on node and machine together: for an owner placed on n2, a container of that name
// running on n1 gives key n1/name and is skipped. Nodes that cannot list their containers are
// passed over, so the result may be partial.
std::vector<qb::Owner> Manager::RunningOwners(const Context& ctx) {
  std::map<std::string, qb::Owner> byPlace;
  for (auto& o : store_.Owners()) {
    // Built before the record is moved from, which may empty its strings.
    std::string key = o.Node + "/" + o.Machine;
    byPlace.emplace(std::move(key), std::move(o));
  }
  std::vector<qb::Owner> out;
  for (const auto& n : onlineNodes()) {
    auto running = n->Running(ctx);
    if (!running) continue;
    std::string name = n->Name();
    for (const auto& m : *running) {
      auto it = byPlace.find(name + "/" + m.Name);
      if (it != byPlace.end()) out.push_back(it->second);
    }
  }
  return out;
}

ResizeResult Manager::Resize(const Context& ctx, const std::string& id, const OwnerKind& kind,
                             const std::function<Result<Size>(Size)>& change) {
  if (isMigrating(id)) return {{}, {}, fail(ErrMigrating)};
  auto ownerLock = ownerMu_.Lock(id);
  // Held through the check and the new limits, so no start can take the room in between.
  std::lock_guard start(startMu_);
  auto rec = ownerRecord(id, kind);
  if (!rec) return {{}, {}, fail(rec.error())};
  Size old = rec->Size;
  auto wanted = change(old);
  if (!wanted) return {old, old, fail(wanted.error())};
  Size want = *wanted;
  // Rounds to hundredths: 1.237 becomes 123.7, then 124, then 1.24. The tiny allowance below keeps
  // a value equal to the minimum from failing on floating-point error.
  want.CPUs = std::round(want.CPUs * 100) / 100;
  if (want.MemoryMB < MinContainer.MemoryMB || want.CPUs + 0.000000001 < MinContainer.CPUs) {
    return {old, old, fail(ErrTooSmall)};
  }
  if (!Fits(want, cfg_->MaxContainer)) return {old, old, fail(ErrTooBig)};
  if (want == old) return {old, old, {}};

  // Without a running container only the record changes; the new size reaches the node through
  // spec at the next start, where Ensure checks the room.
  if (!rec->Node.empty()) {
    auto n = node(rec->Node);
    if (!n) return {old, old, fail(n.error())};
    if ((*n)->IsRunning(rec->Machine)) {
      auto v = view(ctx, **n);
      if (!v) return {old, old, fail(v.error())};
      // Used already includes the old size, so only the increase is tested, each dimension on its
      // own. From 2048 MB and 2 CPUs to 4096 MB and 1 CPU, growth is 2048 MB and 0 CPUs.
      Size growth{std::max<int64_t>(0, want.MemoryMB - old.MemoryMB),
                  std::max(0.0, want.CPUs - old.CPUs)};
      if (!Fits(Add(v->View.Used, growth), v->View.Usable)) {
        return {old, old, fail(nodeFull(rec->Node))};
      }
      // The live limits go first, so a refusal by the node leaves the stored size unchanged.
      if (auto st = (*n)->SetLimits(ctx, rec->Machine, want); !st) return {old, old, st};
    }
  }
  return {old, want, store_.SetSize(id, want)};
}

StorageResult Manager::SetStorage(
    const Context& ctx, const std::string& id, const OwnerKind& kind,
    const std::function<Result<std::pair<int64_t, int64_t>>(int64_t, int64_t)>& change) {
  if (isMigrating(id)) return {StorageChange{}, fail(ErrMigrating)};
  auto ownerLock = ownerMu_.Lock(id);
  std::lock_guard start(startMu_);
  auto rec = ownerRecord(id, kind);
  if (!rec) return {std::nullopt, fail(rec.error())};

  StorageChange c;
  c.OldMin = rec->StorageMinMB;
  c.OldMax = rec->StorageMaxMB;
  auto wanted = change(c.OldMin, c.OldMax);
  if (!wanted) return {c, fail(wanted.error())};
  std::tie(c.NewMin, c.NewMax) = *wanted;
  if (c.NewMin < MinStorageMB || c.NewMax < MinStorageMB) return {c, fail(ErrStorageTooSmall)};
  if (c.NewMax < c.NewMin) return {c, fail(ErrMinOverMax)};
  // Checking the maximum is enough, since the minimum is known by now not to exceed it.
  if (c.NewMax > cfg_->Storage.LimitMB) return {c, fail(ErrStorageTooBig)};

  if (rec->Node.empty()) {
    auto views = Views(ctx);
    if (!views) return {c, fail(views.error())};
    // A trial only: it asks whether the new minimum could be placed now, and neither reserves nor
    // saves the place found.
    if (auto p = choosePlacement(std::move(*views), rec->Size, c.NewMin); !p) {
      return {c, fail(p.error())};
    }
    return {c, store_.SetStorage(id, c.NewMin, c.NewMax)};
  }

  auto n = node(rec->Node);
  if (!n) return {c, fail(n.error())};
  auto v = view(ctx, **n);
  if (!v) return {c, fail(v.error())};
  for (const auto& d : v->Info.Drives) {
    if (d.Path != rec->Drive) continue;
    // If the report does not list the home, UsedMB stays 0 and the new minimum alone decides what
    // is committed.
    if (auto home = d.HomesMB.find(rec->Machine); home != d.HomesMB.end()) c.UsedMB = home->second;
    break;
  }
  if (c.NewMax < c.UsedMB) return {c, fail(ErrBelowUsage)};
  auto drive = std::find_if(v->View.Drives.begin(), v->View.Drives.end(),
                            [&](const DriveReport& d) { return d.Path == rec->Drive; });
  if (drive == v->View.Drives.end()) {
    return {c, fail(errorf("drive {} is no longer configured on {}", rec->Drive, rec->Node))};
  }
  // Only the change in commitment needs headroom. With 300 MB used, raising the minimum from 200
  // to 500 takes 200 more; from 200 to 250 takes none, as use already exceeds both; lowering it
  // from 500 to 100 gives 200 back. The maximum is not checked against headroom, so a drive can be
  // overbooked.
  int64_t extra = committed(c.NewMin, c.UsedMB) - committed(c.OldMin, c.UsedMB);
  if (extra > 0 && drive->HeadroomMB() < extra) return {c, fail(ErrStorageFull)};
  // The quota is set before the record is saved, so a refusal leaves the stored limits as they
  // were.
  if (auto st = (*n)->SetQuota(ctx, rec->Drive, rec->Machine, c.NewMax); !st) return {c, st};
  // Brings the earlier view up to date by hand, sparing a second report. Booked space follows the
  // maximum: going from 1000 to 1500 adds 500.
  drive->CommittedMB += extra;
  drive->BookedMB += c.NewMax - c.OldMax;
  c.Drive = *drive;
  return {c, store_.SetStorage(id, c.NewMin, c.NewMax)};
}

// No value means the use is unknown, for example with the node offline, and differs from a home
// that uses 0 MB.
std::optional<int64_t> Manager::StorageUsed(const Context& ctx, const qb::Owner* o) {
  if (o == nullptr || o->Node.empty()) return std::nullopt;
  auto n = node(o->Node);
  if (!n) return std::nullopt;
  auto info = (*n)->Info(ctx);
  if (!info) return std::nullopt;
  for (const auto& d : info->Drives) {
    if (d.Path != o->Drive) continue;
    if (auto home = d.HomesMB.find(o->Machine); home != d.HomesMB.end()) return home->second;
  }
  return std::nullopt;
}

Manager::MigratingMark::~MigratingMark() {
  // A moved-from mark holds null here, so only the last holder clears the entry; otherwise passing
  // the mark on would end the protection early.
  if (m_ == nullptr) return;
  std::lock_guard l(m_->migratingMu_);
  m_->migrating_.erase(id_);
}

std::optional<Manager::MigratingMark> Manager::markMigrating(const std::string& id) {
  std::lock_guard l(migratingMu_);
  // The insert both tests and sets under one lock, so of two moves started together only one gets
  // the mark.
  if (!migrating_.insert(id).second) return std::nullopt;
  return std::optional<MigratingMark>(std::in_place, *this, id);
}

// The answer holds only for the moment it is read, as the mutex is released on return.
bool Manager::isMigrating(const std::string& id) {
  std::lock_guard l(migratingMu_);
  return migrating_.contains(id);
}

}  // namespace qb
