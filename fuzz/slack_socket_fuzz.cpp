// Slack's Socket Mode messages (one per line), each acknowledged and sorted as the connection
// does; the envelopes handed on keep their payload for the bot.
#include "chat/slack.h"
#include "fuzz.h"
#include "peer.h"

QB_FUZZ_TARGET(slack_socket) {
  qb::WebAPI api("http://127.0.0.1:9/api/", "xoxb-fuzz", "xapp-fuzz");
  qb::SocketMode sm(api);
  qb::fuzz::ScriptedConn acks({});
  const qb::Context ctx = qb::Context::background();
  size_t handed = 0;
  bool hello = false, disconnect = false;
  for (const auto& batch : qb::fuzz::batches(qb::fuzz::text(data, size))) {
    for (const auto& m : batch) {
      sm.handle(ctx, acks, m, hello, disconnect, [&](qb::Envelope env) {
        handed += env.Payload.items().size() + static_cast<size_t>(env.RetryAttempt != 0);
        if (const qb::JsonValue* ev = env.Payload.find("event")) (void)ev->find("type");
      });
    }
  }
}
