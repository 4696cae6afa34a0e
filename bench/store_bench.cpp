// The state file at team scale: 1,000 owners with 1,000, 20,000 and 100,000 sessions. For each:
// the time to open the file, one Touch at a time, 20 threads touching different owners (each
// change durable before its call returns), queries while those saves run, and the physical
// floor: writing and syncing a file of the same size with plain write().
//
// Usage: store_bench [folder]   (default: a fresh folder under $TMPDIR or /var/tmp)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/json.h"
#include "state/store.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// kOwners must stay a multiple of kThreads: 1000 / 20 gives each writer 50 owners of its own, and
// the highest index a writer forms is 19 + 20 * 49 = 999.
constexpr int kOwners = 1000;
constexpr int kThreads = 20;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Picks the nearest rank and does not interpolate. The vector is taken by value, so sorting leaves
// the caller's samples in order. For 200 samples and p = 0.99, 0.99 * 199 + 0.5 = 197.51 is cut to
// index 197; no samples give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Fixed-width hex, so 10 becomes "U0000000A". The state file, the touches and the queries all
// derive their ids here, which is why lookups hit.
std::string ownerID(int i) {
  return fmt::format("U{:08X}", i);
}

// A state file as a year of use leaves it: sessions spread over the owners.
std::string makeState(int sessions) {
  std::string text;
  JsonWriter w(text, 2);
  w.beginObject().key("owners").beginObject();
  for (int i = 0; i < kOwners; ++i) {
    std::string id = ownerID(i);
    w.key(id).beginObject().key("id").string(id).key("kind").string("user");
    // 'a' + i % 6 stays within a to f, so the secret is 64 hex digits.
    w.key("machine").string("u-" + id).key("secret").string(std::string(64, 'a' + i % 6));
    w.key("size").beginObject().key("MemoryMB").integer(2048).key("CPUs").number(1).endObject();
    w.key("last_active").string("2026-12-15T10:04:05.123456789+05:30");
    w.key("node").string("master").key("drive").string("/var/lib/quaybox");
    w.key("storage_min_mb").integer(1024).key("storage_max_mb").integer(10240).endObject();
  }
  w.endObject().key("sessions").beginObject();
  for (int k = 0; k < sessions; ++k) {
    // Owners take sessions in turn. Even with 1,000 sessions each owner gets one, and the reader
    // in run() depends on that: it aborts when an owner has none.
    std::string owner = ownerID(k % kOwners);
    std::string channel = "D" + owner.substr(1);
    // k = 1234 gives "1765001234.001234". The reader in run() rebuilds this string and the channel
    // from k alone, so the formats must change together.
    std::string ts = fmt::format("{}.{:06}", 1765000000 + k, k % 1000000);
    w.key(channel + "/" + ts).beginObject().key("channel").string(channel);
    w.key("thread_ts").string(ts).key("owner_id").string(owner);
    // The product is unsigned and wraps modulo 2^32; the multiplier is odd, so different k still
    // give different ids.
    w.key("acp_id").string(fmt::format("sess_{:016x}", k * 2654435761u));
    w.key("title").string("Please look at the failing deploy of the billing service again");
    w.key("created_at").string("2026-11-02T09:15:42.918273645+05:30").endObject();
  }
  w.endObject().endObject();
  return text;
}

// write() and fsync() of a file of n bytes, the least any durable save costs.
std::vector<double> floorTimes(const fs::path& path, const std::string& data, int runs) {
  std::vector<double> out;
  for (int r = 0; r < runs; ++r) {
    auto start = Clock::now();
    // O_TRUNC makes each run write the whole file from empty. Opening and closing count towards
    // the time as well.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    // write() may accept only part of the buffer, so the loop goes on from the bytes already
    // taken.
    for (size_t done = 0; done < data.size();) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) std::abort();
    ::close(fd);
    out.push_back(ms(Clock::now() - start));
  }
  fs::remove(path);
  return out;
}

