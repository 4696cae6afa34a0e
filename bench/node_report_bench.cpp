// The node report at team scale: Local::Info over one drive holding 1,000 homes (each with its
// quota group and a little data), beside one `btrfs qgroup show --raw` of the same drive, in
// the same run. Goal: Info within 2x of the listing. Run as root (loop devices); prints the
// median of each and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/btrfs.h"
#include "host/local.h"
#include "platform/process.h"
#include "support/btrfs_image.h"
#include "support/local_host.h"
#include "support/paths.h"

namespace qb {
namespace {

using Seconds = std::chrono::duration<double>;

constexpr int kHomes = 1000;
constexpr int kRounds = 15;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

template <class F>
double median(F&& once) {
  std::vector<double> took;
  for (int i = 0; i < kRounds; ++i) {
    auto began = std::chrono::steady_clock::now();
    once();
    took.push_back(Seconds(std::chrono::steady_clock::now() - began).count());
  }
  std::sort(took.begin(), took.end());
  return took[took.size() / 2];
}

int run() {
  test::BtrfsImage img(2048);
  const std::string drive = (img / "homes").string();
  test::LocalHost host({drive});
  std::fprintf(stderr, "making %d homes...\n", kHomes);
  for (int i = 0; i < kHomes; ++i) {
    const std::string home = drive + "/u-" + std::to_string(i);
    if (auto st = createSubvolume(home); !st) die(st.error().message());
    if (auto st = setQuota(home, 100); !st) die(st.error().message());
    test::writeFile(home + "/data", std::string(4096 * (1 + i % 8), 'x'));
  }
  test::mustRun({"sync", "-f", drive});

  double info = 0, listing = 0;
  // Interleaved, so that both see the same state of the machine.
  for (int pass = 0; pass < 2; ++pass) {
    listing = median([&] {
      auto r = runCommand(Context::background(),
                          Command{{"btrfs", "qgroup", "show", "--raw", drive}, true, std::nullopt});
      if (!r.status) die(r.output);
    });
    info = median([&] {
      auto i = host.local->Info(Context::background());
      if (!i) die(i.error().message());
      if (i->Drives.at(0).HomesMB.size() != kHomes) die("Info missed homes");
    });
  }
  std::printf("homes: %d\n", kHomes);
  std::printf("btrfs qgroup show --raw: %.4f s (median of %d)\n", listing, kRounds);
  std::printf("Local::Info:             %.4f s (median of %d)\n", info, kRounds);
  std::printf("ratio: %.2f (goal: at most 2)\n", info / listing);
  return 0;
}

}  // namespace
}  // namespace qb

int main() {
  return qb::run();
}
