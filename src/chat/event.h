// An events_api payload as the bot reads it: a message addressed to it, a stop reaction, or
// nothing it acts on. Kept apart from the bot so outside input can be decoded without a bot.
#pragma once

#include <string>
#include <string_view>

#include "platform/json.h"

namespace qb {

// One chat message addressed to the bot.
struct incoming {
  std::string user;
  std::string channel;
  std::string ts;
  std::string threadTS;  // empty when not a reply in a thread
  std::string text;
  bool dm = false;
};

// The stop reaction on a message, by someone other than the bot.
struct stopReaction {
  std::string user;
  std::string channel;
  std::string ts;
};

struct chatEvent {
  enum class Kind { Ignored, Message, StopReaction };
  Kind kind = Kind::Ignored;
  incoming message;       // Message
  stopReaction reaction;  // StopReaction
};

// Malformed payloads are logged (with the field path, never the text) and ignored.
chatEvent decodeEvent(const JsonValue& payload, std::string_view botID);

}  // namespace qb
