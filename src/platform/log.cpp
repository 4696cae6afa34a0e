/*
 * Builds each log line in full before taking the lock, then hands it to the sink or to standard
 * error, so lines from different threads don't mix.
 */
#include "platform/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace qb {

namespace {
// Made on first use, so logging works even during static initialization elsewhere.
std::mutex& logMu() {
  static std::mutex mu;
  return mu;
}
std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}
}  // namespace

std::string logPrefix(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void logLine(std::string_view message) {
  std::string line = logPrefix(std::time(nullptr));
  line.append(message);
  std::lock_guard l(logMu());
  if (sink()) {
    // Runs under the lock, so a sink must not log itself.
    sink()(line);
    return;
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void fatal(std::string_view message) {
  logLine(message);
  std::_Exit(1);
}

void setLogSink(std::function<void(std::string_view)> s) {
  std::lock_guard l(logMu());
  sink() = std::move(s);
}

}  // namespace qb
