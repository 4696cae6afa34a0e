// The other end of a connection, played from a fuzz input, and a node that does nothing.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/node.h"
#include "platform/msgconn.h"

namespace qb::fuzz {

// Sends the input's messages: the first batch at once, each further batch once the other side
// writes a message that turnEnds picks (its next request), so that answers meet the requests
// they are meant for. Reads fail when the input is used up, or when the other side, with
// batches still to come, stays quiet for a moment (it waits for an answer the input did not
// hold). Writes are taken and dropped.
class ScriptedConn : public msgConn {
 public:
  ScriptedConn(std::vector<std::vector<std::string>> batches,
               std::function<bool(std::string_view)> turnEnds = {});
  Status Close() override;
  Result<std::string> Read(const Context& ctx) override;
  Status Write(const Context& ctx, std::string_view data) override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::string>> later_;
  std::deque<std::string> now_;
  std::function<bool(std::string_view)> turnEnds_;
  bool closed_ = false;
};

// Answers every call at once with success and empty results; an export yields a few bytes and
// ends; an agent is a connection that has nothing to say.
class NullNode : public Node {
 public:
  Status AbortImport(const Context&, const std::string&) override { return {}; }
  Status CloseExport(const Context&, const std::string&) override { return {}; }
  Status DeleteHome(const Context&, const std::string&, const std::string&) override { return {}; }
  Result<std::unique_ptr<msgConn>> DialAgent(const Context&, const std::string&,
                                             const std::string&) override;
  Status EndReceive(const Context&, const std::string&) override { return {}; }
  Result<std::string> ExportHome(const Context&, const std::string&, const std::string&,
                                 const std::string&) override {
    return std::string("e1");
  }
  Status FinishImport(const Context&, const std::string&, int64_t) override { return {}; }
  Result<std::string> ImportHome(const Context&, const std::string&, const std::string&) override {
    return std::string("i1");
  }
  Result<NodeInfo> Info(const Context&) override {
    return NodeInfo{"fuzz", {8192, 4}, {8192, 4}, {DriveInfo{"/d1", 100000, 0, {}}}, {}};
  }
  bool IsRunning(const std::string&) override { return false; }
  std::string Name() const override { return "fuzz"; }
  Status Poweroff(const Context&, const std::string&) override { return {}; }
  Result<ExportChunk> ReadExport(const Context&, const std::string&, int64_t max) override;
  Result<std::vector<RunningMachine>> Running(const Context&) override {
    return std::vector<RunningMachine>{};
  }
  Status SetLimits(const Context&, const std::string&, Size) override { return {}; }
  Status SetQuota(const Context&, const std::string&, const std::string&, int64_t) override {
    return {};
  }
  Status Start(const Context&, const StartSpec&) override { return {}; }
  Status WaitStopped(const Context&, const std::string&) override { return {}; }
  Status WriteImport(const Context&, const std::string&, std::string) override { return {}; }
};

}  // namespace qb::fuzz
