// A master in this process and a real quaybox in slave mode on loopback, each with its own
// configuration; the slave's containers run under the fake systemd on its own btrfs drive.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "scheduling/manager.h"
#include "state/store.h"
#include "support/btrfs_image.h"
#include "support/common.h"
#include "support/fake_node.h"
#include "support/fake_systemd.h"
#include "support/paths.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// Written into both the slave's TOML file and the master's Config, so the two ends hold the same
// cluster secret.
constexpr char kE2eSecret[] = "e2e-0123456789abcdef";

using test::soon;

// A failed start is recorded as a test failure and gives null, so callers must check the pointer
// before using it.
std::unique_ptr<ChildProcess> startSlave(const std::string& config) {
  std::string binary = (test::binaryDir() / "quaybox").string();
  auto child =
      ChildProcess::start(Context::background(), {binary, "-config", config, "-mode", "slave"}, {});
  EXPECT_TRUE(child) << child.error().message();
  return child ? std::move(*child) : nullptr;
}

// Polls until the manager sees the node online (want true) or offline (want false).
bool waitOnline(Manager& m, const std::string& name, bool want, Duration limit) {
  // The deadline is tested before each look: a limit of zero returns false without asking the
  // manager at all.
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    auto n = m.node(name);
    if (n.has_value() == want) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(EndToEnd, ASlaveJoinsRunsAContainerWhoseAgentAnswersAndComesBackAfterAKill) {
  // Locals are destroyed in reverse order, so the fake systemd, the drive and the folder outlive
  // the manager and the slave's handle.
  test::FakeSystemd systemd;
  systemd.setAgentsReadyAfter(0);
  test::BtrfsImage drive;
  TempDir dir;
  const std::string listen = test::freeLoopback() + ":7946";

  // The slave's configuration file, as a user would write it.
  test::writeFile(dir / "system/init", "");
  // The top-level keys, host_reserve among them, have to come before the first table header,
  // because TOML gives each key after a header to that table.
  test::writeFile(dir / "slave.toml", "system = \"" + (dir / "system").string() + "\"\n" +
                                          "machines_dir = \"" + (dir / "machines").string() +
                                          "\"\n" + "state_dir = \"" +
                                          (dir / "slave-state").string() + "\"\n" +
                                          "host_reserve = { memory_mb = 0, cpus = 0 }\n"
                                          "[[drives]]\npath = \"" +
                                          drive.path().string() + "\"\n" +
                                          "[cluster]\nname = \"slave1\"\nmaster = \"wss://" +
                                          listen + "\"\n" + "secret = \"" + kE2eSecret + "\"\n");

  auto cfg = std::make_shared<Config>();
  cfg->StateDir = (dir / "master-state").string();
  cfg->Cluster.Name = "master";
  cfg->Cluster.Secret = kE2eSecret;
  cfg->Cluster.Listen = listen;
  auto store = OpenStore(dir / "master-state/state.json");
  ASSERT_TRUE(store) << store.error().message();
  auto local = std::make_shared<test::FakeNode>("master", Size{4096, 2}, std::vector<DriveInfo>{});
  Manager manager(std::make_shared<SchedulingConfig>(schedulingConfig(*cfg)), **store, local);
  // Counts each time slave1 comes online, the first join included: 1 after the first start, 2
  // after the restart. Atomic, as the hook may run on another thread than the one reading it.
  std::atomic<int> back = 0;
  // Set before the listener starts, so that the first join cannot slip past uncounted.
  manager.setOnNodeBack([&](const std::string& name) {
    if (name == "slave1") ++back;
  });
  Context ctx = Context::background().withCancel();
  std::jthread listener([&] { EXPECT_TRUE(manager.ServeCluster(ctx)); });

  auto slave = startSlave((dir / "slave.toml").string());
  ASSERT_TRUE(slave);
  ASSERT_TRUE(waitOnline(manager, "slave1", true, 30s)) << slave->errorOutput();
  auto views = manager.Views(soon(30s));
  ASSERT_TRUE(views) << views.error().message();
  // The master's own node and the slave make two, with the slave second.
  ASSERT_EQ(views->size(), 2u);
  EXPECT_EQ((*views)[1].Name, "slave1");

  auto node = manager.node("slave1");
  ASSERT_TRUE(node);
  // Filled by position: the drive must be the one listed in slave.toml, and the third value is the
  // secret DialAgent presents below.
  StartSpec spec{"u-e2e",    "quaybox container of U-E2E", "agent-secret",
                 {512, 0.5}, drive.path().string(),        600,
                 {}};
  auto started = (*node)->Start(soon(30s), spec);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE((*node)->IsRunning("u-e2e"));
  // Both processes share this host's file system, so the slave's drive can be inspected directly.
  EXPECT_TRUE(std::filesystem::exists(drive / "u-e2e"));

  auto agent = (*node)->DialAgent(soon(30s), "u-e2e", "agent-secret");
  ASSERT_TRUE(agent) << agent.error().message();
  ASSERT_TRUE((*agent)->Write(soon(30s), R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"));
  // The agent answers the protocol's first request through the link.
  auto answer = (*agent)->Read(soon(30s));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_NE(answer->find(R"("id":1)"), std::string::npos) << *answer;
  EXPECT_NE(answer->find(R"("protocolVersion":1)"), std::string::npos) << *answer;
  // Tried while the first connection is still open: a running, answering agent must still refuse
  // another secret.
  auto wrongSecret = (*node)->DialAgent(soon(30s), "u-e2e", "not-the-secret");
  EXPECT_FALSE(wrongSecret);
  ASSERT_TRUE((*agent)->Close());

  // Killed, the slave drops out; started again, it comes back and the chat hears of it.
  slave->kill();
  (void)slave->wait(soon(30s));
  // Seeing the node offline first matters: otherwise the later wait for online could be met by the
  // old link.
  EXPECT_TRUE(waitOnline(manager, "slave1", false, 20s));
  EXPECT_EQ(back.load(), 1);
  slave = startSlave((dir / "slave.toml").string());
  ASSERT_TRUE(slave);
  EXPECT_TRUE(waitOnline(manager, "slave1", true, 30s)) << slave->errorOutput();
  // The node can be visible before the hook has run, so the count gets up to 100 waits of 20 ms,
  // about 2 s, to reach 2.
  for (int i = 0; i < 100 && back.load() < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(back.load(), 2);
  // The node is looked up anew after the reconnect. The test never calls Start again, so the
  // container must have outlived the killed slave.
  EXPECT_TRUE((*manager.node("slave1"))->IsRunning("u-e2e"));

  // The power-off goes through the slave, so it has to come before the kill.
  ASSERT_TRUE((*manager.node("slave1"))->Poweroff(soon(30s), "u-e2e"));
  slave->kill();
  (void)slave->wait(soon(30s));
  // The listener's jthread joins when destroyed; cancelling the context is what lets ServeCluster
  // return and that join finish.
  ctx.cancel();
}

}  // namespace
}  // namespace qb
