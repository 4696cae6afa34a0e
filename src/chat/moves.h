// Moves from chat, the parts that need no Slack: the move command's target, the texts of a
// move's progress and outcome, and the throttle of the progress message. The bot runs the move
// and posts (src/chat/moves.cpp).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "scheduling/manager.h"

namespace qb {

// What every chat reply says of an owner that is being moved.
inline constexpr std::string_view kBeingMoved =
    ":truck: This container is being moved right now. Try again in a moment.";

// The node the move command's arguments name: "" for the best node (no words, or "auto");
// none when the arguments are no move request. Names come out lower-cased.
std::optional<std::string> moveTarget(std::string_view args);

// The progress message's text for one report of the manager.
std::string progressText(const MoveProgress& p);

// Edits the progress message for each report: a new phase at once, within a phase at most once
// every 3 seconds. Called on the moving task only.
class ProgressEditor {
 public:
  explicit ProgressEditor(std::function<void(const std::string& text)> edit,
                          std::function<Clock::time_point()> now = &Clock::now);
  void operator()(const MoveProgress& p);

 private:
  std::function<void(const std::string&)> edit_;
  std::function<Clock::time_point()> now_;
  std::optional<MovePhase> lastPhase_;
  Clock::time_point shownAt_;
};

// A move's last texts: the progress message's final text, and the short outcome added to the
// move thread's first message.
struct MoveOutcome {
  std::string final;
  std::string outcome;
};
// target is the options' Target; nodeNow the owner's node as the state file has it after the
// move ("" without a record).
MoveOutcome moveOutcome(const std::string& target, const MigrateResult& r,
                        const std::string& nodeNow);

}  // namespace qb
