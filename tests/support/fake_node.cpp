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
  std::erase(all, "Info");
  return all;
}

void FakeNode::setRunning(const std::string& machine, bool running) {
  std::lock_guard l(mu_);
  std::erase_if(info_.Running, [&](const RunningMachine& m) { return m.Name == machine; });
  if (running) info_.Running.push_back({machine, {}});
}

void FakeNode::setHome(const std::string& drive, const std::string& machine, int64_t mb) {
  std::lock_guard l(mu_);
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

void FakeNode::failInfo(std::optional<Error> err) {
  std::lock_guard l(mu_);
  infoErr_ = std::move(err);
}

void FakeNode::onStart(std::function<void(const StartSpec&)> hook) {
  std::lock_guard l(mu_);
  onStart_ = std::move(hook);
}

void FakeNode::record(std::string call) {
  std::lock_guard l(mu_);
  calls_.push_back(std::move(call));
}

bool FakeNode::Online() {
  std::lock_guard l(mu_);
  return online_;
}

Result<NodeInfo> FakeNode::Info(const Context&) {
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

Result<std::vector<RunningMachine>> FakeNode::Running(const Context&) {
  std::lock_guard l(mu_);
  if (infoErr_) return fail(*infoErr_);
  return info_.Running;
}

Status FakeNode::Start(const Context&, const StartSpec& spec) {
  record(fmt::format("Start {} {} {} {}", spec.Machine, spec.Drive, spec.Size.MemoryMB,
                     spec.Size.CPUs));
  std::function<void(const StartSpec&)> hook;
  {
    std::lock_guard l(mu_);
    hook = onStart_;
  }
  if (hook) hook(spec);
  std::lock_guard l(mu_);
  for (auto& d : info_.Drives) {
    if (d.Path == spec.Drive) d.HomesMB.try_emplace(spec.Machine, 0);
  }
  info_.Running.push_back({spec.Machine, {}});
  return {};
}

Status FakeNode::Poweroff(const Context&, const std::string& machine) {
  record("Poweroff " + machine);
  setRunning(machine, false);
  return {};
}

Status FakeNode::SetLimits(const Context&, const std::string& machine, Size size) {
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

}  // namespace qb::test
