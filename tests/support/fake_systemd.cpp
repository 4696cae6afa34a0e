/*
 * Takes the places of systemd and machined on the system bus, and of the systemd-run program,
 * while a test runs. One connection owns both bus names and serves their objects from its event
 * loop thread; a second one carries the test's own requests to add, start or remove machines, so
 * that these changes also happen on that thread. A link put first in PATH makes systemd-run a
 * small program that sends its arguments back to the SystemdRun method here, which records them
 * and may boot a machine with a test agent. The bus thread and the test's threads share the state
 * in Service under its mutex, which must not be held while a bus call is awaited.
 */
#include "support/fake_systemd.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

namespace qb::test {

namespace {

constexpr const char* kMachined = "org.freedesktop.machine1";
constexpr const char* kMachinedManager = "org.freedesktop.machine1.Manager";
constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kSystemdManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kTestPath = "/org/quaybox/test";
constexpr const char* kTestIface = "org.quaybox.Test";
// The leading colon ties the match to the target half of a SOURCE:TARGET argument.
constexpr const char* kEnvTarget = ":/var/lib/quaybox/agent.env";

using AddressList = std::vector<std::pair<int32_t, std::vector<uint8_t>>>;

// Elements of a D-Bus object path may hold only letters, digits and underscores, so other bytes
// become an underscore and two hex digits: "u-a" ends the path as "u_2da". The underscore is
// escaped too, which keeps different names from sharing a path.
std::string objectPath(const std::string& name) {
  std::string path = "/org/freedesktop/machine1/machine/";
  for (unsigned char c : name) {
    if (std::isalnum(c)) {
      path += static_cast<char>(c);
    } else {
      path += fmt::format("_{:02x}", c);
    }
  }
  return path;
}

// Wall clock time in microseconds since the epoch, the form in which machined gives a machine's
// Timestamp.
uint64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Loopback addresses handed to containers, from a random start so that test programs running
// side by side rarely meet.
std::array<uint8_t, 4> nextLoopback() {
  static std::atomic<uint32_t> next = [] {
    std::random_device rd;
    return static_cast<uint32_t>(rd());
  }();
  while (true) {
    uint32_t n = next++ & 0xffffff;
    std::array<uint8_t, 4> ip{127, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    if (ip[3] != 0 && ip[3] != 255 && n != 1) return ip;
  }
}

// The first match wins: "--machine=" finds "u-a" in "--machine=u-a". No match gives an empty
// string.
std::string argValue(const std::vector<std::string>& args, std::string_view prefix) {
  for (const auto& a : args) {
    if (a.starts_with(prefix)) return a.substr(prefix.size());
  }
  return "";
}

// The secret from the agent environment file that the arguments bind into the container.
std::string secretFromArgs(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    // SOURCE:TARGET, perhaps followed by ":OPTIONS".
    auto target = a.find(kEnvTarget);
    if (!a.starts_with("--bind-ro=") || target == std::string::npos) continue;
    auto end = target + std::string_view(kEnvTarget).size();
    // The target must end here or be followed by options, so a longer file name that merely begins
    // the same way is passed over.
    if (end != a.size() && a[end] != ':') continue;
    // 10 is the length of "--bind-ro=". With the source "/t/e" the colon stands at 14, so 4
    // characters are taken.
    std::string path = a.substr(10, target - 10);
    std::string text = readFile(path);
    std::string_view key = "GOOSE_SERVER__SECRET_KEY=\"";
    auto at = text.find(key);
    if (at == std::string::npos) return "";
    std::string secret;
    for (size_t i = at + key.size(); i < text.size() && text[i] != '"'; ++i) {
      // A backslash is dropped and the character after it kept as it is, so an escaped quote
      // becomes part of the secret instead of ending it.
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      secret += text[i];
    }
    return secret;
  }
  return "";
}

// Keeps the D-Bus type code beside the value, so that a test notices a number sent with the wrong
// type: an unsigned 64-bit 1024 gives "t:1024", a double 0.5 gives "d:0.5". Other types give just
// their code.
std::string describe(const sdbus::Variant& v) {
  std::string type = v.peekValueType();
  if (type == "t") return fmt::format("t:{}", v.get<uint64_t>());
  if (type == "x") return fmt::format("x:{}", v.get<int64_t>());
  if (type == "d") return fmt::format("d:{}", v.get<double>());
  if (type == "s") return fmt::format("s:{}", v.get<std::string>());
  return type;
}

}  // namespace

struct FakeSystemd::Machine {
  uint64_t timestamp = 0;
  std::string path;
  AddressList addresses;
  // Null for Timestamp::Missing: the path is still reported, but nothing answers there.
  std::unique_ptr<sdbus::IObject> object;
  // Set only by boot; null for machines that came through AddMachine.
  std::unique_ptr<TestAgent> agent;
};

struct FakeSystemd::Service {
  // Guards the plain data down to pendingTimestamps. The bus objects below it are made before the
  // event loop starts and dropped after it ends, so they need no lock.
  mutable std::mutex mu;
  std::map<std::string, std::unique_ptr<Machine>> machines;
  std::vector<std::string> order;  // registration order, as machined lists them
  std::vector<Call> calls;
  std::vector<std::vector<std::string>> runs;
  RunMode runMode = RunMode::Register;
  int runExitCode = 1;
  std::string runOutput;
  // Read when a machine boots, so a change reaches only machines started later. A negative value
  // leaves the agent's own default.
  int agentsReadyAfter = -1;
  bool ignoreKill = false;
  // Left here by addMachine for the AddMachine handler, because that bus call carries only the
  // name.
  std::map<std::string, Timestamp> pendingTimestamps;

