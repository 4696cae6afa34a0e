// The chat texts shared by the commands, the buttons and the idle reaper, built from plain
// inputs: the help text, idle limits, node lines, the status message with its buttons, the
// session and node lists, and the permission refusals and listing. The bot gathers the inputs
// (owner record, state, node views, display names) and posts the results.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/json.h"
#include "scheduling/balance.h"
#include "scheduling/manager.h"
#include "startup/config.h"
#include "state/permissions.h"
#include "state/store.h"

namespace qb {

// Lines joined by line feeds, none at the end.
std::string helpText();

// The owner's own setting when it has one (IdleTimeout not 0), else the configured idle_timeout.
// Kept indefinitely: limit 0 and indefinite true. owner may be null (no record).
struct IdleLimit {
  Duration limit{0};
  bool indefinite = false;
};
IdleLimit idleLimit(const Owner* owner, const Config& cfg);
// "never (kept indefinitely)", "1d12h", or "6h (default)".
std::string describeIdle(const Owner* owner, const Config& cfg);

// One line: what is free on the node, with a warning per overbooked drive.
std::string describeNode(const NodeView& v);

// The home folder's limits; usedMB is what the manager could tell of the home's use (only
// asked when the owner has a node).
std::string describeStorage(const Owner* owner, const Config& cfg, std::optional<int64_t> usedMB);

// A message with Block Kit blocks, posted with text as its "text".
struct ChatMessage {
  std::string text;
  // A JSON array written by JsonWriter; empty for none.
  std::string blocks;
};

// Slack refuses a message whose section holds more text than this.
inline constexpr size_t kSectionTextMax = 3000;

// Block Kit parts for JsonWriter: sections of mrkdwn text (as many as it takes to keep each
// within kSectionTextMax bytes, split at line feeds where it can), and a button whose value is
// the owner ID it was made for (style may be null).
void writeSection(JsonWriter& w, const std::string& text);
void writeButton(JsonWriter& w, const std::string& label, const std::string& actionID,
                 const std::string& value, const char* style = nullptr);

struct StatusInput {
  std::string ownerID;
  OwnerKind kind;
  // Null when the owner has no record yet.
  const Owner* owner = nullptr;
  qb::State state = qb::State::NotCreated;
  // describeStorage of the owner.
  std::string storage;
  // The manager's views in its order (empty when they could not be built) and the offline nodes.
  std::vector<NodeView> views;
  std::vector<std::string> offline;
  TimePoint now;
};
// The `status` message: its text, and buttons "Stop container" and "Scale up" as they apply.
ChatMessage statusMessage(const StatusInput& in, const Config& cfg);

// The `nodes` reply; ownerNode ("" without a record) is marked as this container's.
std::string nodesList(const std::vector<NodeView>& views, const std::vector<std::string>& offline,
                      const std::string& ownerNode);

// The session's thread permalink, or none when Slack could not give one.
using Permalink = std::function<std::optional<std::string>(const Session&)>;
// The `sessions` reply over the sessions newest first (the caller takes at most 15). Creation
// times are shown in the local zone, in which the state file writes them.
std::string sessionList(const std::vector<Session>& sessions, const Permalink& permalink);

// A user's display name (the ID itself when Slack cannot say).
using NameLookup = std::function<std::string(const std::string& userID)>;
// The refusal to post when the rules do not allow user the action for this kind and channel;
// none when allowed. Holders are named in the order of their IDs.
std::optional<std::string> refusalFor(const PermissionsConfig& rules, const OwnerKind& kind,
                                      const std::string& channel, const std::string& user,
                                      const Action& action, const NameLookup& nameOf);
// The `permissions` reply.
std::string permissionsList(const PermissionsConfig& rules, const std::string& channel,
                            const OwnerKind& kind, const NameLookup& nameOf);

}  // namespace qb
