/*
 * Turns the JSON payload of a Slack event into a chatEvent, or into the default Ignored value when
 * there is nothing to act on. decodeEvent checks the payload's shape, reads the text fields in one
 * pass and then branches on the event type. A mention and a direct message share the final check
 * for channel, ts and user, while a reaction leaves through reactionOf with checks of its own. No
 * state is kept between calls.
 */
#include "chat/event.h"

#include "chat/slack.h"
#include "chat/stop.h"
#include "platform/log.h"
#include "platform/text.h"

namespace qb {

namespace {

// Every occurrence of needle removed.
std::string removeAll(std::string s, const std::string& needle) {
  // The search restarts at the front after each erase, so a needle formed by two joined pieces
  // goes too. The needle must not be empty: an empty one is found at 0 forever.
  for (size_t at; (at = s.find(needle)) != std::string::npos;) s.erase(at, needle.size());
  return s;
}

// A text member of an event object; empty when absent or of another type.
std::string textOf(const JsonValue& obj, std::string_view key) {
  const JsonValue* v = obj.find(key);
  return v != nullptr && v->type() == JsonType::String ? v->text() : "";
}

chatEvent reactionOf(const JsonValue& ev, const std::string& user, std::string_view botID) {
  const JsonValue* item = ev.find("item");
  if (item == nullptr || item->type() != JsonType::Object) return {};
  if (textOf(ev, "reaction") != kStopReaction || textOf(*item, "type") != "message") return {};
  if (user.empty() || user == botID) return {};
  chatEvent out{.kind = chatEvent::Kind::StopReaction};
  out.reaction = {user, textOf(*item, "channel"), textOf(*item, "ts")};
  return out;
}

}  // namespace

chatEvent decodeEvent(const JsonValue& payload, std::string_view botID) {
  const JsonValue* ev = payload.find("event");
  if (ev == nullptr) {
    logf("slack: an events_api payload without an event object was dropped");
    return {};
  }
  const JsonPath root("payload");
  const JsonPath evPath = root.member("event");
  if (ev->type() != JsonType::Object) {
    logf("slack: an events_api payload was dropped: {}", jsonTypeError(*ev, evPath, "an object"));
    return {};
  }
  std::string type, user, channel, ts, threadTS, text, botIDField, channelType, subtype;
  if (auto st = JsonFields(*ev, evPath)("type", type)("user", user)("channel", channel)("ts", ts)(
                    "thread_ts", threadTS)("text", text)("bot_id", botIDField)(
                    "channel_type", channelType)("subtype", subtype)
                    .status();
      !st) {
    logf("slack: an event was dropped: {}", st.error());
    return {};
  }
  // A message whose thread is itself is a top-level message that has replies by now.
  if (threadTS == ts) threadTS.clear();
  chatEvent out{.kind = chatEvent::Kind::Message};
  // The text stays empty until the type is known, because a mention and a direct message are
  // cleaned differently.
  out.message = incoming{user, channel, ts, threadTS, "", false};
  incoming& m = out.message;
  if (type == "app_mention") {
    if (!botIDField.empty()) return {};
    // Slack mentions the bot again for every edit of the message: it acted on the first.
    if (const JsonValue* edited = ev->find("edited");
        edited != nullptr && edited->type() != JsonType::Null) {
      logf("slack: the edit of message {} in {} was left alone", ts, channel);
      return {};
    }
    // The mention is cut out before the entities are decoded, so a typed-out &lt;@U1&gt; is not
    // taken for one. For bot U1, "<@U1> a &amp; b" becomes "a & b".
    m.text = decodeText(trimSpace(removeAll(text, "<@" + std::string(botID) + ">")));
  } else if (type == "message") {
    // The bot's own replies in a direct message arrive as message events too; without the bot_id
    // and user checks it could answer itself.
    if (channelType != "im" || !subtype.empty() || !botIDField.empty() || user.empty() ||
        user == botID) {
      return {};
    }
    m.text = decodeText(trimSpace(text));
    m.dm = true;
  } else if (type == "reaction_added") {
    // Returned before the shared check below, since a reaction's channel and ts sit inside item.
    return reactionOf(*ev, user, botID);
  } else {
    return {};
  }
  if (m.channel.empty() || m.ts.empty() || m.user.empty()) {
    logf("slack: a {} event without channel, ts or user was dropped", type);
    return {};
  }
  return out;
}

}  // namespace qb
