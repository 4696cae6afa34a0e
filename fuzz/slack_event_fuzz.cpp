// An events_api payload as the bot reads it; a top-level message then goes to the dispatcher,
// as the bot would send it, and every message gets its session title and stop-word check.
#include "chat.h"
#include "chat/bot.h"
#include "chat/event.h"
#include "chat/stop.h"
#include "fuzz.h"

QB_FUZZ_TARGET(slack_event) {
  auto payload = qb::parseJson(qb::fuzz::text(data, size));
  if (!payload) return;
  const qb::chatEvent ev = qb::decodeEvent(*payload, "UBOT");
  if (ev.kind != qb::chatEvent::Kind::Message) return;
  const qb::incoming& m = ev.message;
  (void)qb::Bot::title(m.text);
  (void)qb::isStopWord(m.text);
  if (!m.threadTS.empty()) return;
  qb::fuzz::ChatRig rig;
  (void)rig.commands->command(qb::Context::background().withTimeout(std::chrono::seconds(10)),
                              m.channel, m.user, m.ts, m.text, m.dm);
}
