/*
 * Sends each node operation through one template, around, which checks for a stop, calls the hook,
 * runs the operation on the wrapped node and calls the hook again. The overrides differ only in
 * the name they hand to around and in the call their lambda makes. hook_ and stopped_ are shared
 * between the threads that run operations and those that call setHook or stop, so mu_ guards both.
 * The lock is held only while these two are read or set, not while a hook or the wrapped node
 * runs.
 */
#include "support/fault_node.h"

#include <type_traits>

namespace qb::test {

// Takes effect with the next operation: one already under way works on its own copy and makes both
// of its calls to the old hook.
void FaultNode::setHook(Hook hook) {
  std::lock_guard l(mu_);
  hook_ = std::move(hook);
}

// Operations already past the check in around still run to their end, second hook call included.
// So a hook that calls this from its "before" call lets that one operation through and fails those
// that follow.
void FaultNode::stop() {
  std::lock_guard l(mu_);
  stopped_ = true;
}

template <class F>
auto FaultNode::around(const char* op, F&& fn) {
  using R = decltype(fn());
  // Copied under the lock and called without it, so a hook may call setHook, stop or another
  // operation on this node without deadlocking on mu_, and a hook that blocks holds up only its
  // own operation.
  Hook hook;
  {
    std::lock_guard l(mu_);
    if (stopped_) {
      // IsRunning returns a plain bool with no room for an error; the other return types are built
      // from the failure. Neither branch calls the hook.
      if constexpr (std::is_same_v<R, bool>) {
        return false;
      } else {
        return R(fail(Error("node stopped")));
      }
    }
    hook = hook_;
  }
  if (hook) hook(op, false);
  // Kept in a local so the second hook call comes after the operation but before the caller sees
  // its result. That call is made for failed results too.
  auto result = fn();
  if (hook) hook(op, true);
  return result;
}

Status FaultNode::AbortImport(const Context& ctx, const std::string& id) {
  return around("AbortImport", [&] { return inner_->AbortImport(ctx, id); });
}

Status FaultNode::CloseExport(const Context& ctx, const std::string& id) {
  return around("CloseExport", [&] { return inner_->CloseExport(ctx, id); });
}

Status FaultNode::DeleteHome(const Context& ctx, const std::string& drive,
                             const std::string& machine) {
  return around("DeleteHome", [&] { return inner_->DeleteHome(ctx, drive, machine); });
}

Result<std::unique_ptr<msgConn>> FaultNode::DialAgent(const Context& ctx,
                                                      const std::string& machine,
                                                      const std::string& secret) {
  return around("DialAgent", [&] { return inner_->DialAgent(ctx, machine, secret); });
}

Status FaultNode::EndReceive(const Context& ctx, const std::string& id) {
  return around("EndReceive", [&] { return inner_->EndReceive(ctx, id); });
}

Result<std::string> FaultNode::ExportHome(const Context& ctx, const std::string& drive,
                                          const std::string& machine, const std::string& parent) {
  return around("ExportHome", [&] { return inner_->ExportHome(ctx, drive, machine, parent); });
}

Status FaultNode::FinishImport(const Context& ctx, const std::string& id, int64_t quotaMB) {
  return around("FinishImport", [&] { return inner_->FinishImport(ctx, id, quotaMB); });
}

Result<std::string> FaultNode::ImportHome(const Context& ctx, const std::string& drive,
                                          const std::string& machine) {
  return around("ImportHome", [&] { return inner_->ImportHome(ctx, drive, machine); });
}

Result<NodeInfo> FaultNode::Info(const Context& ctx) {
  return around("Info", [&] { return inner_->Info(ctx); });
}

bool FaultNode::IsRunning(const std::string& machine) {
  return around("IsRunning", [&] { return inner_->IsRunning(machine); });
}

Status FaultNode::Poweroff(const Context& ctx, const std::string& machine) {
  return around("Poweroff", [&] { return inner_->Poweroff(ctx, machine); });
}

Result<ExportChunk> FaultNode::ReadExport(const Context& ctx, const std::string& id, int64_t max) {
  return around("ReadExport", [&] { return inner_->ReadExport(ctx, id, max); });
}

Result<std::vector<RunningMachine>> FaultNode::Running(const Context& ctx) {
  return around("Running", [&] { return inner_->Running(ctx); });
}

Status FaultNode::SetLimits(const Context& ctx, const std::string& machine, Size size) {
  return around("SetLimits", [&] { return inner_->SetLimits(ctx, machine, size); });
}

Status FaultNode::SetQuota(const Context& ctx, const std::string& drive, const std::string& machine,
                           int64_t mb) {
  return around("SetQuota", [&] { return inner_->SetQuota(ctx, drive, machine, mb); });
}

Status FaultNode::Start(const Context& ctx, const StartSpec& spec) {
  return around("Start", [&] { return inner_->Start(ctx, spec); });
}

Status FaultNode::WaitStopped(const Context& ctx, const std::string& machine) {
  return around("WaitStopped", [&] { return inner_->WaitStopped(ctx, machine); });
}

Status FaultNode::WriteImport(const Context& ctx, const std::string& id, std::string data) {
  // The move empties this function's own copy of data, which is fine because around runs the
  // lambda at most once.
  return around("WriteImport", [&] { return inner_->WriteImport(ctx, id, std::move(data)); });
}

}  // namespace qb::test
