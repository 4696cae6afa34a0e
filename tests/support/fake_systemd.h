// systemd-machined, systemd's manager and `systemd-run` as the host code sees them, played on a
// private bus: containers "boot" as test agents on loopback addresses of their own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/paths.h"
#include "support/test_agent.h"
#include "support/test_bus.h"

namespace sdbus {
class IConnection;
class IObject;
class IProxy;
}  // namespace sdbus

namespace qb::test {

// Starts a TestBus with a service that owns "org.freedesktop.machine1" and
// "org.freedesktop.systemd1", and puts a `systemd-run` stand-in first on PATH. The stand-in
// hands its arguments to the service, which registers the machine (named by --machine=) and
// starts a TestAgent for it on port 1984 of a fresh loopback address, with the secret from the
// bound agent environment file. KillMachine unregisters the machine and stops its agent.
// Everything is stopped and waited for by the destructor; PATH is restored.
class FakeSystemd {
 public:
  FakeSystemd();
  ~FakeSystemd();
  FakeSystemd(const FakeSystemd&) = delete;
  FakeSystemd& operator=(const FakeSystemd&) = delete;

  // One call to machined's or systemd's manager: "KillMachine" {"u-a", "leader", "38"};
  // SetUnitProperties' properties read "MemoryMax=t:2147483648" (name, D-Bus type, value).
  struct Call {
    std::string method;
    std::vector<std::string> args;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls() const;
  std::vector<Call> calls(const std::string& method) const;
  // The argument lists systemd-run was given, oldest first.
  std::vector<std::vector<std::string>> runs() const;

  // What later systemd-run calls do: register the machine (the default), fail with the exit
  // code and output, or succeed without the machine ever registering.
  enum class RunMode { Register, Fail, NeverRegister };
  void setRunMode(RunMode mode, int exitCode = 1, std::string output = "");
  // Agents started later answer /status with 503 this many times, then 200; -1 (the default)
  // keeps them at 503 until told otherwise through agent().
  void setAgentsReadyAfter(int n);
  // KillMachine is answered but the machine keeps running.
  void setIgnoreKill(bool ignore);

  // How a machine's object answers for its "Timestamp".
  enum class Timestamp { Valid, Missing, NotUnsigned };
  // Registers a machine without an agent, as another tool (or an earlier run) would have.
  void addMachine(const std::string& name, Timestamp ts = Timestamp::Valid);
  // Registers a running machine with its agent, as systemd-run would have.
  void startMachine(const std::string& name, const std::string& secret);
  // The machine stops on its own.
  void removeMachine(const std::string& name);
  bool registered(const std::string& name) const;
  // The registration time in microseconds since the epoch.
  uint64_t timestamp(const std::string& name) const;

  // The (family, bytes) list GetMachineAddresses returns for a machine; a registered machine
  // starts with an IPv6 link-local, an IPv4 link-local and its loopback address, in that order.
  void setAddresses(const std::string& name,
                    std::vector<std::pair<int32_t, std::vector<uint8_t>>> addresses);
  // The agent of a machine started through systemd-run, or nullptr.
  TestAgent* agent(const std::string& name);

  struct Machine;
  struct Service;

 private:
  void control(const char* method, const std::string& name);

  TestBus bus_;
  TempDir bin_;
  std::optional<std::string> oldPath_;
  std::unique_ptr<Service> service_;
  std::mutex controlMu_;
  std::unique_ptr<sdbus::IConnection> controlConn_;
  std::unique_ptr<sdbus::IProxy> control_;
};

// A loopback address (127.x.y.z) that no other test of this program uses, for listeners of a
// test's own.
std::string freeLoopback();

}  // namespace qb::test