  std::unique_ptr<sdbus::IConnection> conn;
  std::unique_ptr<sdbus::IObject> machined;
  std::unique_ptr<sdbus::IObject> systemd;
  std::unique_ptr<sdbus::IObject> test;

  void record(std::string method, std::vector<std::string> args) {
    std::lock_guard l(mu);
    calls.push_back({std::move(method), std::move(args)});
  }

  [[noreturn]] static void noSuchMachine(const std::string& name) {
    // sdbus-c++ sends an sdbus::Error thrown in a handler back to the caller as an error reply.
    throw sdbus::Error("org.freedesktop.machine1.NoSuchMachine",
                       fmt::format("No machine '{}' known", name));
  }

  // Runs on the bus thread, like every change to machine objects.
  std::unique_ptr<Machine> makeMachine(const std::string& name, Timestamp ts) {
    auto m = std::make_unique<Machine>();
    m->timestamp = nowMicros();
    m->path = objectPath(name);
    if (ts != Timestamp::Missing) {
      m->object = sdbus::createObject(*conn, m->path);
      constexpr const char* iface = "org.freedesktop.machine1.Machine";
      if (ts == Timestamp::Valid) {
        // The getter holds its own copy of the time, so it needs neither the lock nor the Machine.
        m->object->registerProperty("Timestamp").onInterface(iface).withGetter([t = m->timestamp] {
          return t;
        });
      } else {
        // The property exists but is a string, so a client that reads it as a number gets a type
        // error.
        m->object->registerProperty("Timestamp").onInterface(iface).withGetter([] {
          return std::string("yesterday");
        });
      }
      m->object->finishRegistration();
    }
    return m;
  }

  void insert(const std::string& name, std::unique_ptr<Machine> m) {
    std::lock_guard l(mu);
    machines[name] = std::move(m);
    order.push_back(name);
  }

  std::unique_ptr<Machine> take(const std::string& name) {
    std::lock_guard l(mu);
    auto it = machines.find(name);
    if (it == machines.end()) return nullptr;
    // Ownership goes to the caller, so the machine's bus object and agent are destroyed after the
    // lock is released.
    auto m = std::move(it->second);
    machines.erase(it);
    std::erase(order, name);
    return m;
  }

