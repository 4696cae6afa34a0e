// A node held in memory that records the calls made to it, for tests of the scheduler.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "scheduling/manager.h"

namespace qb::test {

// A drive report entry with no homes yet.
DriveInfo emptyDrive(std::string path, int64_t freeMB);

class FakeNode : public RemoteNode {
 public:
  FakeNode(std::string name, Size usable, std::vector<DriveInfo> drives);

  // Each call as one line: "Start u-a /d1 2048 1", "SetLimits u-a 1024 0.5",
  // "SetQuota /d1 u-a 512", "Poweroff u-a", "Info".
  std::vector<std::string> calls() const;
  // Calls other than Info.
  std::vector<std::string> actions() const;
  void setRunning(const std::string& machine, bool running);
  void setHome(const std::string& drive, const std::string& machine, int64_t mb);
  void setFree(const std::string& drive, int64_t mb);
  void setOnline(bool online);
  // The next Info calls fail with err (none: succeed again).
  void failInfo(std::optional<Error> err);
  // Runs inside Start before the container counts as running.
  void onStart(std::function<void(const StartSpec&)> hook);

  bool Online() override;
  std::string Name() const override { return name_; }
  Result<NodeInfo> Info(const Context& ctx) override;
  bool IsRunning(const std::string& machine) override;
  Result<std::vector<RunningMachine>> Running(const Context& ctx) override;
  Status Start(const Context& ctx, const StartSpec& spec) override;
  Status Poweroff(const Context& ctx, const std::string& machine) override;
  Status SetLimits(const Context& ctx, const std::string& machine, Size size) override;
  Status SetQuota(const Context& ctx, const std::string& drive, const std::string& machine,
                  int64_t mb) override;
  Result<std::unique_ptr<msgConn>> DialAgent(const Context& ctx, const std::string& machine,
                                             const std::string& secret) override;

  // Transfers are not part of these tests.
  Status AbortImport(const Context&, const std::string&) override { return unsupported(); }
  Status CloseExport(const Context&, const std::string&) override { return unsupported(); }
  Status DeleteHome(const Context&, const std::string&, const std::string&) override {
    return unsupported();
  }
  Status EndReceive(const Context&, const std::string&) override { return unsupported(); }
  Result<std::string> ExportHome(const Context&, const std::string&, const std::string&,
                                 const std::string&) override {
    return unsupported();
  }
  Status FinishImport(const Context&, const std::string&, int64_t) override {
    return unsupported();
  }
  Result<std::string> ImportHome(const Context&, const std::string&, const std::string&) override {
    return unsupported();
  }
  Result<ExportChunk> ReadExport(const Context&, const std::string&, int64_t) override {
    return unsupported();
  }
  Status WaitStopped(const Context&, const std::string&) override { return unsupported(); }
  Status WriteImport(const Context&, const std::string&, std::string_view) override {
    return unsupported();
  }

 private:
  static std::unexpected<Error> unsupported() { return fail(errorf("not supported")); }
  void record(std::string call);

  const std::string name_;
  mutable std::mutex mu_;
  NodeInfo info_;
  bool online_ = true;
  std::optional<Error> infoErr_;
  std::function<void(const StartSpec&)> onStart_;
  std::vector<std::string> calls_;
};

}  // namespace qb::test
