// The master's cluster listener under a flood of clients that connect and say nothing: with
// 2,000 of them kept open from many addresses, a slave still joins and a DM is still answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "chat/master_fixture.h"
#include "support/btrfs_image.h"
#include "support/common.h"
#include "support/fake_systemd.h"
#include "support/quaybox_process.h"

using namespace std::chrono_literals;

namespace qb {
namespace {

using ListenerFlood = test::MasterTest;
using test::waitFor;

// Keeps count TCP connections open to a server, spread over addresses source addresses; each
// one the server closes is opened again at the next sweep. None of them ever sends a byte.
class Flood {
 public:
  Flood(const std::string& server, int addresses, int count) {
    auto colon = server.rfind(':');
    dst_.sin_family = AF_INET;
    ::inet_pton(AF_INET, server.substr(0, colon).c_str(), &dst_.sin_addr);
    dst_.sin_port = htons(static_cast<uint16_t>(std::stoi(server.substr(colon + 1))));
    for (int i = 0; i < addresses; ++i) sources_.push_back(test::freeLoopback());
    for (int i = 0; i < count; ++i) {
      fds_.push_back(pollfd{open(sources_[i % addresses]), POLLIN, 0});
      from_.push_back(i % addresses);
    }
    worker_ = std::jthread([this](std::stop_token stop) { sweep(stop); });
  }
  ~Flood() {
    worker_.request_stop();
    worker_.join();
    for (auto& p : fds_) {
      if (p.fd >= 0) ::close(p.fd);
    }
  }

  // Connections the client side holds open now, and those opened again after the server closed
  // them.
  int open() const { return held_; }
  long reopened() const { return reopened_; }

 private:
  int open(const std::string& from) const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&dst_), sizeof dst_) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void sweep(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      ::poll(fds_.data(), fds_.size(), 0);
      int held = 0;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        auto& p = fds_[i];
        // Anything readable is the server's close: these clients are never answered.
        if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          if (p.fd >= 0) {
            ::close(p.fd);
            ++reopened_;
          }
          p.fd = open(sources_[from_[i]]);
          p.revents = 0;
        }
        if (p.fd >= 0) ++held;
      }
      held_ = held;
      std::this_thread::sleep_for(200ms);
    }
  }

  sockaddr_in dst_{};
  std::vector<std::string> sources_;
  std::vector<pollfd> fds_;
  std::vector<int> from_;
  std::atomic<int> held_ = 0;
  std::atomic<long> reopened_ = 0;
  std::jthread worker_;
};

TEST_F(ListenerFlood, ASlaveJoinsAndADirectMessageIsAnsweredWhileTwoThousandClientsWait) {
  constexpr int kClients = 2000;
  // The test holds the flood's descriptors as well as its own.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 4096 && lim.rlim_max > lim.rlim_cur) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  ASSERT_GE(lim.rlim_cur, 2 * kClients) << "the descriptor limit is too low for this test";

  test::BtrfsImage slaveDrive{2048};
  const std::string listen = test::freeLoopback() + ":7946";
  const std::string secret = "flood-0123456789abcdef";
  replaceInConfig("[slack]", "[cluster]\nname = \"master\"\nlisten = \"" + listen +
                                 "\"\nsecret = \"" + secret + "\"\n[slack]");
  writeSlaveConfig(slaveDrive.path(), listen, secret);
  auto master = start();
  ASSERT_FALSE(HasFailure());

  // Forty addresses, fifty each: no address reaches its own cap, so the total one is what holds.
  Flood flood(listen, 40, kClients);
  ASSERT_TRUE(waitFor([&] { return flood.open() == kClients; })) << flood.open();

  test::QuayboxProcess slave({"-config", (dir_ / "slave.toml").string(), "-mode", "slave"},
                             dir_ / "slave.txt", slaveEnvironment());
  ASSERT_TRUE(slave.started()) << slave.error();
  ASSERT_TRUE(waitFor(
      [&] { return log().find("cluster: node slave1 connected") != std::string::npos; }, 90s))
      << log() << test::readFile(dir_ / "slave.txt");

  auto m = slack_.message({{"channel", "D1"}, {"user", "U1"}, {"text", "still here"}});
  EXPECT_TRUE(replyReads("D1", m["ts"], "You said: still here", 90s)) << log();

  // The flood was held all along: the server closed clients beyond its cap, and they came back.
  EXPECT_EQ(flood.open(), kClients);
  EXPECT_GT(flood.reopened(), 0);
  EXPECT_NE(log().find("closing the oldest whose request is not read"), std::string::npos) << log();

  slave.signal(SIGTERM);
  EXPECT_EQ(slave.wait(), 0) << test::readFile(dir_ / "slave.txt");
}

}  // namespace
}  // namespace qb
