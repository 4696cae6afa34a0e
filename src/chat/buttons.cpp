// The buttons of the status message and the offline-node prompt, and the note when a node that
// people wait for is back.
#include <set>

#include <fmt/format.h>

#include "chat/bot.h"
#include "chat/dispatch.h"

namespace qb {

namespace {

// The member at key of an object; null when there is none or j is no object.
const JsonValue* member(const JsonValue* j, std::string_view key) {
  return j != nullptr && j->type() == JsonType::Object ? j->find(key) : nullptr;
}

// The text at key of an object; empty when there is none.
std::string field(const JsonValue* j, std::string_view key) {
  const JsonValue* v = member(j, key);
  return v != nullptr && v->type() == JsonType::String ? v->text() : "";
}

// The permission a button needs; empty for none.
Action neededFor(const std::string& actionID) {
  if (actionID == "scale") return "scale";
  // Recreating has no permission of its own and falls under "move".
  if (actionID == "recreate") return "move";
  return "";
}

}  // namespace

void Commands::onInteraction(const Context& ctx, const JsonValue& payload) {
  // Other interaction types, and payloads without a user or channel, are dropped without an
  // answer.
  if (field(&payload, "type") != "block_actions") return;
  std::string user = field(member(&payload, "user"), "id");
  std::string channel = field(member(&payload, "channel"), "id");
  const JsonValue* actions = member(&payload, "actions");
  if (user.empty() || channel.empty() || actions == nullptr || actions->type() != JsonType::Array) {
    return;
  }
  for (const JsonValue& a : actions->items()) {
    onAction(ctx, channel, user, field(&a, "action_id"), field(&a, "value"));
  }
}

void Commands::onAction(const Context& ctx, const std::string& channel, const std::string& user,
                        const std::string& actionID, const std::string& value) {
  // The value is the owner's ID put on the button, so it must be the person pressing or the
  // channel it was pressed in. Value U1 pressed by U1 means that user's own container; pressed by
  // U2 in channel C1 it matches neither and nothing happens.
  if (value != user && value != channel) return;
  const OwnerKind& kind = value == user ? KindUser : KindChannel;
  std::optional<Owner> owner = store_.Owner(value);
  if (Action a = neededFor(actionID); !a.empty() && !permitted(ctx, channel, "", user, kind, a)) {
    return;
  }
  if (actionID == "recreate") {
    // Uses the owner record read above, because the client's key is built from its node and
    // machine. If Recreate() then fails, the next turn simply dials again.
    if (owner) chat_.dropClient(*owner);
    if (auto st = mgr_.Recreate(value); !st) {
      chat_.say(ctx, channel, "", ":warning: " + st.error().message());
      return;
    }
    chat_.say(ctx, channel, "",
              "OK. Your next message starts a fresh container on a healthy node. Old threads "
              "start new sessions when you reply in them.");
    return;
  }
  if (actionID == "wait") {
    // Without a node there is nothing to wait for.
    if (!owner || owner->Node.empty()) return;
    chat_.addWaiting(owner->Node, channel);
    chat_.say(ctx, channel, "",
              fmt::format("OK, waiting for {}. I'll post here when it's back up.", owner->Node));
    return;
  }
  if (actionID != "stop" && actionID != "scale") return;
  // On an offline node neither button can act, so the choice between recreating and waiting is
  // posted as a new message instead.
  if (mgr_.State(owner ? &*owner : nullptr) == State::OnOfflineNode) {
    chat_.deadSlave(ctx, channel, "", value, owner->Node);
    return;
  }
  std::optional<std::string> reply =
      actionID == "stop" ? stopFor(ctx, value) : scaleFor(ctx, value, kind, "up");
  // An empty reply means that there is nothing to post here.
  if (reply) chat_.say(ctx, channel, "", *reply);
}

void Bot::addWaiting(const std::string& node, const std::string& channel) {
  std::lock_guard lock(waitMu_);
  // A set, so pressing Wait several times in a channel still gives one note.
  waiting_[node].insert(channel);
}

void Bot::nodeBack(const std::string& node) {
  std::set<std::string> channels;
  {
    std::lock_guard lock(waitMu_);
    auto it = waiting_.find(node);
    if (it == waiting_.end()) return;
    // The list is taken out under the lock and the notes are posted after it, so Slack calls do
    // not block addWaiting(). Erasing it means a channel is told once for its wait; it must press
    // Wait again to hear of a later outage's end.
    channels = std::move(it->second);
    waiting_.erase(it);
  }
  for (const std::string& channel : channels) {
    // The manager's hook passes no context, hence the background one.
    say(Context::background(), channel, "",
        fmt::format("{} is back up. Message me to pick up where you left off.", node));
  }
}

}  // namespace qb
