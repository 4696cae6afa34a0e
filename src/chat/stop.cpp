/*
 * Decides who may stop an agent turn and carries the stop out while another thread runs that turn.
 * The turn side calls prompting, promptSent and promptEnded in that order; stop may come in at any
 * point between them. Phase and flags are shared under the turn's mutex, while two cancellable
 * contexts serve as wake-up signals, so stop never sleeps holding the lock. The registry finds a
 * turn by thread key or by message.
 */
#include "chat/stop.h"

#include <algorithm>

#include "platform/text.h"

namespace qb {

namespace {

// Folds ASCII letters of text only, so word must be given in lower case.
bool equalsLower(std::string_view text, std::string_view word) {
  return text.size() == word.size() &&
         std::equal(text.begin(), text.end(), word.begin(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

}  // namespace

bool isStopWord(std::string_view text) {
  text = trimSpace(text);
  return equalsLower(text, "stop") || equalsLower(text, "cancel");
}

bool mayStop(const PermissionsConfig& p, bool dm, const std::string& channel,
             const std::string& sender, const std::string& user) {
  if (user == sender) return true;
  // Comes before the manager check, so even a manager cannot stop another's turn in a DM.
  if (dm) return false;
  if (std::find(p.Managers.begin(), p.Managers.end(), user) != p.Managers.end()) return true;
  return !p.ActionsFor(channel, user).empty();
}

RunningTurn::RunningTurn(const Context& ctx, std::string channel, std::string threadTS,
                         std::string sender, bool dm, std::string startTS,
                         std::string placeholderTS)
    : channel_(std::move(channel)),
      threadTS_(std::move(threadTS)),
      sender_(std::move(sender)),
      dm_(dm),
      promptCtx_(ctx.withCancel()),
      messages_{std::move(startTS), std::move(placeholderTS)} {}

void RunningTurn::addMessage(const std::string& ts) {
  std::lock_guard l(mu_);
  messages_.insert(ts);
}

bool RunningTurn::hasMessage(const std::string& ts) const {
  std::lock_guard l(mu_);
  return messages_.contains(ts);
}

bool RunningTurn::prompting(std::shared_ptr<ACP> acp, std::string sessionID) {
  std::lock_guard l(mu_);
  // Under the same lock as stop: either stop saw Preparing and the turn ends here, or it will see
  // Prompting with acp_ set.
  if (stopped_) {
    phase_ = Phase::Ended;
    return false;
  }
  phase_ = Phase::Prompting;
  acp_ = std::move(acp);
  sessionID_ = std::move(sessionID);
  return true;
}

void RunningTurn::promptSent() {
  {
    std::lock_guard l(mu_);
    // Set before the wake-up below, so a stop that wakes finds it true.
    sent_ = true;
  }
  promptOut_.cancel();
}

void RunningTurn::promptEnded() {
  {
    std::lock_guard l(mu_);
    phase_ = Phase::Ended;
    acp_.reset();
  }
  // Wakes a stop still waiting for the prompt to be written, which otherwise would sleep out its
  // limit.
  promptOut_.cancel();
  promptDone_.cancel();
}

bool RunningTurn::abandoned() const {
  std::lock_guard l(mu_);
  return abandoned_;
}

bool RunningTurn::running() const {
  std::lock_guard l(mu_);
  return phase_ != Phase::Ended;
}

RunningTurn::StopOutcome RunningTurn::stop(Duration limit) {
  std::shared_ptr<ACP> acp;
  std::string sessionID;
  {
    std::lock_guard l(mu_);
    if (phase_ == Phase::Ended) return {Stop::NotRunning};
    if (stopped_) return {Stop::AlreadyStopping};
    stopped_ = true;
    if (phase_ == Phase::Preparing) return {Stop::BeforePrompt};
    // Own copies, since promptEnded may reset acp_ once the lock is released.
    acp = acp_;
    sessionID = sessionID_;
  }
  const auto start = Clock::now();
  // A cancel that reaches the agent before the prompt finds no turn to end, and is ignored.
  (void)promptOut_.sleep(limit);
  bool sent = false;
  {
    std::lock_guard l(mu_);
    sent = sent_ && phase_ != Phase::Ended;
  }
  // A cancel that cannot be written is answered by nobody: the limit then ends the prompt.
  if (sent) (void)acp->Cancel(sessionID);
  // The sleep fails exactly when the prompt ended first.
  const auto left = limit - (Clock::now() - start);
  // Both waits share one limit: with 10 s, a prompt written after 3 s leaves 7 s here. An overrun
  // is clamped to zero.
  const bool answered = !promptDone_.sleep(std::max<Duration>(left, Duration{0}));
  const Duration took = Clock::now() - start;
  if (answered) return {Stop::Cancelled, took};
  {
    std::lock_guard l(mu_);
    // The answer came as the limit passed: the turn has taken it already.
    if (phase_ == Phase::Ended) return {Stop::Cancelled, took};
    // Set before promptCtx_ is cancelled, so the turn it wakes already reads abandoned() as true.
    abandoned_ = true;
  }
  promptCtx_.cancel();
  return {Stop::Abandoned, took};
}

RunningTurns::Entry::Entry(RunningTurns& turns, std::string key, std::shared_ptr<RunningTurn> turn)
    : turns_(turns), key_(std::move(key)), turn_(std::move(turn)) {
  std::lock_guard l(turns_.mu_);
  turns_.turns_[key_] = turn_;
}

RunningTurns::Entry::~Entry() {
  std::lock_guard l(turns_.mu_);
  // A later Entry may have replaced this key's turn; only our own is erased.
  if (auto it = turns_.turns_.find(key_); it != turns_.turns_.end() && it->second == turn_) {
    turns_.turns_.erase(it);
  }
}

std::shared_ptr<RunningTurn> RunningTurns::inThread(const std::string& key) {
  std::lock_guard l(mu_);
  auto it = turns_.find(key);
  return it == turns_.end() ? nullptr : it->second;
}

std::shared_ptr<RunningTurn> RunningTurns::ofMessage(const std::string& channel,
                                                     const std::string& ts) {
  std::lock_guard l(mu_);
  for (const auto& [key, turn] : turns_) {
    // Takes the turn's mutex while holding the registry's; taking them in the reverse order
    // elsewhere could deadlock.
    if (turn->channel() == channel && turn->hasMessage(ts)) return turn;
  }
  return nullptr;
}

}  // namespace qb
