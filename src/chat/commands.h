// The chat commands' grammars and replies: how a top-level message splits into a command word
// and arguments, the `scale`, `keep` and `storage` argument parsers, which permission a command
// needs, and the reply texts built from what the manager answered. Pure functions: the bot
// makes the manager and store calls and posts the texts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/context.h"
#include "platform/error.h"
#include "scheduling/errors.h"
#include "scheduling/manager.h"
#include "startup/config.h"
#include "startup/sizes.h"
#include "state/permissions.h"
#include "state/store.h"

namespace qb {

// A top-level message's text as the dispatcher reads it: split at the first blank (the space
// character only); word lower-cased and without trailing ".", "!", "?"; args trimmed and without
// trailing blanks, ".", "!", "?".
struct CommandLine {
  std::string word;
  std::string args;
};
CommandLine splitCommand(std::string_view text);

// The dispatcher's choice of reply for a word (as splitCommand gives it) and its arguments.
// None: no command (unknown words, and the argument-less commands given arguments); the message
// goes to the agent. "move" and "migrate" are None: the move command takes them before this.
// Scale, Keep and Storage may still turn out to be no command when their parser says so.
enum class CommandKind {
  None,
  Help,
  Sessions,
  Status,
  Stop,
  Scale,
  Keep,
  Nodes,
  Permissions,
  Storage
};
CommandKind route(std::string_view word, std::string_view args);

// Words whose command is refused while the container is moved or its node is offline, whatever
// the arguments: "stop", "scale", "storage", "disk".
bool refusedWhileBlocked(std::string_view word);

// The `keep` request.
struct keepSetting {
  bool show = false;
  bool reset = false;
  bool indefinite = false;
  Duration limit{0};

  bool operator==(const keepSetting&) const = default;
};

// Every parser answers errNotCommand when its arguments are not a request of its command at
// all; any other error's text is meant for the user. Input of any length and bytes is safe.
Result<Size> parseScale(std::string_view args, Size current);
Result<keepSetting> parseKeep(std::string_view args);
// The idle-timeout text of `keep`: "3 days", "1d12h", "2w", "90 minutes", "24h12h".
Result<Duration> parseIdleDuration(std::string_view text);
// The new minimum and maximum, in MB; one not named keeps its current value.
Result<std::pair<int64_t, int64_t>> parseStorage(std::string_view args, int64_t currentMin,
                                                 int64_t currentMax);

// The action word (lower case) and arguments need, or "" when they need none.
Action neededPermission(std::string_view word, std::string_view args);

// The shortest plain decimal that reads back to v (4, 3.5, 0.25).
std::string plainDecimal(double v);

// Replies. nullopt means the arguments were no request of the command: the message goes to the
// agent. explain words the errors shared with the other chat replies (full nodes, every node
// maxed out); running is asked only when the reply depends on it.
std::optional<std::string> scaleReply(const ResizeResult& r, const Config& cfg,
                                      const std::function<std::string(const Error&)>& explain,
                                      const std::function<bool()>& running);

// What `keep` should store as the owner's IdleTimeout (0 default, Indefinite, or a limit), or
// the reply that refuses it. s must not be a show request.
struct KeepDecision {
  std::optional<Duration> setting;
  std::string refusal;
};
KeepDecision decideKeep(const keepSetting& s, const Config& cfg);
// "This container stops when unused for 6h (default)." for `keep` alone.
std::string keepShowReply(const Owner* owner, const Config& cfg);
// The reply once setting is stored; owner is the updated record.
std::string keepDoneReply(const Owner* owner, const Config& cfg);

// "Home folder storage: ..." for `storage` alone; describeStorage's text.
std::string storageShowReply(const std::string& storageText);
// The reply to a storage change; nullopt as above.
std::optional<std::string> storageReply(const StorageResult& r, const Config& cfg);

// `stop`'s fixed replies.
inline const std::string kNotRunning = "The container isn't running.";
inline const std::string kStopping =
    "Shutting down the container. Its files are kept. Message me anytime to start it again.";
// ":warning: Couldn't stop it: " and the error.
std::string stopFailedReply(const Error& err);

}  // namespace qb
