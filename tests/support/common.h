// Small helpers that tests of several suites share. Kept here, not in each file, so that a
// suite's files can also be compiled as one.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/context.h"
#include "state/store.h"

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

}  // namespace qb::test
