// The test agent as the container build runs it: serves /status and /acp (echo) on every address
// of the container, guarded by the secret from the environment file that Start binds in.
//
//   system_agent PORT ENV_FILE
#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "support/test_agent.h"

namespace {

constexpr std::string_view kSecretKey = "GOOSE_SERVER__SECRET_KEY=";

// The value of a KEY="VALUE" line, with the backslash escapes of the file undone.
std::string unquote(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: {} PORT ENV_FILE\n", argv[0]);
    return 2;
  }
  // Blocked before any thread starts, so that only sigwait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  std::ifstream env(argv[2]);
  std::string line, secret;
  bool found = false;
  while (std::getline(env, line)) {
    if (line.starts_with(kSecretKey)) {
      secret = unquote(std::string_view(line).substr(kSecretKey.size()));
      found = true;
    }
  }
  if (!found) {
    fmt::print(stderr, "agent: no {} in {}\n", kSecretKey, argv[2]);
    return 1;
  }
  auto agent = qb::test::TestAgent::start("0.0.0.0", std::atoi(argv[1]), secret);
  if (!agent) {
    fmt::print(stderr, "agent: {}\n", agent.error().message());
    return 1;
  }
  (*agent)->setReady(true);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
