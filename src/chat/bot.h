// The master's chat front end: Slack events in, one agent turn per message addressed to the bot,
// the reply streamed back into the message's thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "agent/acp.h"
#include "chat/dispatch.h"
#include "chat/event.h"
#include "chat/locks.h"
#include "chat/slack.h"
#include "chat/stop.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/tasks.h"
#include "scheduling/manager.h"
#include "startup/config.h"
#include "state/store.h"

namespace qb {

// The commands reach the bot through its ChatPort side.
class Bot : private ChatPort {
 public:
  // Checks the bot token with auth.test ("slack auth: %w"). apiURL is the Web API's base.
  static Result<std::unique_ptr<Bot>> NewBot(std::shared_ptr<const Config> cfg, Store& store,
                                             Manager& mgr, std::string apiURL);
  // Waits for the turns still running.
  ~Bot();
  Bot(const Bot&) = delete;
  Bot& operator=(const Bot&) = delete;

  // Runs until the Socket Mode connection gives up or ctx ends; returns that error.
  Status Run(const Context& ctx);
  // True while the Socket Mode connection is up.
  bool SlackConnected() const { return sm_.Connected(); }

  // Posts text to the channel, in thread when it is not empty; logs a failure.
  void say(const Context& ctx, const std::string& channel, const std::string& thread,
           const std::string& text) override;
  // The user's name for prefixes and lists; the ID itself when Slack cannot say.
  std::string displayName(const Context& ctx, const std::string& userID) override;
  // The live agent client of the owner's container, dialling if needed.
  Result<std::shared_ptr<ACP>> client(const Context& ctx, const Owner& u);
  void dropClient(const Owner& u) override;
  void setBusy(const std::string& machine, int delta);
  bool isBusy(const std::string& machine) override;
  // The session title for a message text.
  static std::string title(std::string_view text);

  // The user-facing text for a failure to get a container ready.
  std::string explain(const Context& ctx, const Error& err) override;

  // Tells the channels waiting for the node that it is back; the manager calls it (set up by
  // NewBot). Returns once the notes are posted.
  void nodeBack(const std::string& node);

  const std::string& botID() const { return botID_; }

 private:
  Bot(std::shared_ptr<const Config> cfg, Store& store, Manager& mgr, std::string apiURL);

  void eventLoop(const Context& ctx);
  void spawn(std::function<void()> task);
  void onEvent(const Context& ctx, const JsonValue& payload);
  void onMessage(const Context& ctx, const incoming& m);
  // A stop word in a thread whose turn is running: stops it or refuses; true when answered.
  bool stopWord(const Context& ctx, const incoming& m);
  // The stop reaction on a message of a running turn.
  void onReaction(const stopReaction& r);
  // Stops the turn and logs it; false when its prompt was over already.
  bool stopTurn(const std::shared_ptr<RunningTurn>& t, const std::string& user);
  // An agent turn from the placeholder on; the thread's lock is held.
  void turn(const Context& ctx, const incoming& m, const std::string& threadTS,
            const std::string& placeholder);
  // chat.update of a message the bot posted, drawing on the edit budget; errors are logged. A
  // message's last text is tried again while Slack is out of reach and ctx lives.
  void edit(const Context& ctx, const std::string& channel, const std::string& ts,
            const std::string& text, std::string_view blocks = {}, bool last = true);
  // The offline-node prompt, replacing the message at replaceTS when given.
  void deadSlave(const Context& ctx, const std::string& channel, const std::string& replaceTS,
                 const std::string& ownerID, const std::string& node) override;
  // The command dispatcher's turn at a top-level message; true when it answered.
  bool command(const Context& ctx, const incoming& m);
  // The move command at the top level or in a thread; true when it answered. The move itself
  // runs on a task of its own.
  bool moveCommand(const Context& ctx, const incoming& m, const std::string& replyThread);
  void moveFor(const Context& ctx, const std::string& channel, const std::string& ownerID,
               const std::string& target, const std::string& trigger,
               const std::string& replyThread);
  // A move reported in a move thread of its own; announce (may be empty) gets the thread's link.
  MigrateResult runMove(const Context& ctx, const std::string& channel, const std::string& ownerID,
                        MoveOptions opts, const std::string& trigger,
                        const std::function<void(const std::string& link)>& announce);
  std::function<void(const MoveProgress&)> progressEditor(const Context& ctx,
                                                          const std::string& channel,
                                                          const std::string& ts);
  // Until no turn runs on the machine, for at most 120 s or until ctx ends.
  void waitIdle(const Context& ctx, const std::string& machine);
  // The owner's node was full: move the container and ensure it again (ensured is replaced).
  // False when the move failed; the placeholder then says so.
  bool moveWhenFull(const Context& ctx, const incoming& m, const std::string& ph,
                    const std::string& node, EnsureResult& ensured);
  void addWaiting(const std::string& node, const std::string& channel) override;
  Status post(const Context& ctx, const std::string& channel, const ChatMessage& m) override;
  std::optional<std::string> permalink(const Context& ctx, const std::string& channel,
                                       const std::string& ts) override;
  bool offerMove(const Context& ctx, const std::string& channel, const std::string& user,
                 const std::string& text, bool dm, const std::string& replyThread) override;

  std::shared_ptr<const Config> cfg_;
  Store& store_;
  Manager& mgr_;
  WebAPI api_;
  SocketMode sm_;
  std::string botID_;
  Commands commands_{cfg_, store_, mgr_, *this};

  std::mutex acpMu_;
  std::map<std::string, std::shared_ptr<ACP>> acps_;
  keyedMutex dialMu_;
  ThreadLocks sessMu_;
  RunningTurns running_;
  std::mutex busyMu_;
  std::map<std::string, int> busy_;
  std::mutex namesMu_;
  std::map<std::string, std::string> names_;
  // Node name -> the channels to tell when it is back.
  std::mutex waitMu_;
  std::map<std::string, std::set<std::string>> waiting_;
  // The manager's node-back hook reaches the bot through this while the bot lives.
  struct Lifeline {
    std::shared_mutex mu;
    Bot* bot = nullptr;
  };
  std::shared_ptr<Lifeline> lifeline_ = std::make_shared<Lifeline>();

  // Envelopes from the Socket Mode connection to the event loop.
  std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::deque<Envelope> queue_;

  // One thread per event being handled.
  TaskGroup tasks_;
};

}  // namespace qb
