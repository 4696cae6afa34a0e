// A top-level chat message as the dispatcher takes it. The first byte picks who sends it and
// where (a DM of the manager U1, the channel C1, a stranger).
#include "chat.h"
#include "fuzz.h"

QB_FUZZ_TARGET(chat_command) {
  if (size == 0) return;
  static const char* const users[] = {"U1", "U1", "U2", "U3"};
  const std::string user = users[data[0] & 3];
  const bool dm = (data[0] & 4) != 0;
  const std::string channel = dm ? "D1" : "C1";
  qb::fuzz::ChatRig rig;
  (void)rig.commands->command(qb::Context::background().withTimeout(std::chrono::seconds(10)),
                              channel, user, "1.2", std::string(qb::fuzz::text(data + 1, size - 1)),
                              dm);
}
