/*
 * Plays one end of a connection from scripted messages, and gives the stub node its agent and
 * export answers. Read takes messages from now_; a Write that turnEnds_ picks moves the next batch
 * there from later_. One mutex guards both queues and closed_, so a reader thread and a writer can
 * share the connection.
 */
#include "peer.h"

#include <algorithm>
#include <chrono>

namespace qb::fuzz {

namespace {
// How long a side that still has batches coming may stay quiet before its reads fail.
constexpr auto kQuiet = std::chrono::milliseconds(10);
}  // namespace

ScriptedConn::ScriptedConn(std::vector<std::vector<std::string>> batches,
                           std::function<bool(std::string_view)> turnEnds)
    : turnEnds_(std::move(turnEnds)) {
  for (size_t i = 0; i < batches.size(); ++i) {
    // Without turnEnds_ no write could release a batch, so all of them are queued at once.
    if (i == 0 || !turnEnds_) {
      for (auto& m : batches[i]) now_.push_back(std::move(m));
    } else {
      later_.push_back(std::move(batches[i]));
    }
  }
}

Status ScriptedConn::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
  cv_.notify_all();
  return {};
}

Result<std::string> ScriptedConn::Read(const Context& ctx) {
  std::unique_lock l(mu_);
  // Waiting makes sense only while a write can still release a batch; with later_ empty, the read
  // fails at once.
  if (now_.empty() && !later_.empty() && !closed_) {
    cv_.wait_for(l, kQuiet, [&] { return closed_ || !now_.empty() || ctx.done(); });
  }
  if (closed_) return fail(Error("connection closed"));
  if (now_.empty()) return fail(Error("end of input"));
  std::string m = std::move(now_.front());
  now_.pop_front();
  return m;
}

Status ScriptedConn::Write(const Context&, std::string_view data) {
  std::lock_guard l(mu_);
  if (closed_) return fail(Error("connection closed"));
  // One matching write releases one batch, even if earlier messages are still unread.
  if (turnEnds_ && !later_.empty() && turnEnds_(data)) {
    for (auto& m : later_.front()) now_.push_back(std::move(m));
    later_.pop_front();
    cv_.notify_all();
  }
  return {};
}

Result<std::unique_ptr<msgConn>> NullNode::DialAgent(const Context&, const std::string&,
                                                     const std::string&) {
  return std::unique_ptr<msgConn>(new ScriptedConn({}));
}

Result<ExportChunk> NullNode::ReadExport(const Context&, const std::string&, int64_t max) {
  // Clamping before the cast keeps a negative max from becoming a huge size: -1 gives 0 bytes,
  // 1024 gives 16.
  return ExportChunk{std::string(static_cast<size_t>(std::clamp<int64_t>(max, 0, 16)), 'x'), true};
}

}  // namespace qb::fuzz
