#include "support/slack_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "platform/http.h"
#include "support/paths.h"

extern char** environ;

using namespace std::chrono_literals;

namespace qb::test {

namespace {

// Works on bytes, so a multi-byte UTF-8 character becomes several escapes; a space becomes "%20"
// and "{" becomes "%7B".
std::string percentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::string peersDir(std::string* why) {
  auto peers = sourceDir() / "tests" / "peers";
  if (!std::filesystem::exists(peers / "node_modules" / "ws")) {
    if (why) *why = "tests/peers/node_modules is missing: run npm ci in tests/peers";
    return "";
  }
  return peers.string();
}

SlackServer::SlackServer() {
  std::string peers = peersDir(&error_);
  if (peers.empty()) return;
  int fds[2];
  // Close-on-exec keeps both pipe ends out of node; the copy that dup2 makes as its stdout stays
  // open.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::string script = peers + "/slack_server.mjs";
  char* argv[] = {const_cast<char*>("node"), script.data(), nullptr};
  int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, read() returns 0 as soon as node exits, rather than the
  // loop waiting out the deadline.
  close(fds[1]);
  out_ = fds[0];
  if (rc != 0) {
    // The destructor signals any pid_ above 0, so a failed spawn must not leave a value there.
    pid_ = -1;
    error_ = fmt::format("starting node: {}", std::strerror(rc));
    return;
  }
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out_, POLLIN, 0};
    // Waking each second lets the loop look at the deadline again even when node prints nothing.
    if (poll(&p, 1, 1000) <= 0) continue;
    char buf[256];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, n);
  }
  const std::string prefix = "listening ";
  if (!line.starts_with(prefix) || line.find('\n') == std::string::npos) {
    error_ = "the test Slack server did not start: " + line;
    return;
  }
  // For "listening host:80\n" the prefix is 10 characters and the line feed is at 17, which leaves
  // the 7 of "host:80".
  address_ = line.substr(prefix.size(), line.find('\n') - prefix.size());
}

SlackServer::~SlackServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_ >= 0) close(out_);
}

nlohmann::json SlackServer::control(const std::string& what, const nlohmann::json& body) const {
  std::string q = percentEncode(body.is_null() ? "{}" : body.dump());
  auto r = httpGet(fmt::format("http://{}/control/{}?q={}", address_, what, q), 10s);
  if (!r || r->status != 200) return nullptr;
  return nlohmann::json::parse(r->body, nullptr, false);
}

std::vector<std::string> SlackServer::versions(const std::string& channel,
                                               const std::string& ts) const {
  std::vector<std::string> out;
  // After a failed call record() is null, and indexing null gives null again, so the loop runs
  // zero times and the result is empty.
  auto messages = record()["messages"];
  for (auto& m : messages) {
    if (m["channel"] != channel || m["ts"] != ts) continue;
    for (auto& v : m["versions"]) out.push_back(v["text"].get<std::string>());
  }
  return out;
}

nlohmann::json SlackServer::replies(const std::string& channel, const std::string& threadTS) const {
  auto out = nlohmann::json::array();
  auto messages = record()["messages"];
  for (auto& m : messages) {
    // A message without thread_ts compares as null and is passed over; one with a "user" field is
    // a person's, not the bot's.
    if (m["channel"] == channel && m["thread_ts"] == threadTS && !m.contains("user")) {
      out.push_back(m);
    }
  }
  return out;
}

}  // namespace qb::test
