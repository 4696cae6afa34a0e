// A Node decorator for fault tests: every operation goes to the wrapped node, with a hook called
// just before and just after it, on the caller's thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "host/node.h"

namespace qb::test {

class FaultNode : public Node {
 public:
  // op is the operation's name ("Poweroff", "FinishImport", ...); after is false before the
  // call and true once it returned.
  using Hook = std::function<void(const std::string& op, bool after)>;

  explicit FaultNode(std::shared_ptr<Node> inner) : inner_(std::move(inner)) {}
  void setHook(Hook hook);
  // Every later call fails at once with "node stopped" (IsRunning: false) and never reaches the
  // wrapped node, as if the process that held it were gone.
  void stop();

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
  std::string Name() const override { return inner_->Name(); }
  Status Poweroff(const Context& ctx, const std::string& machine) override;
  Result<ExportChunk> ReadExport(const Context& ctx, const std::string& id, int64_t max) override;
  Result<std::vector<RunningMachine>> Running(const Context& ctx) override;
  Status SetLimits(const Context& ctx, const std::string& machine, Size size) override;
  Status SetQuota(const Context& ctx, const std::string& drive, const std::string& machine,
                  int64_t mb) override;
  Status Start(const Context& ctx, const StartSpec& spec) override;
  Status WaitStopped(const Context& ctx, const std::string& machine) override;
  Status WriteImport(const Context& ctx, const std::string& id, std::string data) override;

 private:
  // Calls the hook around fn.
  template <class F>
  auto around(const char* op, F&& fn);

  std::shared_ptr<Node> inner_;
  std::mutex mu_;
  Hook hook_;
  bool stopped_ = false;
};

}  // namespace qb::test
