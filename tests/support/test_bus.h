// A private D-Bus daemon that stands in for the system bus while a test runs.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "support/paths.h"

namespace qb::test {

// Starts dbus-daemon on a socket in a fresh folder and points DBUS_SYSTEM_BUS_ADDRESS at it;
// the destructor kills and waits for the daemon and restores the variable.
class TestBus {
 public:
  TestBus();
  ~TestBus();
  TestBus(const TestBus&) = delete;
  TestBus& operator=(const TestBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
  std::optional<std::string> oldAddress_;
};

}  // namespace qb::test
