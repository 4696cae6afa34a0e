// The test Slack server (tests/peers/slack_server.mjs) run by node for one test: the Web API at
// apiURL(), Socket Mode at the URL apps.connections.open returns, and its control interface.
#pragma once

#include <sys/types.h>

#include <string>

#include <nlohmann/json.hpp>

namespace qb::test {

class SlackServer {
 public:
  // Starts the server; error() tells why when it did not.
  SlackServer();
  // Stops it and waits for it.
  ~SlackServer();
  SlackServer(const SlackServer&) = delete;
  SlackServer& operator=(const SlackServer&) = delete;

  const std::string& error() const { return error_; }
  // "host:port".
  const std::string& address() const { return address_; }
  // The Web API base, "http://host:port/api/".
  std::string apiURL() const { return "http://" + address_ + "/api/"; }

  // One control call (see the script for the names); null when it failed.
  nlohmann::json control(const std::string& what, const nlohmann::json& body = {}) const;
  // Every call, message, envelope and connection so far.
  nlohmann::json record() const { return control("record"); }

  // A user's message delivered as an event; the answer names its ts and envelopes.
  nlohmann::json message(const nlohmann::json& fields) const { return control("message", fields); }
  // A user's reaction to a message ({channel, ts, user, reaction}), delivered as an event.
  nlohmann::json reaction(const nlohmann::json& fields) const {
    return control("reaction", fields);
  }
  // The texts of every version of the message, oldest first.
  std::vector<std::string> versions(const std::string& channel, const std::string& ts) const;
  // The bot's messages in the thread (replies with that thread_ts), oldest first.
  nlohmann::json replies(const std::string& channel, const std::string& threadTS) const;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string error_;
  std::string address_;
};

// The tests/peers folder, or "" with a message in why when its node_modules is missing.
std::string peersDir(std::string* why);

}  // namespace qb::test