  std::tuple<int32_t, std::string> systemdRun(const std::vector<std::string>& args) {
    RunMode mode;
    int readyAfter;
    std::string machine = argValue(args, "--machine=");
    {
      std::lock_guard l(mu);
      // Noted before the outcome is decided, so runs that fail are listed too.
      runs.push_back(args);
      mode = runMode;
      readyAfter = agentsReadyAfter;
      if (mode == RunMode::Fail) return {runExitCode, runOutput};
      if (machines.contains(machine)) {
        return {1, fmt::format("Unit spawn-{}.service was already loaded or has a fragment file.\n",
                               machine)};
      }
    }
    // Reports success although no machine will appear, which lets a test see how its caller copes
    // with a container that never registers.
    if (mode == RunMode::NeverRegister) return {0, ""};
    // Called without the lock, since boot ends in insert, which takes it.
    std::string err = boot(machine, secretFromArgs(args), readyAfter);
    if (!err.empty()) return {1, err + "\n"};
    return {0, ""};
  }

  // Registers the machine with an agent of its own; returns what went wrong, if anything.
  std::string boot(const std::string& machine, const std::string& secret, int readyAfter) {
    auto m = makeMachine(machine, Timestamp::Valid);
    // The port is fixed, so each agent needs an address of its own; if one cannot be used, perhaps
    // because another test program has it, the next is tried, up to 20 times.
    for (int attempt = 0; attempt < 20 && !m->agent; ++attempt) {
      auto ip = nextLoopback();
      auto agent =
          TestAgent::start(fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]), 1984, secret);
      if (!agent) continue;
      m->agent = std::move(*agent);
      // 10 and 2 are Linux's AF_INET6 and AF_INET. Two link-local addresses come before the one
      // the agent was started on, so a caller that simply takes the first will not reach it.
      m->addresses = {{10, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}},
                      {2, {169, 254, ip[2], ip[3]}},
                      {2, {ip.begin(), ip.end()}}};
    }
    if (!m->agent) return "no free loopback address for the test agent";
    if (readyAfter >= 0) m->agent->readyAfter(readyAfter);
    // Registered last, so that no lookup finds the machine before its agent has been started.
    insert(machine, std::move(m));
    return "";
  }

  void registerAll() {
    machined = sdbus::createObject(*conn, "/org/freedesktop/machine1");
    machined->registerMethod("ListMachines").onInterface(kMachinedManager).implementedAs([this] {
      // record takes the mutex itself, so the handlers call it before locking, and calls that end
      // in an error are logged too.
      record("ListMachines", {});
      std::vector<sdbus::Struct<std::string, std::string, std::string, sdbus::ObjectPath>> out;
      std::lock_guard l(mu);
      for (const auto& name : order) {
        out.emplace_back(name, "container", "systemd-nspawn", machines.at(name)->path);
      }
      return out;
    });
    machined->registerMethod("GetMachine")
        .onInterface(kMachinedManager)
        .implementedAs([this](const std::string& name) {
          record("GetMachine", {name});
          std::lock_guard l(mu);
          auto it = machines.find(name);
          if (it == machines.end()) noSuchMachine(name);
          return sdbus::ObjectPath(it->second->path);
        });
    machined->registerMethod("GetMachineAddresses")
        .onInterface(kMachinedManager)
        .implementedAs([this](const std::string& name) {
          record("GetMachineAddresses", {name});
          std::vector<sdbus::Struct<int32_t, std::vector<uint8_t>>> out;
          std::lock_guard l(mu);
          auto it = machines.find(name);
          if (it == machines.end()) noSuchMachine(name);
          for (const auto& [family, bytes] : it->second->addresses) out.emplace_back(family, bytes);
          return out;
        });
    machined->registerMethod("KillMachine")
        .onInterface(kMachinedManager)
        .implementedAs([this](const std::string& name, const std::string& who, int32_t signal) {
          record("KillMachine", {name, who, std::to_string(signal)});
          bool ignore;
          {
            std::lock_guard l(mu);
            if (!machines.contains(name)) noSuchMachine(name);
            ignore = ignoreKill;
          }
          // With ignoreKill set the call still succeeds, but the machine stays registered, like a
          // container that does not react to the signal.
          if (!ignore) take(name);
        });
    machined->finishRegistration();

    systemd = sdbus::createObject(*conn, "/org/freedesktop/systemd1");
    systemd->registerMethod("SetUnitProperties")
        .onInterface(kSystemdManager)
        .implementedAs(
            [this](const std::string& unit, bool runtime,
                   const std::vector<sdbus::Struct<std::string, sdbus::Variant>>& props) {
              std::vector<std::string> args{unit, runtime ? "true" : "false"};
              for (const auto& p : props)
                args.push_back(std::get<0>(p) + "=" + describe(std::get<1>(p)));
              record("SetUnitProperties", std::move(args));
              std::lock_guard l(mu);
              for (const auto& [name, m] : machines) {
                // Only units of registered machines exist: "spawn-u-a.service" is found while
                // "u-a" is registered.
                if (unit == "spawn-" + name + ".service") return;
              }
              throw sdbus::Error("org.freedesktop.systemd1.NoSuchUnit",
                                 fmt::format("Unit {} not found.", unit));
            });
    systemd->finishRegistration();

    test = sdbus::createObject(*conn, kTestPath);
    test->registerMethod("SystemdRun")
        .onInterface(kTestIface)
        .implementedAs([this](const std::vector<std::string>& args) { return systemdRun(args); });
    test->registerMethod("AddMachine")
        .onInterface(kTestIface)
        .implementedAs([this](const std::string& name) {
          Timestamp ts;
          {
            std::lock_guard l(mu);
            ts = pendingTimestamps[name];
            // Used up by this call, so a later machine of the same name does not inherit it.
            pendingTimestamps.erase(name);
          }
          insert(name, makeMachine(name, ts));
        });
    test->registerMethod("StartMachine")
        .onInterface(kTestIface)
        .implementedAs([this](const std::string& name, const std::string& secret) {
          int readyAfter;
          {
            std::lock_guard l(mu);
            readyAfter = agentsReadyAfter;
          }
          std::string err = boot(name, secret, readyAfter);
          // Reaches the test as an exception out of startMachine.
          if (!err.empty()) throw sdbus::Error("org.quaybox.Test.Failed", err);
        });
    test->registerMethod("RemoveMachine")
        .onInterface(kTestIface)
        .implementedAs([this](const std::string& name) { take(name); });
    test->finishRegistration();
  }
};

