// The cluster link's two hot paths, each against the same work without the link:
// - a home of 1 GiB of random data moved with copyExport (the loop every move uses) from the
//   master's own drive to a slave, and from that slave to a second one through the master,
//   each against a raw `btrfs send | btrfs receive` between the same drives in the same run;
// - agent messages relayed through a slave link against a direct WebSocket: messages per second
//   and the latency one echo adds at the median.
// Each move also prints the CPU-seconds per GiB of each quaybox process on the link (exporter,
// importer and, between slaves, the master's relay), apart from the btrfs send and receive they
// run, and the raw pipe's CPU per GiB (btrfs send, the pipe and btrfs receive, all processes).
// It also reads the master's memory before a slave joins, once it has, and after it idled.
// The slaves are real quaybox processes in slave mode on loopback, each with a drive of its own.
// Run as root (loop devices); prints one line per measurement.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "cluster/master.h"
#include "host/btrfs.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/random.h"
#include "support/btrfs_image.h"
#include "support/fake_systemd.h"
#include "support/local_host.h"
#include "support/paths.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

constexpr char kSecret[] = "bench-0123456789abcdef";
constexpr int64_t kHomeBytes = int64_t{1} << 30;

// Unwinds, so that drives are unmounted and slaves killed on the way out.
struct Failure {
  std::string what;
};

[[noreturn]] void die(const std::string& what) {
  throw Failure{what};
}

class Slaves : public ClusterHost {
 public:
  std::string localName() const override { return "master"; }
  std::shared_ptr<Remote> remoteFor(const std::string& name) override {
    std::lock_guard l(mu);
    auto& r = remotes[name];
    if (!r) r = std::make_shared<Remote>(name);
    return r;
  }
  void nodeBack(const std::string&) override {}

  // The slave's Remote once it is online; dies after 60 s.
  std::shared_ptr<Remote> waitOnline(const std::string& name) {
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard l(mu);
        auto it = remotes.find(name);
        if (it != remotes.end() && it->second->Online()) return it->second;
      }
      std::this_thread::sleep_for(20ms);
    }
    die("the slave " + name + " did not join");
  }

  std::mutex mu;
  std::map<std::string, std::shared_ptr<Remote>> remotes;
};

template <class T>
T must(Result<T> r) {
  if (!r) die(r.error().message());
  return std::move(*r);
}

void must(Status st) {
  if (!st) die(st.error().message());
}

// The resident memory of this process in KiB.
long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// The machine's CPU time so far, busy and in all, in clock ticks summed over its CPUs.
struct CpuTicks {
  long long busy = 0;
  long long all = 0;
};

CpuTicks cpuTicks() {
  std::ifstream f("/proc/stat");
  std::string cpu;
  f >> cpu;
  CpuTicks t;
  // user nice system idle iowait irq softirq steal
  for (int i = 0; i < 8; ++i) {
    long long v = 0;
    f >> v;
    t.all += v;
    if (i != 3 && i != 4) t.busy += v;
  }
  return t;
}

// How busy the machine's CPUs were since start, as a share of all of them.
double busySince(const CpuTicks& start) {
  CpuTicks now = cpuTicks();
  long long all = now.all - start.all;
  return all > 0 ? 100.0 * static_cast<double>(now.busy - start.busy) / static_cast<double>(all)
                 : 0;
}

