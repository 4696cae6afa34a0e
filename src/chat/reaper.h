// The idle reaper's decisions: which running containers have been unused past their owner's
// idle limit, and the texts for stopping them. The bot powers them off and posts the notices.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/context.h"
#include "startup/config.h"
#include "state/store.h"

namespace qb {

// One container to stop.
struct Reap {
  Owner owner;
  // The idle limit that ran out.
  Duration limit{0};
  // "cleanup: stopping u-x on node (idle since 2026-12-15T10:04:05Z)", logged before the stop.
  std::string logLine;
  // Posted at the top level with owner.ID as the channel once the container is stopped.
  std::string notice;
};

// Whether the idle reaper stops this running container now: not while a prompt is in flight on
// it, never when its owner keeps it indefinitely, and only once it has been unused for its idle
// limit. Asked right before each power-off, so that the busy check is as late as it can be.
std::optional<Reap> reapDecision(const Owner& owner, TimePoint now, const Config& cfg,
                                 const std::function<bool(const std::string& machine)>& isBusy);

// Runs pass at once and then every period until ctx ends; passes never overlap, and a pass that
// overruns a period skips the ticks it missed.
void reaper(const Context& ctx, const std::function<void()>& pass,
            Duration period = std::chrono::minutes(10));

}  // namespace qb