FakeSystemd::FakeSystemd() : service_(std::make_unique<Service>()) {
  std::filesystem::create_symlink(QB_FAKE_SYSTEMD_RUN, bin_ / "systemd-run");
  const char* path = std::getenv("PATH");
  if (path) oldPath_ = path;
  // Putting the folder first makes a search for systemd-run find the link, while other programs
  // are still found as before.
  setenv("PATH", (bin_.path().string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);

  service_->conn = sdbus::createSystemBusConnection(kMachined);
  service_->conn->requestName(kSystemd);
  // Every object is in place before the event loop starts, so no request meets a half-built
  // service.
  service_->registerAll();
  service_->conn->enterEventLoopAsync();

  controlConn_ = sdbus::createSystemBusConnection();
  control_ = sdbus::createProxy(*controlConn_, kMachined, kTestPath);
}

FakeSystemd::~FakeSystemd() {
  control_.reset();
  controlConn_.reset();
  // Stops the bus thread first; after that the state can be taken apart without the lock.
  service_->conn->leaveEventLoop();
  // Machines hold bus objects made on conn, so they and the objects below must go before the
  // connection does.
  service_->machines.clear();
  service_->test.reset();
  service_->systemd.reset();
  service_->machined.reset();
  service_->conn.reset();
  // A PATH that was not set at the start is removed again, not left empty.
  if (oldPath_) {
    setenv("PATH", oldPath_->c_str(), 1);
  } else {
    unsetenv("PATH");
  }
}

void FakeSystemd::control(const char* method, const std::string& name) {
  std::lock_guard l(controlMu_);
  // With no results asked for, the call is sent when the statement ends, and it waits for the
  // reply, so the change is complete on return. controlMu_ lets several test threads share the
  // proxy.
  control_->callMethod(method).onInterface(kTestIface).withArguments(name);
}

std::vector<FakeSystemd::Call> FakeSystemd::calls() const {
  std::lock_guard l(service_->mu);
  return service_->calls;
}

std::vector<FakeSystemd::Call> FakeSystemd::calls(const std::string& method) const {
  std::vector<Call> out;
  for (auto& c : calls()) {
    // calls() returned a copy, so moving out of its entries leaves the log intact.
    if (c.method == method) out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::vector<std::string>> FakeSystemd::runs() const {
  std::lock_guard l(service_->mu);
  return service_->runs;
}

void FakeSystemd::setRunMode(RunMode mode, int exitCode, std::string output) {
  std::lock_guard l(service_->mu);
  // The exit code and output are used only in RunMode::Fail.
  service_->runMode = mode;
  service_->runExitCode = exitCode;
  service_->runOutput = std::move(output);
}

void FakeSystemd::setAgentsReadyAfter(int n) {
  std::lock_guard l(service_->mu);
  service_->agentsReadyAfter = n;
}

void FakeSystemd::setIgnoreKill(bool ignore) {
  std::lock_guard l(service_->mu);
  service_->ignoreKill = ignore;
}

void FakeSystemd::addMachine(const std::string& name, Timestamp ts) {
  {
    std::lock_guard l(service_->mu);
    service_->pendingTimestamps[name] = ts;
  }
  // The mutex must be free by now: the handler locks it on the bus thread while this thread waits
  // for the reply.
  control("AddMachine", name);
}

void FakeSystemd::startMachine(const std::string& name, const std::string& secret) {
  std::lock_guard l(controlMu_);
  control_->callMethod("StartMachine").onInterface(kTestIface).withArguments(name, secret);
}

std::string freeLoopback() {
  // Comes from the same sequence as the agents' addresses, so a test's own server does not land on
  // one just given to a container.
  auto ip = nextLoopback();
  return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
}

void FakeSystemd::removeMachine(const std::string& name) {
  // Removing a name that is not registered succeeds and changes nothing.
  control("RemoveMachine", name);
}

bool FakeSystemd::registered(const std::string& name) const {
  std::lock_guard l(service_->mu);
  return service_->machines.contains(name);
}

uint64_t FakeSystemd::timestamp(const std::string& name) const {
  std::lock_guard l(service_->mu);
  // Throws std::out_of_range for a name that is not registered. The value is kept even when the
  // bus property is absent or malformed.
  return service_->machines.at(name)->timestamp;
}

void FakeSystemd::setAddresses(const std::string& name, AddressList addresses) {
  std::lock_guard l(service_->mu);
  // Replaces the whole list, including the address of the agent, which itself keeps running where
  // it was started.
  service_->machines.at(name)->addresses = std::move(addresses);
}

TestAgent* FakeSystemd::agent(const std::string& name) {
  std::lock_guard l(service_->mu);
  auto it = service_->machines.find(name);
  // Null both for an unknown name and for a machine without an agent. The machine owns the agent,
  // so the pointer is good only until the machine is removed or killed.
  return it == service_->machines.end() ? nullptr : it->second->agent.get();
}

}  // namespace qb::test