// The CPU time a process's own threads used so far (its children's not counted); pid 0 is this
// process.
double cpuSeconds(pid_t pid) {
  std::ifstream f(pid == 0 ? std::string("/proc/self/stat")
                           : "/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The fields after the command's name, which is in parentheses and may hold spaces.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU time of this process's children that have ended and been waited for.
double childrenCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// A quaybox process on a move's path, and the CPU time it used during the move.
struct OnLink {
  const char* role;
  pid_t pid;
  double cpu = 0;
};

// A timed run and how busy the CPUs were meanwhile.
struct Run {
  Seconds took{};
  double busy = 0;
  // A move only: how long FinishImport took after the stream had been received.
  Seconds finish{};
  // A move: the link's processes. The raw pipe: the CPU time of all its processes.
  std::vector<OnLink> link;
  double cpu = 0;
};

// A quaybox in slave mode with drive as its only drive, configured as a user would.
std::unique_ptr<ChildProcess> startSlave(const test::TempDir& dir, const std::string& name,
                                         const std::string& drive, const std::string& master) {
  auto root = dir / name;
  test::writeFile(root / "system/init", "");
  const auto config = root / "slave.toml";
  test::writeFile(config, "system = \"" + (root / "system").string() + "\"\n" +
                              "machines_dir = \"" + (root / "machines").string() + "\"\n" +
                              "state_dir = \"" + (root / "state").string() + "\"\n" +
                              "host_reserve = { memory_mb = 0, cpus = 0 }\n" +
                              "[[drives]]\npath = \"" + drive + "\"\n" + "[cluster]\nname = \"" +
                              name + "\"\nmaster = \"wss://" + master + "\"\nsecret = \"" +
                              kSecret + "\"\n");
  // quaybox is built beside the bench's folder unless QB_BINARY_DIR names another.
  auto binDir = std::getenv("QB_BINARY_DIR")
                    ? test::binaryDir()
                    : std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
  std::string binary = (binDir / "quaybox").string();
  return must(ChildProcess::start(Context::background(),
                                  {binary, "-config", config.string(), "-mode", "slave"}, {}));
}

// Moves the home u-bench from drive src of node from to drive dst of node to with copyExport;
// link names the quaybox processes the stream passes through.
Run move(Node& from, const std::string& src, Node& to, const std::string& dst,
         std::vector<OnLink> link) {
  const Context bg = Context::background();
  for (auto& p : link) p.cpu = cpuSeconds(p.pid);
  auto start = Clock::now();
  auto ticks = cpuTicks();
  auto exp = must(from.ExportHome(bg, src, "u-bench", ""));
  auto imp = must(to.ImportHome(bg, dst, "u-bench"));
  auto copied = must(copyExport(bg, from, exp, to, imp, {}));
  // Here `btrfs receive` has ended, as at the end of the raw pipe; the snapshot that puts the
  // home in place then commits the received data to disk, which the raw pipe leaves for later.
  Run r;
  r.took = Clock::now() - start;
  r.busy = busySince(ticks);
  for (auto& p : link) p.cpu = cpuSeconds(p.pid) - p.cpu;
  r.link = std::move(link);
  if (copied < kHomeBytes) die("the stream was shorter than the home");
  auto finishing = Clock::now();
  must(to.FinishImport(bg, imp, 4096));
  r.finish = Clock::now() - finishing;
  must(from.CloseExport(bg, exp));
  return r;
}

Run rawPipe(const std::string& src, const std::string& dst) {
  test::mustRun({"btrfs", "subvolume", "snapshot", "-r", src + "/u-bench", src + "/.raw"});
  test::mustRun({"mkdir", dst + "/.raw-in"});
  auto start = Clock::now();
  auto ticks = cpuTicks();
  double children = childrenCpuSeconds();
  test::mustRun(
      {"sh", "-c", "btrfs send -q '" + src + "/.raw' | btrfs receive -q '" + dst + "/.raw-in'"});
  Run r;
  r.took = Clock::now() - start;
  r.busy = busySince(ticks);
  r.cpu = childrenCpuSeconds() - children;
  test::mustRun({"btrfs", "subvolume", "delete", dst + "/.raw-in/.raw"});
  test::mustRun({"rmdir", dst + "/.raw-in"});
  test::mustRun({"btrfs", "subvolume", "delete", src + "/.raw"});
  return r;
}

// With how busy the CPUs were: a move near 100% is bound by the machine's CPUs, not by waits.
void printMove(const char* what, Run raw, Run moved) {
  double mib = static_cast<double>(kHomeBytes) / (1 << 20);
  std::printf(
      "home 1 GiB %s: raw btrfs send|receive %.0f MiB/s (CPUs %.0f%% busy), copyExport %.0f MiB/s "
      "(CPUs %.0f%% busy), ratio %.0f%%; then FinishImport %.1f s\n",
      what, mib / raw.took.count(), raw.busy, mib / moved.took.count(), moved.busy,
      100 * raw.took.count() / moved.took.count(), moved.finish.count());
  double gib = static_cast<double>(kHomeBytes) / (1 << 30);
  std::printf("  CPU-s/GiB, link side (btrfs send and receive apart):");
  for (const auto& p : moved.link) std::printf(" %s %.2f", p.role, p.cpu / gib);
  std::printf("; raw pipe (btrfs send, pipe, btrfs receive) %.2f\n", raw.cpu / gib);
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

// only: "moves" runs the home moves alone, "to-slave" the first of them (for a profile of it),
// "" everything.
int run(std::string_view only) {
  const bool all = only.empty();
  test::BtrfsImage a(3072), b(3072), c(3072);
  const std::string driveA = a.path().string(), driveB = b.path().string(),
                    driveC = c.path().string();
  test::LocalHost host({driveA});
  host.systemd->setAgentsReadyAfter(0);
  must(createSubvolume(driveA + "/u-bench"));
  {
    std::ofstream f(driveA + "/u-bench/data", std::ios::binary);
    for (int64_t done = 0; done < kHomeBytes; done += 1 << 20) {
      auto bytes = randomBytes(1 << 20);
      f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
  }
  test::mustRun({"sync"});

  // The master's listener in this process; its own node is host.local with drive A.
  LinkConfig mc;
  mc.StateDir = (host.dir / "master").string();
  mc.Cluster.Name = "master";
  mc.Cluster.Secret = kSecret;
  mc.Cluster.Listen = test::freeLoopback() + ":7946";
  Slaves master;
  Context ctx = Context::background().withCancel();
  std::jthread listener([&] { (void)ServeCluster(ctx, mc, master); });
  struct StopListening {
    const Context& ctx;
    ~StopListening() { ctx.cancel(); }
  } stop{ctx};
  std::this_thread::sleep_for(1s);
  long rssListening = rssKiB();
  test::TempDir dir;
  auto slave1 = startSlave(dir, "slave1", driveB, mc.Cluster.Listen);
  auto remote1 = master.waitOnline("slave1");
  long rssJoined = rssKiB();
  if (all) {
    std::this_thread::sleep_for(12s);
    long rssIdle = rssKiB();
    std::printf(
        "master memory: %ld KiB listening, %ld KiB with one slave joined, %ld KiB after 12 s "
        "idle (+%ld KiB for the link)\n",
        rssListening, rssJoined, rssIdle, rssIdle - rssListening);
  }
  auto slave2 = startSlave(dir, "slave2", driveC, mc.Cluster.Listen);
  auto remote2 = master.waitOnline("slave2");

  try {
    auto rawAB = rawPipe(driveA, driveB);
    auto toSlave =
        move(*host.local, driveA, *remote1, driveB, {{"exporter", 0}, {"importer", slave1->pid()}});
    printMove("master to slave", rawAB, toSlave);
    if (only == "to-slave") return 0;
    auto rawBC = rawPipe(driveB, driveC);
    auto between = move(*remote1, driveB, *remote2, driveC,
                        {{"exporter", slave1->pid()}, {"relay", 0}, {"importer", slave2->pid()}});
    printMove("slave to slave through the master", rawBC, between);
    if (!all) return 0;

    // Agent messages: a container on slave1 whose test agent echoes, dialled directly and through
    // the link.
    StartSpec spec{"u-echo", "bench", "agent-secret", {512, 0.5}, driveB, 600, {}};
    must(remote1->Start(Context::background(), spec));
    auto viaLink = must(remote1->DialAgent(Context::background(), "u-echo", "agent-secret"));
    auto direct = must(host.local->DialAgent(Context::background(), "u-echo", "agent-secret"));
    auto [directRate, directP50] = echoes(*direct, 20000);
    auto [linkRate, linkP50] = echoes(*viaLink, 20000);
    std::printf(
        "agent echoes: direct %.0f msg/s p50 %.0f us; through the link %.0f msg/s p50 %.0f us; "
        "added p50 %.0f us\n",
        directRate, directP50, linkRate, linkP50, linkP50 - directP50);
    (void)direct->Close();
    (void)viaLink->Close();
    (void)remote1->Poweroff(Context::background(), "u-echo");
  } catch (Failure& f) {
    for (auto* s : {slave1.get(), slave2.get()}) f.what += "\nslave: " + s->errorOutput();
    throw;
  }
  return 0;
}

}  // namespace
}  // namespace qb

// With "moves", only the home moves run; with "to-slave", only the first.
int main(int argc, char** argv) {
  // As the quaybox slaves it starts do: the master side of a move runs in this process.
  qb::keepLargeBuffers();
  std::string_view only = argc > 1 ? argv[1] : "";
  if (!only.empty() && only != "moves" && only != "to-slave") {
    std::fprintf(stderr, "usage: cluster_bench [moves|to-slave]\n");
    return 2;
  }
  try {
    return qb::run(only);
  } catch (const qb::Failure& f) {
    std::fprintf(stderr, "%s\n", f.what.c_str());
    return 1;
  }
}
