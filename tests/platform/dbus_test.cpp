/*
 * Checks SystemBus by running its calls against a FakeSystemd that records them and answers from
 * the machines a test has added. Apart from the test without a bus, the fake is built first and
 * the connection made second, since connecting needs a bus to reach. A call returns either a value
 * or an error, so a result is asserted on before it is dereferenced.
 */
#include "platform/dbus.h"

#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_systemd.h"

namespace qb {
namespace {

using test::FakeSystemd;

TEST(SystemBus, MachinedCallsCarryTheirArgumentsAndResults) {
  FakeSystemd fake;
  fake.addMachine("u-a");
  fake.addMachine("other-vm");
  auto bus = SystemBus::connect();
  ASSERT_TRUE(bus) << bus.error().message();

  auto list = (*bus)->ListMachines();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "u-a");
  // The last path element is escaped: '-' is byte 0x2d, so "u-a" becomes "u_2da".
  EXPECT_EQ((*list)[0].objectPath, "/org/freedesktop/machine1/machine/u_2da");
  EXPECT_EQ((*list)[1].name, "other-vm");

  auto path = (*bus)->GetMachine("u-a");
  ASSERT_TRUE(path) << path.error().message();
  auto ts = (*bus)->MachineTimestamp(*path);
  ASSERT_TRUE(ts) << ts.error().message();
  EXPECT_EQ(*ts, fake.timestamp("u-a"));

  // Families 2 and 10 are AF_INET and AF_INET6 on Linux, so the entries hold a 4-byte and a
  // 16-byte address.
  fake.setAddresses(
      "u-a", {{2, {10, 0, 0, 7}}, {10, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}});
  auto addrs = (*bus)->GetMachineAddresses("u-a");
  ASSERT_TRUE(addrs) << addrs.error().message();
  ASSERT_EQ(addrs->size(), 2u);
  EXPECT_EQ((*addrs)[0].family, 2);
  EXPECT_EQ((*addrs)[0].bytes, (std::vector<uint8_t>{10, 0, 0, 7}));
  EXPECT_EQ((*addrs)[1].family, 10);

  ASSERT_TRUE((*bus)->KillMachine("u-a", "leader", 38));
  EXPECT_EQ(fake.calls("KillMachine"),
            (std::vector<FakeSystemd::Call>{{"KillMachine", {"u-a", "leader", "38"}}}));
  EXPECT_FALSE(fake.registered("u-a"));
}

TEST(SystemBus, RemoteErrorsKeepTheirMessage) {
  FakeSystemd fake;
  auto bus = SystemBus::connect();
  ASSERT_TRUE(bus);
  auto path = (*bus)->GetMachine("u-nobody");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "No machine 'u-nobody' known");
  auto set = (*bus)->SetUnitLimits("spawn-u-nobody.service", true, 1, 2);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "Unit spawn-u-nobody.service not found.");
  // The call is recorded although it failed. The limits 1 and 2 went out as two properties of
  // D-Bus type t, an unsigned 64-bit integer.
  EXPECT_EQ(fake.calls("SetUnitProperties"),
            (std::vector<FakeSystemd::Call>{
                {"SetUnitProperties",
                 {"spawn-u-nobody.service", "true", "MemoryMax=t:1", "CPUQuotaPerSecUSec=t:2"}}}));
}

TEST(SystemBus, TimestampThatIsMissingOrNotUnsignedIsAnError) {
  FakeSystemd fake;
  fake.addMachine("u-gone", FakeSystemd::Timestamp::Missing);
  fake.addMachine("u-odd", FakeSystemd::Timestamp::NotUnsigned);
  auto bus = SystemBus::connect();
  ASSERT_TRUE(bus);
  for (const char* name : {"u-gone", "u-odd"}) {
    auto path = (*bus)->GetMachine(name);
    ASSERT_TRUE(path) << name;
    EXPECT_FALSE((*bus)->MachineTimestamp(*path)) << name;
  }
}

TEST(SystemBus, ManyThreadsShareOneConnection) {
  FakeSystemd fake;
  fake.addMachine("u-a");
  auto bus = SystemBus::connect();
  ASSERT_TRUE(bus);
  std::atomic<int> ok{0};
  {
    // The inner scope ends with the jthreads joining, so ok is final before it is checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 25; ++i) {
          // Both calls must succeed to count once: 8 threads times 25 rounds gives 200.
          if ((*bus)->GetMachine("u-a") && (*bus)->ListMachines()) ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok, 200);
}

TEST(SystemBus, ConnectFailsWithoutABus) {
  test::TempDir dir;
  std::string address = "unix:path=" + (dir / "none").string();
  // Points the connection at a socket path that does not exist; the variable is removed right
  // after connecting so that later tests do not see it.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  auto bus = SystemBus::connect();
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  EXPECT_FALSE(bus);
}

TEST(SystemBus, LostConnectionIsOpenedAgainByTheNextCall) {
  // Held by pointer so that the bus can be ended and replaced while the SystemBus object lives on.
  auto fake = std::make_unique<FakeSystemd>();
  fake->addMachine("u-a");
  auto bus = SystemBus::connect();
  ASSERT_TRUE(bus);
  ASSERT_TRUE((*bus)->GetMachine("u-a"));
  // The bus goes away and comes back (at a new address, which connecting reads afresh).
  fake.reset();
  // The call that meets the dead connection fails; it is the one after it that connects again.
  auto lost = (*bus)->ListMachines();
  ASSERT_FALSE(lost);
  fake = std::make_unique<FakeSystemd>();
  fake->addMachine("u-b");
  auto path = (*bus)->GetMachine("u-b");
  ASSERT_TRUE(path) << path.error().message() << " (after " << lost.error().message() << ")";
  EXPECT_TRUE((*bus)->ListMachines());
}

}  // namespace
}  // namespace qb
