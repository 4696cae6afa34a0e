// The bot's side of stopping a running turn: the stop word, the stop reaction, the log line.
#include <fmt/format.h>

#include "chat/bot.h"
#include "platform/log.h"

namespace qb {

namespace {

std::string seconds(Duration d) {
  return fmt::format("{:.1f}s", std::chrono::duration<double>(d).count());
}

}  // namespace

bool Bot::stopWord(const Context& ctx, const incoming& m) {
  if (!isStopWord(m.text)) return false;
  auto t = running_.inThread(sessionKey(m.channel, m.threadTS));
  // A prompt that already ended leaves the word to the agent as an ordinary message.
  if (!t || !t->running()) return false;
  if (!mayStop(store_.Permissions(), t->dm(), t->channel(), t->sender(), m.user)) {
    // Named, not mentioned: every refused stop would ping the sender again.
    say(ctx, m.channel, m.threadTS,
        fmt::format("Only {} or this channel's super users can stop this reply.",
                    escapeText(displayName(ctx, t->sender()))));
    return true;
  }
  return stopTurn(t, m.user);
}

void Bot::onReaction(const stopReaction& r) {
  auto t = running_.ofMessage(r.channel, r.ts);
  if (!t || !t->running()) return;
  if (!mayStop(store_.Permissions(), t->dm(), t->channel(), t->sender(), r.user)) {
    logf("stop: {} may not stop the reply in {}; the reaction changes nothing", r.user,
         sessionKey(t->channel(), t->threadTS()));
    return;
  }
  (void)stopTurn(t, r.user);
}

bool Bot::stopTurn(const std::shared_ptr<RunningTurn>& t, const std::string& user) {
  const std::string where = sessionKey(t->channel(), t->threadTS());
  auto out = t->stop();
  switch (out.what) {
    case RunningTurn::Stop::NotRunning:
      return false;
    case RunningTurn::Stop::AlreadyStopping:
      break;
    case RunningTurn::Stop::BeforePrompt:
      logf("stop: {} stopped the reply in {} before the prompt reached the agent", user, where);
      break;
    case RunningTurn::Stop::Cancelled:
      logf("stop: {} stopped the reply in {}; the agent answered the cancel after {}", user, where,
           seconds(out.took));
      break;
    case RunningTurn::Stop::Abandoned:
      logf(
          "stop: {} stopped the reply in {}; the agent did not answer the cancel within {}, so "
          "the reply ended without its answer",
          user, where, seconds(out.took));
      break;
  }
  return true;
}

}  // namespace qb
