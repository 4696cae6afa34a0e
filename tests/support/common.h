// Small helpers that tests of several suites share. Kept here, not in each file, so that a
// suite's files can also be compiled as one.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/context.h"
#include "state/store.h"
#include "support/paths.h"

namespace qb::test {

inline const Context bg = Context::background();

// A context that ends after limit, for calls that must not hang a failing test.
inline Context soon(Duration limit = std::chrono::seconds(10)) {
  return Context::background().withTimeout(limit);
}

// Polls pred until it holds or limit passes; true if it held.
inline bool waitFor(const std::function<bool()>& pred, Duration limit = std::chrono::seconds(30)) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

inline std::unique_ptr<Store> openStore(const std::filesystem::path& path) {
  auto s = OpenStore(path);
  if (!s) throw std::runtime_error(s.error().message());
  return std::move(*s);
}

// The machine's memory in MB, as /proc/meminfo gives it.
inline int64_t memTotalMB() {
  std::istringstream in(readFile("/proc/meminfo"));
  std::string key;
  int64_t kb = 0;
  while (in >> key >> kb && key != "MemTotal:") in.ignore(1 << 20, '\n');
  return kb / 1024;
}

}  // namespace qb::test
