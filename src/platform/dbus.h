// The host's calls to systemd-machined and systemd's manager over the D-Bus system bus.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace qb {

// One entry of machined's ListMachines.
struct MachineEntry {
  std::string name;
  std::string cls;
  std::string service;
  std::string objectPath;
};

// One entry of machined's GetMachineAddresses: family 2 is IPv4 (4 bytes), 10 is IPv6.
struct MachineAddress {
  int32_t family = 0;
  std::vector<uint8_t> bytes;
};

// One connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket). Safe to
// call from many threads at once. A D-Bus error becomes an Error with the remote message. A call
// that finds the connection lost (the bus restarted) fails, and the next call opens it again.
class SystemBus {
 public:
  static Result<std::unique_ptr<SystemBus>> connect();
  ~SystemBus();
  SystemBus(const SystemBus&) = delete;
  SystemBus& operator=(const SystemBus&) = delete;

  Result<std::vector<MachineEntry>> ListMachines();
  // The machine's object path.
  Result<std::string> GetMachine(std::string_view name);
  // The machine object's "Timestamp" (microseconds since the epoch); an error also when the
  // property is not an unsigned 64-bit number.
  Result<uint64_t> MachineTimestamp(std::string_view objectPath);
  Result<std::vector<MachineAddress>> GetMachineAddresses(std::string_view name);
  Status KillMachine(std::string_view name, std::string_view who, int32_t signal);
  // systemd's SetUnitProperties(unit, runtime, [MemoryMax, CPUQuotaPerSecUSec]).
  Status SetUnitLimits(std::string_view unit, bool runtime, uint64_t memoryMaxBytes,
                       uint64_t cpuQuotaPerSecUSec);

 private:
  struct Impl;
  explicit SystemBus(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb
