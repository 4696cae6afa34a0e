// A node held in memory that records the calls made to it, for tests of the scheduler.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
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
  // The container was told to power off and still shuts down, read as not running (as a remote
  // node shows it then); it writes lastWrites to its home as it ends, which WaitStopped sees.
  void setStopping(const std::string& machine, std::string lastWrites);
  // Poweroff is taken but the container goes on running (its shutdown hangs).
  void hangOnPoweroff(bool hang);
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

  Status AbortImport(const Context& ctx, const std::string& id) override;
  Status CloseExport(const Context& ctx, const std::string& id) override;
  // Refused while the container runs.
  Status DeleteHome(const Context& ctx, const std::string& drive,
                    const std::string& machine) override;
  Status EndReceive(const Context& ctx, const std::string& id) override;
  Result<std::string> ExportHome(const Context& ctx, const std::string& drive,
                                 const std::string& machine, const std::string& parent) override;
  Status FinishImport(const Context& ctx, const std::string& id, int64_t quotaMB) override;
  Result<std::string> ImportHome(const Context& ctx, const std::string& drive,
                                 const std::string& machine) override;
  Result<ExportChunk> ReadExport(const Context& ctx, const std::string& id, int64_t max) override;
  Status WaitStopped(const Context& ctx, const std::string& machine) override;
  Status WriteImport(const Context& ctx, const std::string& id, std::string data) override;

  // Home contents held in memory: an export streams them whole, an import's last complete
  // stream becomes the home.
  void setHomeData(const std::string& machine, std::string data);
  std::optional<std::string> homeData(const std::string& machine) const;
  // Exports and imports not yet closed or finished.
  size_t openTransfers() const;
  // The nth call (from 1, counted from now) of the operation named op ("ReadExport", "Poweroff",
  // ...) fails with err before doing anything.
  void failCall(const std::string& op, int nth, Error err);
  // Sees every recorded call as it happens, on the calling thread.
  void observe(std::function<void(const std::string&)> observer);

 private:
  struct Export {
    std::string data;
    size_t pos = 0;
  };
  struct Import {
    std::string drive;
    std::string machine;
    std::optional<std::string> receiving;
    std::optional<std::string> latest;
  };
  struct Fault {
    int left;
    Error err;
  };

  void record(std::string call);
  // Records the call, then the injected failure for op if its turn has come.
  Status enter(const std::string& op, std::string call);

  const std::string name_;
  mutable std::mutex mu_;
  NodeInfo info_;
  bool online_ = true;
  std::optional<Error> infoErr_;
  std::function<void(const StartSpec&)> onStart_;
  std::function<void(const std::string&)> observer_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> homeData_;
  std::map<std::string, Export> exports_;
  std::map<std::string, Import> imports_;
  std::map<std::string, Fault> faults_;
  // Containers still stopping, with what they write as they end.
  std::map<std::string, std::string> stopping_;
  bool hangOnPoweroff_ = false;
  int nextID_ = 0;
};

}  // namespace qb::test
