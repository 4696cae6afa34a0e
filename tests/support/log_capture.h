// The program's log lines, kept while a LogCapture lives.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/log.h"

namespace qb::test {

// The log sink appends from whichever thread logs, and the readers run on the test's thread, so
// both sides take mu_. The sink holds a pointer to this object, which is why it can't be copied.
class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  // The sink must go before the members it writes to are destroyed.
  ~LogCapture() { setLogSink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  // Every line, each ended by a newline.
  std::string all() {
    std::string out;
    for (const auto& s : lines()) out += s + "\n";
    return out;
  }
  bool has(std::string_view text) {
    std::lock_guard l(mu_);
    return holds(text);
  }
  // Waits until some line holds text.
  bool waitFor(std::string_view text, Duration limit = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    // Lines captured before the call count too, as the condition is checked before the first wait;
    // false means the limit passed.
    return cv_.wait_for(l, limit, [&] { return holds(text); });
  }

 private:
  // The caller must hold mu_.
  bool holds(std::string_view text) const {
    for (const auto& s : lines_) {
      if (s.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace qb::test
