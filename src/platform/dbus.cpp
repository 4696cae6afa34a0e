/*
 * Calls the machine manager and systemd through two sdbus-c++ proxies that share one connection.
 * The public calls hand a lambda to Impl::call, which takes the mutex, opens the connection if
 * there is none, runs the lambda and turns a thrown sdbus::Error into a failed Result. An error
 * that means the connection is gone also drops the connection and both proxies, which makes the
 * next call start afresh. Lambdas touch the proxies and conn only while that mutex is held, and
 * new calls must do the same.
 */
#include "platform/dbus.h"

#include <mutex>

#include <sdbus-c++/sdbus-c++.h>

namespace qb {

namespace {

constexpr const char* kMachined = "org.freedesktop.machine1";
constexpr const char* kMachinedPath = "/org/freedesktop/machine1";
constexpr const char* kMachinedManager = "org.freedesktop.machine1.Manager";
constexpr const char* kMachineIface = "org.freedesktop.machine1.Machine";
constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kSystemdPath = "/org/freedesktop/systemd1";
constexpr const char* kSystemdManager = "org.freedesktop.systemd1.Manager";

Error fromSdbus(const sdbus::Error& e) {
  // An error may come without message text; its D-Bus name then stands in, so the Error is not
  // blank.
  return Error(e.getMessage().empty() ? e.getName() : e.getMessage());
}

// Errors of the connection itself rather than answers of the remote side: sd-bus names the
// failed system call ("System.Error.ECONNRESET") or reports the bus as gone.
bool connectionLost(const sdbus::Error& e) {
  const std::string& name = e.getName();
  // An answer such as "org.freedesktop.DBus.Error.UnknownMethod" matches none of these, so the
  // connection is kept.
  return name.starts_with("System.Error.") || name == "org.freedesktop.DBus.Error.Disconnected" ||
         name == "org.freedesktop.DBus.Error.NoServer";
}

}  // namespace

struct SystemBus::Impl {
  // sd-bus connections are not thread-safe: one call at a time.
  std::mutex mu;
  std::unique_ptr<sdbus::IConnection> conn;
  std::unique_ptr<sdbus::IProxy> machined;
  std::unique_ptr<sdbus::IProxy> systemd;

  // Under mu. Throws sdbus::Error.
  void open() {
    auto c = sdbus::createSystemBusConnection();
    machined = sdbus::createProxy(*c, kMachined, kMachinedPath);
    systemd = sdbus::createProxy(*c, kSystemd, kSystemdPath);
    // Set last, because call() takes a non-null conn to mean that both proxies exist. If a step
    // above throws, conn stays null and the next call tries again.
    conn = std::move(c);
  }

  void drop() {
    // The proxies were created on *conn and refer to it, so they go first.
    machined.reset();
    systemd.reset();
    conn.reset();
  }

  // Runs f on the connection, opened again first when an earlier call lost it. A call that
  // loses the connection fails; it is not repeated, since it may have taken effect.
  template <class F>
  auto call(F&& f) -> Result<decltype(f())> {
    std::lock_guard l(mu);
    try {
      if (!conn) open();
      // A Result<void> cannot be built from a void expression, so such an f is run on its own and
      // success is returned empty.
      if constexpr (std::is_void_v<decltype(f())>) {
        f();
        return {};
      } else {
        return f();
      }
    } catch (const sdbus::Error& e) {
      // The guard was taken outside the try block, so mu is still held here and no other call can
      // see a half-dropped state.
      if (connectionLost(e)) drop();
      return fail(fromSdbus(e));
    }
  }
};

SystemBus::SystemBus(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SystemBus::~SystemBus() = default;

Result<std::unique_ptr<SystemBus>> SystemBus::connect() {
  auto impl = std::make_unique<Impl>();
  try {
    impl->open();
  } catch (const sdbus::Error& e) {
    return fail(fromSdbus(e));
  }
  return std::unique_ptr<SystemBus>(new SystemBus(std::move(impl)));
}

Result<std::vector<MachineEntry>> SystemBus::ListMachines() {
  return impl_->call([&] {
    std::vector<sdbus::Struct<std::string, std::string, std::string, sdbus::ObjectPath>> list;
    impl_->machined->callMethod("ListMachines").onInterface(kMachinedManager).storeResultsTo(list);
    std::vector<MachineEntry> out;
    out.reserve(list.size());
    for (auto& m : list) {
      out.push_back({std::get<0>(m), std::get<1>(m), std::get<2>(m), std::get<3>(m)});
    }
    return out;
  });
}

Result<std::string> SystemBus::GetMachine(std::string_view name) {
  return impl_->call([&] {
    sdbus::ObjectPath path;
    impl_->machined->callMethod("GetMachine")
        .onInterface(kMachinedManager)
        .withArguments(std::string(name))
        .storeResultsTo(path);
    return std::string(path);
  });
}

Result<uint64_t> SystemBus::MachineTimestamp(std::string_view objectPath) {
  auto v = impl_->call([&] {
    // This proxy serves one object path and lives for one call. It has to be made inside the
    // lambda, since conn may be null or replaced when the lock is not held.
    auto proxy = sdbus::createProxy(*impl_->conn, kMachined, sdbus::ObjectPath(objectPath));
    return sdbus::Variant(proxy->getProperty("Timestamp").onInterface(kMachineIface));
  });
  if (!v) return fail(v.error());
  // The type is checked on the returned Variant, after the lock is released: get() would throw on
  // a mismatch, and out here nothing would turn that into a Result.
  if (!v->containsValueOfType<uint64_t>()) {
    return fail(errorf("Timestamp of {} is not an unsigned 64-bit number", objectPath));
  }
  return v->get<uint64_t>();
}

Result<std::vector<MachineAddress>> SystemBus::GetMachineAddresses(std::string_view name) {
  return impl_->call([&] {
    std::vector<sdbus::Struct<int32_t, std::vector<uint8_t>>> list;
    impl_->machined->callMethod("GetMachineAddresses")
        .onInterface(kMachinedManager)
        .withArguments(std::string(name))
        .storeResultsTo(list);
    std::vector<MachineAddress> out;
    out.reserve(list.size());
    for (auto& a : list) out.push_back({std::get<0>(a), std::get<1>(a)});
    return out;
  });
}

Status SystemBus::KillMachine(std::string_view name, std::string_view who, int32_t signal) {
  return impl_->call([&] {
    impl_->machined->callMethod("KillMachine")
        .onInterface(kMachinedManager)
        .withArguments(std::string(name), std::string(who), signal);
  });
}

Status SystemBus::SetUnitLimits(std::string_view unit, bool runtime, uint64_t memoryMaxBytes,
                                uint64_t cpuQuotaPerSecUSec) {
  return impl_->call([&] {
    // Each property travels as a name and a variant. The uint64_t arguments fix the D-Bus type
    // inside the variant, so changing their C++ type changes what is sent.
    std::vector<sdbus::Struct<std::string, sdbus::Variant>> props{
        {"MemoryMax", sdbus::Variant(memoryMaxBytes)},
        {"CPUQuotaPerSecUSec", sdbus::Variant(cpuQuotaPerSecUSec)},
    };
    impl_->systemd->callMethod("SetUnitProperties")
        .onInterface(kSystemdManager)
        .withArguments(std::string(unit), runtime, props);
  });
}

}  // namespace qb
