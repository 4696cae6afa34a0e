// Stopping a running agent turn from its own thread: a stop word or the :octagonal_sign:
// reaction. Both are seen when their event arrives, before the thread's lock, since that lock is
// held by the very turn they target.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "agent/acp.h"
#include "platform/context.h"
#include "state/permissions.h"

namespace qb {

// How long a stopped turn waits for the agent to answer its cancel before it ends without the
// answer.
inline constexpr Duration kCancelAnswerLimit = std::chrono::seconds(10);
// The reaction that stops a turn.
inline constexpr std::string_view kStopReaction = "octagonal_sign";

// The whole text (the bot's mention removed, trimmed) is "stop" or "cancel", in any case.
bool isStopWord(std::string_view text);

// In a DM only the owner, who started the turn; in a channel the turn's sender, a super user of
// the channel holding any action, or a manager.
bool mayStop(const PermissionsConfig& p, bool dm, const std::string& channel,
             const std::string& sender, const std::string& user);

// One agent turn as a stop sees it, from the moment its placeholder is posted to its end.
class RunningTurn {
 public:
  // promptCtx() derives from ctx.
  RunningTurn(const Context& ctx, std::string channel, std::string threadTS, std::string sender,
              bool dm, std::string startTS, std::string placeholderTS);

  const std::string& channel() const { return channel_; }
  const std::string& threadTS() const { return threadTS_; }
  const std::string& sender() const { return sender_; }
  bool dm() const { return dm_; }

  // The bot posted another message of this turn (a continuation of the reply).
  void addMessage(const std::string& ts);
  // ts is the message that started the turn or one of the bot's messages of it.
  bool hasMessage(const std::string& ts) const;

  // The turn side. prompting: the prompt is about to go to acp for sessionID; false when a stop
  // came first, and the turn then ends as cancelled without prompting. promptSent: the prompt
  // is written, so a cancel now reaches its turn. promptCtx: what the prompt waits under; it
  // also ends when the agent left a cancel unanswered (abandoned()); the agent's connection,
  // which other turns share, is left as it is.
  bool prompting(std::shared_ptr<ACP> acp, std::string sessionID);
  void promptSent();
  const Context& promptCtx() const { return promptCtx_; }
  void promptEnded();
  bool abandoned() const;

  // The stopping side. running: the prompt is not over yet.
  bool running() const;
  enum class Stop {
    NotRunning,       // the prompt is over: the word is an ordinary message
    AlreadyStopping,  // someone stopped it before
    BeforePrompt,     // the turn ends before its prompt is sent
    Cancelled,        // the agent answered the cancel
    Abandoned,        // the agent did not answer in time; the prompt was given up
  };
  struct StopOutcome {
    Stop what = Stop::NotRunning;
    Duration took{0};  // until the agent answered, or the limit
  };
  // Sends the cancel once the prompt is written and waits up to limit in all for the prompt
  // to end.
  StopOutcome stop(Duration limit = kCancelAnswerLimit);

 private:
  const std::string channel_;
  const std::string threadTS_;
  const std::string sender_;
  const bool dm_;
  const Context promptCtx_;
  const Context promptDone_ = Context::background().withCancel();
  // Ends when the prompt is written or the prompt ends.
  const Context promptOut_ = Context::background().withCancel();

  mutable std::mutex mu_;
  std::set<std::string> messages_;
  enum class Phase { Preparing, Prompting, Ended } phase_ = Phase::Preparing;
  bool stopped_ = false;
  bool abandoned_ = false;
  bool sent_ = false;
  std::shared_ptr<ACP> acp_;
  std::string sessionID_;
};

// The running turns, one per thread at most (the thread's lock sees to that).
class RunningTurns {
 public:
  // Registered for the life of the handle.
  class Entry {
   public:
    Entry(RunningTurns& turns, std::string key, std::shared_ptr<RunningTurn> turn);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    RunningTurns& turns_;
    std::string key_;
    std::shared_ptr<RunningTurn> turn_;
  };

  // The turn of a thread (by its session key), or null.
  std::shared_ptr<RunningTurn> inThread(const std::string& key);
  // The turn that a message belongs to, or null.
  std::shared_ptr<RunningTurn> ofMessage(const std::string& channel, const std::string& ts);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<RunningTurn>> turns_;
};

}  // namespace qb
