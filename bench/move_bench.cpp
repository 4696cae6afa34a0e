// Downtime of a running container's move: from its power-off to running on the target, beyond
// the container's own boot, with 10 MiB of its home changed after the first copy. A master in
// this process with its node on one drive; a slave (in this process too, over a real TLS link on
// loopback) on another. Goal: under 3 s. Run as root (loop devices); prints one line per move
// and the median.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "cluster/slave.h"
#include "host/local.h"
#include "platform/memory.h"
#include "platform/random.h"
#include "scheduling/manager.h"
#include "state/store.h"
#include "support/btrfs_image.h"
#include "support/fake_systemd.h"
#include "support/paths.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

constexpr char kSecret[] = "bench-0123456789abcdef";
constexpr int kMoves = 6;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

void writeRandom(const std::string& path, int64_t bytes) {
  std::ofstream f(path, std::ios::binary);
  for (int64_t done = 0; done < bytes; done += 1 << 20) {
    auto b = randomBytes(1 << 20);
    f.write(b.data(), static_cast<std::streamsize>(b.size()));
  }
}

Config nodeConfig(const test::TempDir& dir, const std::string& name, const std::string& drive) {
  Config c;
  c.System = (dir / "system").string();
  c.MachinesDir = (dir / ("machines-" + name)).string();
  c.StateDir = (dir / ("state-" + name)).string();
  c.HostReserve = {0, 0};
  c.Cluster.Name = name;
  c.Cluster.Secret = kSecret;
  c.Container = {256, 0.25};
  c.MaxContainer = {1024, 1};
  c.Storage.MinMB = 16;
  c.Storage.MaxMB = 1024;
  c.Storage.LimitMB = 2048;
  DriveConfig d;
  d.Path = drive;
  c.Drives.push_back(d);
  return c;
}

std::unique_ptr<Local> newLocal(const Config& c) {
  auto l = NewLocal(hostConfig(c));
  if (!l) die(l.error().message());
  return std::move(*l);
}

int run() {
  test::FakeSystemd systemd;
  systemd.setAgentsReadyAfter(0);
  test::TempDir dir;
  test::writeFile(dir / "system/init", "");
  test::BtrfsImage a(1024), b(1024);
  const std::string listen = test::freeLoopback() + ":7948";

  auto mc = std::make_shared<Config>(nodeConfig(dir, "master", a.path().string()));
  mc->Cluster.Listen = listen;
  Config sc = nodeConfig(dir, "slave", b.path().string());
  sc.Cluster.Master = "wss://" + listen;
  // Both nodes share the fake machined: a container never runs on both at once during a move.
  std::shared_ptr<Local> master = newLocal(*mc);
  std::unique_ptr<Local> slave = newLocal(sc);

  auto store = OpenStore(dir / "state.json");
  if (!store) die(store.error().message());
  Manager m(std::make_shared<SchedulingConfig>(schedulingConfig(*mc)), **store, master);
  Context ctx = Context::background().withCancel();
  std::jthread listener([&] { (void)m.ServeCluster(ctx); });
  SlaveTiming fast;
  fast.reportEvery = 1s;
  std::jthread slaveLoop([&] { RunSlave(ctx, linkConfig(sc), *slave, fast); });
  for (int i = 0; i < 500 && !m.node("slave"); ++i) std::this_thread::sleep_for(20ms);
  if (!m.node("slave")) die("the slave did not join");

  const std::string id = "UBENCH";
  if (auto o = m.Owner(id, KindUser); !o) die(o.error().message());
  if (auto st = (*store)->SetPlacement(id, "master", a.path().string()); !st) {
    die(st.error().message());
  }
  auto ensured = m.Ensure(Context::background(), id, KindUser);
  if (!ensured.Err) die(ensured.Err.error().message());
  const std::string machine = ensured.Owner->Machine;
  writeRandom(a.path().string() + "/" + machine + "/data", 64 << 20);

  std::vector<double> beyondBoot;
  for (int i = 0; i < kMoves; ++i) {
    auto rec = (*store)->Owner(id);
    const std::string home = rec->Drive + "/" + machine;
    Clock::time_point stopAt, startAt;
    MoveOptions o;
    o.Target = rec->Node == "master" ? "slave" : "master";
    o.WaitIdle = [&](const Context&) {
      writeRandom(home + "/changed-" + std::to_string(i), 10 << 20);
      stopAt = Clock::now();
    };
    o.Progress = [&](const MoveProgress& p) {
      if (p.Phase == "start") startAt = Clock::now();
    };
    auto r = m.Migrate(Context::background(), id, o);
    auto endAt = Clock::now();
    if (!r.Err) die(r.Err.error().message());
    if (!r.Result->Started) die("not started on the target");
    double down = Seconds(endAt - stopAt).count();
    double boot = Seconds(endAt - startAt).count();
    beyondBoot.push_back(down - boot);
    std::printf("move %d %s -> %s: down %.2f s, of which boot %.2f s, beyond boot %.2f s\n", i + 1,
                r.Result->From.c_str(), r.Result->To.c_str(), down, boot, down - boot);
    // Remote reports lag; the next move needs the container seen running where it is.
    for (int w = 0; w < 100; ++w) {
      auto n = m.node(r.Result->To);
      if (n && (*n)->IsRunning(machine)) break;
      std::this_thread::sleep_for(50ms);
    }
  }
  std::sort(beyondBoot.begin(), beyondBoot.end());
  std::printf("downtime beyond boot, median of %d moves: %.2f s (goal: under 3 s)\n", kMoves,
              beyondBoot[beyondBoot.size() / 2]);
  if (auto rec = (*store)->Owner(id)) {
    if (auto n = m.node(rec->Node)) (void)(*n)->Poweroff(Context::background(), machine);
  }
  ctx.cancel();
  return 0;
}

}  // namespace
}  // namespace qb

int main() {
  // As quaybox does: both ends of the moves run in this process.
  qb::keepLargeBuffers();
  return qb::run();
}
