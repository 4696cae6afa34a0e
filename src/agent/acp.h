// The client side of the Agent Client Protocol (JSON-RPC 2.0) over one message connection.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/msgconn.h"
#include "platform/tasks.h"

namespace qb {

// One agent session update.
struct Update {
  std::string Kind;    // such as "agent_message_chunk" or "tool_call"
  std::string Text;    // the content's text when the content is text
  std::string Title;   // tool calls
  std::string Status;  // tool calls
};

using UpdateFn = std::function<void(const Update&)>;

// One agent connection; may carry several sessions and be used from several threads at once.
// Whatever the agent sends, no exception leaves the client: a message it cannot use is skipped,
// an answer it cannot use is the calling operation's error.
class ACP {
 public:
  // Starts the read loop and initialises the connection; on failure the connection is closed.
  static Result<std::shared_ptr<ACP>> NewACP(const Context& ctx, std::shared_ptr<msgConn> conn);
  // Closes the connection and waits for the client's threads, except the one it runs on: the
  // last reference may be dropped anywhere, also in a callback of Done() on the read loop.
  ~ACP();
  ACP(const ACP&) = delete;
  ACP& operator=(const ACP&) = delete;

  // Creates a session in folder cwd and returns its id.
  Result<std::string> NewSession(const Context& ctx, const std::string& cwd);
  // Reopens a session; does nothing for a session created or reopened on this client.
  Status LoadSession(const Context& ctx, const std::string& id, const std::string& cwd);
  // Runs one turn and returns its stop reason. onUpdate gets the session's updates meanwhile,
  // on the read loop's thread: it must return quickly and never call into this client. onSent,
  // when given, is called once the prompt is written: a cancel before then finds no turn.
  Result<std::string> Prompt(const Context& ctx, const std::string& id, const std::string& text,
                             UpdateFn onUpdate, std::function<void()> onSent = {});
  // Asks the agent to end the session's running turn ("session/cancel"); the prompt goes on
  // waiting for the agent's answer, and the updates sent before it still arrive.
  Status Cancel(const std::string& id);

  Status Close();
  // Ends when the connection is finished; the client is then of no further use.
  Context Done() const { return done_; }
  // The agent can reopen old sessions.
  bool CanLoad() const { return canLoad_; }

  struct Handler;
  struct Response;

 private:
  explicit ACP(std::shared_ptr<msgConn> conn);

  std::shared_ptr<msgConn> conn_;
  std::atomic<int64_t> nextID_ = 0;
  std::mutex writeMu_;
  std::mutex mu_;
  std::map<int64_t, std::shared_ptr<Slot<std::shared_ptr<const Response>>>> pending_;
  std::map<std::string, std::shared_ptr<Handler>> handlers_;
  std::map<std::string, bool> loaded_;
  bool canLoad_ = false;
  Context done_ = Context::background().withCancel();
  std::optional<Error> err_;  // why the read loop ended; set before done_ ends
  // Answers to the agent's requests. The read loop and these hold the client only while they
  // handle a message, so that dropping the last outside reference ends them.
  TaskGroup requests_;
  std::thread loop_;

  friend struct ACPWire;
};

}  // namespace qb
