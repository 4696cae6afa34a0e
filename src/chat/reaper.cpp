/*
 * Decides whether an idle container is to be stopped, words the log line and the notice, and
 * repeats a given pass on a fixed beat.
 */
#include "chat/reaper.h"

#include <fmt/format.h>

#include "chat/texts.h"
#include "host/node.h"

namespace qb {

std::optional<Reap> reapDecision(const Owner& o, TimePoint now, const Config& cfg,
                                 const std::function<bool(const std::string& machine)>& isBusy) {
  if (isBusy(o.Machine)) return std::nullopt;
  IdleLimit l = idleLimit(&o, cfg);
  // An idle time equal to the limit is already enough to stop.
  if (l.indefinite || now - o.LastActive < l.limit) return std::nullopt;
  Time since = std::chrono::floor<std::chrono::seconds>(o.LastActive);
  return Reap{o, l.limit,
              fmt::format("cleanup: stopping {} on {} (idle since {})", o.Machine, o.Node,
                          formatRFC3339(since)),
              fmt::format("I stopped the container after {} without use. Its files are kept. "
                          "Message me anytime to start it again, or use `keep` to change how long "
                          "it waits.",
                          human(l.limit))};
}

void reaper(const Context& ctx, const std::function<void()>& pass, Duration period) {
  auto next = Clock::now();
  while (!ctx.done()) {
    pass();
    auto now = Clock::now();
    // Ticks stay on the grid set by the start. With a period of 10 minutes, a first pass of 25
    // minutes moves next to 30, so the sleep lasts 5.
    do {
      next += period;
    } while (next <= now);
    if (!ctx.sleep(next - now)) return;
  }
}

}  // namespace qb
