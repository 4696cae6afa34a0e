// A Slack interaction payload (a button pressed under one of the bot's messages), as the
// commands take it.
#include "chat.h"
#include "fuzz.h"
#include "platform/json.h"

QB_FUZZ_TARGET(slack_interaction) {
  auto payload = qb::parseJson(qb::fuzz::text(data, size));
  if (!payload || payload->type() != qb::JsonType::Object) return;
  qb::fuzz::ChatRig rig;
  rig.commands->onInteraction(qb::Context::background().withTimeout(std::chrono::seconds(10)),
                              *payload);
}
