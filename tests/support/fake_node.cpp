/*
 * Plays a node in memory: the operations a scheduler calls change a NodeInfo and a few maps under
 * one mutex, and nearly all leave a line in a call log. Operations that can be made to fail go
 * through enter, which logs the line and then returns a planted error when its turn has come,
 * before any state changes. A home travels as a string: ExportHome copies it, ReadExport hands it
 * out in chunks, WriteImport and EndReceive collect complete streams, and FinishImport turns the
 * latest one into the home. The mutex is not recursive, so callbacks and methods that lock for
 * themselves are called only after it is released.
 */
#include "support/fake_node.h"

#include <algorithm>

#include <fmt/format.h>

namespace qb::test {

namespace {
// A connection that only remembers which container it was dialled for.
class FakeConn : public msgConn {
 public:
  explicit FakeConn(std::string machine) : machine_(std::move(machine)) {}
  Status Close() override { return {}; }
  // Answers at once with the container's name, so a test can read from a connection to see where
  // it leads.
  Result<std::string> Read(const Context&) override { return machine_; }
  Status Write(const Context&, std::string_view) override { return {}; }

 private:
  std::string machine_;
};
}  // namespace

DriveInfo emptyDrive(std::string path, int64_t freeMB) {
  DriveInfo d;
  d.Path = std::move(path);
  d.FreeMB = freeMB;
  return d;
}

FakeNode::FakeNode(std::string name, Size usable, std::vector<DriveInfo> drives)
    : name_(std::move(name)) {
  info_.Name = name_;
  // One size serves as both, so nothing appears to be held back.
  info_.Total = usable;
  info_.Usable = usable;
  info_.Drives = std::move(drives);
}

std::vector<std::string> FakeNode::calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

std::vector<std::string> FakeNode::actions() const {
  auto all = calls();
  // calls() has already made a copy under the lock, so erasing here leaves the log itself whole.
  std::erase(all, "Info");
  return all;
}

void FakeNode::setRunning(const std::string& machine, bool running) {
  std::lock_guard l(mu_);
  // Dropping the old entry first keeps one entry per container when running is set twice.
  std::erase_if(info_.Running, [&](const RunningMachine& m) { return m.Name == machine; });
  if (running) info_.Running.push_back({machine, {}});
}

void FakeNode::setHome(const std::string& drive, const std::string& machine, int64_t mb) {
  std::lock_guard l(mu_);
  // A path that matches no drive changes nothing and reports nothing. FreeMB does not follow the
  // size of homes; it moves only through setFree.
  for (auto& d : info_.Drives) {
    if (d.Path == drive) d.HomesMB[machine] = mb;
  }
}

void FakeNode::setFree(const std::string& drive, int64_t mb) {
  std::lock_guard l(mu_);
  for (auto& d : info_.Drives) {
    if (d.Path == drive) d.FreeMB = mb;
  }
}

void FakeNode::setOnline(bool online) {
  std::lock_guard l(mu_);
  online_ = online;
}

// The error stays until it is replaced or cleared, and Running fails with it just as Info does.
void FakeNode::failInfo(std::optional<Error> err) {
  std::lock_guard l(mu_);
  infoErr_ = std::move(err);
}

void FakeNode::setStopping(const std::string& machine, std::string lastWrites) {
  std::lock_guard l(mu_);
  // Off the running list, the container reads as stopped, but its entry in stopping_ still makes
  // DeleteHome refuse until WaitStopped takes it out.
  std::erase_if(info_.Running, [&](const RunningMachine& m) { return m.Name == machine; });
  stopping_[machine] = std::move(lastWrites);
}

void FakeNode::hangOnPoweroff(bool hang) {
  std::lock_guard l(mu_);
  hangOnPoweroff_ = hang;
}

void FakeNode::onStart(std::function<void(const StartSpec&)> hook) {
  std::lock_guard l(mu_);
  onStart_ = std::move(hook);
}

void FakeNode::record(std::string call) {
  std::function<void(const std::string&)> observer;
  {
    std::lock_guard l(mu_);
    calls_.push_back(call);
    observer = observer_;
  }
  // Called on a copy with the lock released, so the observer may use the fake's own methods; under
  // the lock, even calls() would deadlock.
  if (observer) observer(call);
}

Status FakeNode::enter(const std::string& op, std::string call) {
  record(std::move(call));
  std::lock_guard l(mu_);
  auto it = faults_.find(op);
  // The count falls only while a fault for op is planted. With nth 3 it goes 3, 2, 1, 0: two calls
  // pass and the third fails.
  if (it == faults_.end() || --it->second.left > 0) return {};
  Error err = it->second.err;
  // A fault fires once; later calls of op succeed again.
  faults_.erase(it);
  return fail(std::move(err));
}

void FakeNode::failCall(const std::string& op, int nth, Error err) {
  std::lock_guard l(mu_);
  // One fault per operation: a new one replaces a pending one and restarts its count. Only names
  // passed to enter are looked up, so a fault for SetQuota, say, never fires.
  faults_.insert_or_assign(op, Fault{nth, std::move(err)});
}

void FakeNode::observe(std::function<void(const std::string&)> observer) {
  std::lock_guard l(mu_);
  observer_ = std::move(observer);
}

void FakeNode::setHomeData(const std::string& machine, std::string data) {
  std::lock_guard l(mu_);
  homeData_[machine] = std::move(data);
}

std::optional<std::string> FakeNode::homeData(const std::string& machine) const {
  std::lock_guard l(mu_);
  auto it = homeData_.find(machine);
  if (it == homeData_.end()) return std::nullopt;
  return it->second;
}

size_t FakeNode::openTransfers() const {
  std::lock_guard l(mu_);
  return exports_.size() + imports_.size();
}

bool FakeNode::Online() {
  std::lock_guard l(mu_);
  return online_;
}

Result<NodeInfo> FakeNode::Info(const Context&) {
  // Logged before the error check, so failed calls count too.
  record("Info");
  std::lock_guard l(mu_);
  if (infoErr_) return fail(*infoErr_);
  return info_;
}

bool FakeNode::IsRunning(const std::string& machine) {
  std::lock_guard l(mu_);
  return std::any_of(info_.Running.begin(), info_.Running.end(),
                     [&](const RunningMachine& m) { return m.Name == machine; });
}

// Leaves no line in the log, unlike Info.
Result<std::vector<RunningMachine>> FakeNode::Running(const Context&) {
  std::lock_guard l(mu_);
  if (infoErr_) return fail(*infoErr_);
  return info_.Running;
}

Status FakeNode::Start(const Context&, const StartSpec& spec) {
  if (auto st = enter("Start", fmt::format("Start {} {} {} {}", spec.Machine, spec.Drive,
                                           spec.Size.MemoryMB, spec.Size.CPUs));
      !st) {
    return st;
  }
  std::function<void(const StartSpec&)> hook;
  {
    std::lock_guard l(mu_);
    hook = onStart_;
    for (const auto& d : info_.Drives) {
      // A fresh start must not find a home for the container on that drive. The refusal comes
      // before the hook runs and before anything changes.
      if (spec.Fresh && d.Path == spec.Drive && d.HomesMB.contains(spec.Machine)) {
        return fail(staleHome(name_, spec.Drive, spec.Machine));
      }
    }
  }
  // The lock is released here so that the hook can change the fake through its setters, while the
  // container is not yet listed as running.
  if (hook) hook(spec);
  std::lock_guard l(mu_);
  for (auto& d : info_.Drives) {
    // Keeps the size of a home that is already there; only a new one begins at 0 MB.
    if (d.Path == spec.Drive) d.HomesMB.try_emplace(spec.Machine, 0);
  }
  info_.Running.push_back({spec.Machine, {}});
  return {};
}

Status FakeNode::Poweroff(const Context&, const std::string& machine) {
  if (auto st = enter("Poweroff", "Poweroff " + machine); !st) return st;
  {
    std::lock_guard l(mu_);
    if (hangOnPoweroff_) return {};
  }
  // setRunning takes the lock itself, hence the closed block above.
  setRunning(machine, false);
  return {};
}

Status FakeNode::SetLimits(const Context&, const std::string& machine, Size size) {
  // The log line is the only trace: limits, like quotas below, do not show up in Info.
  record(fmt::format("SetLimits {} {} {}", machine, size.MemoryMB, size.CPUs));
  return {};
}

Status FakeNode::SetQuota(const Context&, const std::string& drive, const std::string& machine,
                          int64_t mb) {
  record(fmt::format("SetQuota {} {} {}", drive, machine, mb));
  return {};
}

Result<std::unique_ptr<msgConn>> FakeNode::DialAgent(const Context&, const std::string& machine,
                                                     const std::string& secret) {
  record(fmt::format("DialAgent {} {}", machine, secret));
  return std::make_unique<FakeConn>(machine);
}

// Does not wait: it settles a stopping container on the spot and fails at once if the container is
// still listed as running.
Status FakeNode::WaitStopped(const Context&, const std::string& machine) {
  if (auto st = enter("WaitStopped", "WaitStopped " + machine); !st) return st;
  {
    std::lock_guard l(mu_);
    if (auto it = stopping_.find(machine); it != stopping_.end()) {
      // Replaces the whole home. An export opened earlier holds its own copy and goes on streaming
      // the old contents.
      homeData_[machine] = std::move(it->second);
      stopping_.erase(it);
    }
  }
  if (IsRunning(machine)) return fail(errorf("{} still runs", machine));
  return {};
}

Result<std::string> FakeNode::ExportHome(const Context&, const std::string& drive,
                                         const std::string& machine, const std::string& parent) {
  if (auto st = enter("ExportHome", fmt::format("ExportHome {} {} {}", drive, machine, parent));
      !st) {
    return fail(st.error());
  }
  std::lock_guard l(mu_);
  // The parent must be an export that is still open. It is only checked: the stream holds the
  // whole home either way.
  if (!parent.empty() && !exports_.contains(parent)) return fail(errorf("no transfer {}", parent));
  auto home = homeData_.find(machine);
  if (home == homeData_.end()) return fail(errorf("no home for {}", machine));
  // Exports and imports share the counter, so an export e1 may be followed by an import i2.
  std::string id = fmt::format("e{}", ++nextID_);
  exports_[id] = Export{home->second, 0};
  return id;
}

Result<ExportChunk> FakeNode::ReadExport(const Context&, const std::string& id, int64_t max) {
  if (auto st = enter("ReadExport", "ReadExport " + id); !st) return fail(st.error());
  std::lock_guard l(mu_);
  auto it = exports_.find(id);
  if (it == exports_.end()) return fail(errorf("no transfer {}", id));
  auto& e = it->second;
  ExportChunk c;
  // substr stops at the end of the data: 10 bytes read with max 4 come as 4, 4 and 2, and End is
  // set with the last. An empty home gives one empty chunk with End set.
  c.Data = e.data.substr(e.pos, static_cast<size_t>(max));
  e.pos += c.Data.size();
  c.End = e.pos == e.data.size();
  return c;
}

Status FakeNode::CloseExport(const Context&, const std::string& id) {
  if (auto st = enter("CloseExport", "CloseExport " + id); !st) return st;
  std::lock_guard l(mu_);
  // Closing an unknown or already closed id succeeds.
  exports_.erase(id);
  return {};
}

Result<std::string> FakeNode::ImportHome(const Context&, const std::string& drive,
                                         const std::string& machine) {
  if (auto st = enter("ImportHome", fmt::format("ImportHome {} {}", drive, machine)); !st) {
    return fail(st.error());
  }
  std::lock_guard l(mu_);
  // homeData_ is keyed by container alone, so a home held for it blocks an import to any drive.
  if (homeData_.contains(machine)) {
    return fail(errorf("{} already has a home folder for {}; remove it first", name_, machine));
  }
  std::string id = fmt::format("i{}", ++nextID_);
  imports_[id] = Import{drive, machine, std::nullopt, std::nullopt};
  return id;
}

Status FakeNode::WriteImport(const Context&, const std::string& id, std::string data) {
  if (auto st = enter("WriteImport", fmt::format("WriteImport {} {}", id, data.size())); !st) {
    return st;
  }
  std::lock_guard l(mu_);
  auto it = imports_.find(id);
  if (it == imports_.end()) return fail(errorf("no transfer {}", id));
  // Created even for empty data, so that a stream of zero bytes still counts as received.
  if (!it->second.receiving) it->second.receiving.emplace();
  it->second.receiving->append(data);
  return {};
}

Status FakeNode::EndReceive(const Context&, const std::string& id) {
  if (auto st = enter("EndReceive", "EndReceive " + id); !st) return st;
  std::lock_guard l(mu_);
  auto it = imports_.find(id);
  if (it == imports_.end()) return fail(errorf("no transfer {}", id));
  auto& imp = it->second;
  if (!imp.receiving) return fail(Error("nothing was received"));
  imp.latest = std::move(imp.receiving);
  // A moved-from optional still holds a value; without the reset, a second EndReceive with no new
  // data would pass the check above.
  imp.receiving.reset();
  return {};
}

Status FakeNode::FinishImport(const Context&, const std::string& id, int64_t quotaMB) {
  if (auto st = enter("FinishImport", fmt::format("FinishImport {} {}", id, quotaMB)); !st) {
    return st;
  }
  std::lock_guard l(mu_);
  auto it = imports_.find(id);
  if (it == imports_.end()) return fail(errorf("no transfer {}", id));
  Import imp = std::move(it->second);
  // The id is spent from here on, even if the check below fails. A stream not yet ended is dropped
  // with it.
  imports_.erase(it);
  if (!imp.latest) return fail(Error("nothing was received"));
  // Bytes to whole MB, rounded down: 3 MB less one byte counts as 2, and short test data as 0.
  const auto mb = static_cast<int64_t>(imp.latest->size() >> 20);
  homeData_[imp.machine] = std::move(*imp.latest);
  for (auto& d : info_.Drives) {
    if (d.Path == imp.drive) d.HomesMB[imp.machine] = mb;
  }
  return {};
}

Status FakeNode::AbortImport(const Context&, const std::string& id) {
  if (auto st = enter("AbortImport", "AbortImport " + id); !st) return st;
  std::lock_guard l(mu_);
  imports_.erase(id);
  return {};
}

Status FakeNode::DeleteHome(const Context&, const std::string& drive, const std::string& machine) {
  if (auto st = enter("DeleteHome", fmt::format("DeleteHome {} {}", drive, machine)); !st) {
    return st;
  }
  std::lock_guard l(mu_);
  // Searched here because IsRunning would lock the mutex a second time.
  bool running = std::any_of(info_.Running.begin(), info_.Running.end(),
                             [&](const RunningMachine& m) { return m.Name == machine; });
  if (running || stopping_.contains(machine)) return fail(errorf("{} is running", machine));
  // The contents go whichever drive was named, while the size entry goes only from that drive.
  // Deleting a home that does not exist succeeds.
  homeData_.erase(machine);
  for (auto& d : info_.Drives) {
    if (d.Path == drive) d.HomesMB.erase(machine);
  }
  return {};
}

}  // namespace qb::test
