// The process-wide logger: one line per call on standard error, prefixed by the local time
// as "2026/12/15 10:04:05 ".
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qb {

void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Writes the message as one log line and ends the process with status 1, without clean-up.
[[noreturn]] void fatal(std::string_view message);

// Replaces where finished lines (prefix included, no line feed) go; an empty function restores
// standard error. For tests.
void setLogSink(std::function<void(std::string_view)> sink);

// The prefix for a given moment, in local time.
std::string logPrefix(std::time_t t);

}  // namespace qb
