// The cluster link's two hot paths, each against the same work without the link:
// - a home of 1 GiB of random data exported on one drive and imported on another through a
//   slave link (TLS WebSocket on loopback), against a raw `btrfs send | btrfs receive` between
//   the same drives; the next chunk is read while the current one is written;
// - agent messages relayed through a slave link against a direct WebSocket: messages per second
//   and the latency one echo adds at the median.
// Run as root (loop devices); prints one line per measurement.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "cluster/master.h"
#include "cluster/slave.h"
#include "host/btrfs.h"
#include "platform/random.h"
#include "support/btrfs_image.h"
#include "support/fake_systemd.h"
#include "support/local_host.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

constexpr char kSecret[] = "bench-0123456789abcdef";
constexpr int64_t kHomeBytes = int64_t{1} << 30;

class OneSlave : public ClusterHost {
 public:
  std::string localName() const override { return "master"; }
  std::shared_ptr<Remote> remoteFor(const std::string& name) override {
    std::lock_guard l(mu);
    if (!remote) remote = std::make_shared<Remote>(name);
    return remote;
  }
  void nodeBack(const std::string&) override {}
  std::mutex mu;
  std::shared_ptr<Remote> remote;
};

void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Export on the local node, import through the remote: reads of the next chunk overlap the
// write of the current one.
Seconds moveThroughLink(Local& from, Node& to, const std::string& src, const std::string& dst) {
  auto start = Clock::now();
  const Context bg = Context::background();
  auto exp = from.ExportHome(bg, src, "u-bench", "");
  if (!exp) die(exp.error().message());
  auto imp = to.ImportHome(bg, dst, "u-bench");
  if (!imp) die(imp.error().message());
  auto next =
      std::async(std::launch::async, [&] { return from.ReadExport(bg, *exp, transferChunk); });
  for (;;) {
    auto chunk = next.get();
    if (!chunk) die(chunk.error().message());
    bool end = chunk->End;
    if (!end)
      next =
          std::async(std::launch::async, [&] { return from.ReadExport(bg, *exp, transferChunk); });
    if (!chunk->Data.empty()) {
      if (auto st = to.WriteImport(bg, *imp, chunk->Data); !st) die(st.error().message());
    }
    if (end) break;
  }
  if (auto st = to.EndReceive(bg, *imp); !st) die(st.error().message());
  if (auto st = to.FinishImport(bg, *imp, 4096); !st) die(st.error().message());
  auto took = Clock::now() - start;
  (void)from.CloseExport(bg, *exp);
  return took;
}

Seconds rawPipe(const std::string& src, const std::string& dst) {
  test::mustRun({"btrfs", "subvolume", "snapshot", "-r", src + "/u-bench", src + "/.raw"});
  test::mustRun({"mkdir", dst + "/.raw-in"});
  auto start = Clock::now();
  test::mustRun(
      {"sh", "-c", "btrfs send -q '" + src + "/.raw' | btrfs receive -q '" + dst + "/.raw-in'"});
  auto took = Clock::now() - start;
  test::mustRun({"btrfs", "subvolume", "delete", dst + "/.raw-in/.raw"});
  test::mustRun({"btrfs", "subvolume", "delete", src + "/.raw"});
  return took;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1))];
}

// Messages per second and the median round trip of echoes over conn.
std::pair<double, double> echoes(msgConn& conn, int count) {
  const Context bg = Context::background();
  std::string msg(200, 'x');
  std::vector<double> rtts;
  for (int i = 0; i < 2000; ++i) {
    auto t = Clock::now();
    (void)conn.Write(bg, msg);
    (void)conn.Read(bg);
    rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  auto start = Clock::now();
  std::jthread reader([&] {
    for (int i = 0; i < count; ++i) (void)conn.Read(bg);
  });
  for (int i = 0; i < count; ++i) (void)conn.Write(bg, msg);
  reader.join();
  double rate = count / Seconds(Clock::now() - start).count();
  return {rate, percentile(rtts, 0.5)};
}

int run() {
  test::BtrfsImage a(3072), b(3072);
  const std::string src = a.path().string(), dst = b.path().string();
  test::LocalHost host({src, dst});
  host.systemd->setAgentsReadyAfter(0);
  if (auto st = createSubvolume(src + "/u-bench"); !st) die(st.error().message());
  {
    std::ofstream f(src + "/u-bench/data", std::ios::binary);
    for (int64_t done = 0; done < kHomeBytes; done += 1 << 20) {
      auto bytes = randomBytes(1 << 20);
      f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
  }
  test::mustRun({"sync"});

  // A master listener in this process and the same host as its slave.
  LinkConfig mc;
  mc.StateDir = (host.dir / "master").string();
  mc.Cluster.Name = "master";
  mc.Cluster.Secret = kSecret;
  mc.Cluster.Listen = test::freeLoopback() + ":7946";
  OneSlave master;
  Context ctx = Context::background().withCancel();
  std::jthread listener([&] { (void)ServeCluster(ctx, mc, master); });
  LinkConfig sc = linkConfig(*host.cfg);
  sc.StateDir = (host.dir / "slave").string();
  sc.Cluster.Name = "slave";
  sc.Cluster.Secret = kSecret;
  sc.Cluster.Master = "wss://" + mc.Cluster.Listen;
  std::jthread slave([&] { RunSlave(ctx, sc, *host.local); });
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard l(master.mu);
      if (master.remote && master.remote->Online()) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  auto remote = master.remote;
  if (!remote || !remote->Online()) die("the slave did not join");

  auto raw = rawPipe(src, dst);
  auto linked = moveThroughLink(*host.local, *remote, src, dst);
  double mib = static_cast<double>(kHomeBytes) / (1 << 20);
  std::printf(
      "home 1 GiB: raw btrfs send|receive %.0f MiB/s, through the link %.0f MiB/s, ratio %.0f%%\n",
      mib / raw.count(), mib / linked.count(), 100 * raw.count() / linked.count());

  // Agent messages: a container on the slave whose test agent echoes.
  StartSpec spec{"u-echo", "bench", "agent-secret", {512, 0.5}, src, 600, {}};
  if (auto st = host.local->Start(Context::background(), spec); !st) die(st.error().message());
  auto direct = host.local->DialAgent(Context::background(), "u-echo", "agent-secret");
  if (!direct) die(direct.error().message());
  auto viaLink = remote->DialAgent(Context::background(), "u-echo", "agent-secret");
  if (!viaLink) die(viaLink.error().message());
  auto [directRate, directP50] = echoes(**direct, 20000);
  auto [linkRate, linkP50] = echoes(**viaLink, 20000);
  std::printf(
      "agent echoes: direct %.0f msg/s p50 %.0f us; through the link %.0f msg/s p50 %.0f us; "
      "added p50 %.0f us\n",
      directRate, directP50, linkRate, linkP50, linkP50 - directP50);
  (void)(*direct)->Close();
  (void)(*viaLink)->Close();
  ctx.cancel();
  return 0;
}

}  // namespace
}  // namespace qb

int main() {
  return qb::run();
}