// Measures one session count from start to end. The seed file is opened three times, then a first
// Touch makes the store write its own form of it, whose bytes set the size for the floor. Single
// touches come next, then the concurrent phase, then the report.
void run(const fs::path& dir, int sessions) {
  fs::path path = dir / fmt::format("state-{}.json", sessions);
  {
    std::string text = makeState(sessions);
    FILE* f = std::fopen(path.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }

  std::vector<double> opens;
  std::unique_ptr<Store> store;
  for (int r = 0; r < 3; ++r) {
    auto start = Clock::now();
    auto s = OpenStore(path);
    // The clock stops before the assignment below, so destroying the previous store is not
    // counted. The store from the last round serves all later phases.
    opens.push_back(ms(Clock::now() - start));
    if (!s) {
      fmt::print(stderr, "open: {}\n", s.error().message());
      std::exit(1);
    }
    store = std::move(*s);
  }
  // The file as the store writes it, for its size and the floor.
  if (!store->Touch(ownerID(0))) std::abort();
  std::string saved;
  {
    FILE* f = std::fopen(path.c_str(), "r");
    char buf[1 << 16];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) saved.append(buf, n);
    std::fclose(f);
  }

  // The largest state gets 60 touches and 30 floor runs, the others 200 and 100.
  int touches = sessions >= 100000 ? 60 : 200;
  std::vector<double> floor = floorTimes(dir / "floor.bin", saved, touches / 2);
  std::vector<double> one;
  for (int i = 0; i < touches; ++i) {
    auto start = Clock::now();
    if (!store->Touch(ownerID(i % kOwners))) std::abort();
    one.push_back(ms(Clock::now() - start));
  }

  // 20 threads touching their own owners, and one thread querying meanwhile.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> changes{0};
  // Not locked: only the reader thread appends, and the main thread looks at it after that thread
  // has been joined.
  std::vector<double> queries;
  auto start = Clock::now();
  {
    // The jthreads join when this block ends, so stop must be set before then or the block would
    // never finish. After it, changes and queries are final.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while the thread runs.
      writers.emplace_back([&, t] {
        for (int i = 0; !stop; ++i) {
          // Writer 3 touches owners 3, 23, 43 and so on to 983, then starts over; no two writers
          // share an owner.
          if (!store->Touch(ownerID(t + kThreads * (i % (kOwners / kThreads))))) std::abort();
          ++changes;
        }
      });
    }
    std::jthread reader([&] {
      for (int i = 0; !stop; ++i) {
        std::string id = ownerID(i % kOwners);
        auto q = Clock::now();
        switch (i % 3) {
          case 0:
            if (!store->Owner(id)) std::abort();
            break;
          case 1:
            if (store->Sessions(id, 10).empty()) std::abort();
            break;
          default: {
            // Wrapping at sessions keeps k among the sessions that makeState wrote, so a miss is
            // an error.
            int k = i % sessions;
            std::string owner = ownerID(k % kOwners);
            if (!store->Session("D" + owner.substr(1),
                                fmt::format("{}.{:06}", 1765000000 + k, k % 1000000))) {
              std::abort();
            }
          }
        }
        // Recorded before the sleep, so the pause between queries is not part of the latency.
        queries.push_back(ms(Clock::now() - q));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(sessions >= 100000 ? 6 : 4));
    stop = true;
  }
  // Taken after the joins, so touches that finish after stop count in both the changes and the
  // time.
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  double floor50 = percentile(floor, 0.5);
  fmt::print("{:>7} sessions, file {:.1f} MB\n", sessions, static_cast<double>(saved.size()) / 1e6);
  fmt::print("  open (median of 3)          {:9.2f} ms\n", percentile(opens, 0.5));
  fmt::print("  floor write+fsync p50       {:9.2f} ms   p99 {:.2f} ms\n", floor50,
             percentile(floor, 0.99));
  fmt::print("  Touch one at a time p50     {:9.2f} ms   p99 {:.2f} ms   ({:.2f}x floor at p50)\n",
             percentile(one, 0.5), percentile(one, 0.99), percentile(one, 0.5) / floor50);
  fmt::print("  20 threads: durable changes {:9.0f} /s\n", static_cast<double>(changes) / seconds);
  fmt::print(
      "  query while saving p50      {:9.4f} ms   p99 {:.4f} ms   max {:.4f} ms  ({} queries)\n",
      percentile(queries, 0.5), percentile(queries, 0.99),
      queries.empty() ? 0 : *std::max_element(queries.begin(), queries.end()), queries.size());
  // The store is destroyed before its file is removed.
  store.reset();
  fs::remove(path);
  std::fflush(stdout);
}

}  // namespace
}  // namespace qb

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  fs::path dir;
  if (argc > 1) {
    dir = argv[1];
    fs::create_directories(dir);
  } else {
    const char* tmp = std::getenv("TMPDIR");
    dir = fs::path(tmp ? tmp : "/var/tmp") / fmt::format("store_bench.{}", ::getpid());
    fs::create_directories(dir);
  }
  for (int sessions : {1000, 20000, 100000}) qb::run(dir, sessions);
  // Only the folder made here is deleted; one named on the command line stays.
  if (argc <= 1) fs::remove_all(dir);
  return 0;
}
