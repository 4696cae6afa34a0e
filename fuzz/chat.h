// The chat commands over a fresh state file, a manager whose only node does nothing, and a
// Slack side that only counts what it is asked to post.
#pragma once

#include <atomic>
#include <memory>

#include "chat/dispatch.h"
#include "peer.h"

namespace qb::fuzz {

class CountingPort : public ChatPort {
 public:
  void say(const Context&, const std::string&, const std::string&,
           const std::string& text) override {
    posted += text.size();
  }
  Status post(const Context&, const std::string&, const ChatMessage& m) override {
    posted += m.text.size() + m.blocks.size();
    return {};
  }
  std::string displayName(const Context&, const std::string& userID) override { return userID; }
  std::optional<std::string> permalink(const Context&, const std::string&,
                                       const std::string&) override {
    return "https://slack.example/p1";
  }
  void dropClient(const Owner&) override {}
  bool isBusy(const std::string&) override { return false; }
  std::string explain(const Context&, const Error& err) override { return err.message(); }
  void deadSlave(const Context&, const std::string&, const std::string&, const std::string&,
                 const std::string&) override {
    ++posted;
  }
  void addWaiting(const std::string&, const std::string&) override {}
  bool offerMove(const Context&, const std::string&, const std::string&, const std::string&, bool,
                 const std::string&) override {
    return false;
  }

  std::atomic<size_t> posted = 0;
};

// Owners U1 (a user, manager of everything) and C1 (a channel), both placed on the node.
struct ChatRig {
  ChatRig();
  std::shared_ptr<Config> cfg;
  std::unique_ptr<Store> store;
  std::unique_ptr<Manager> mgr;
  CountingPort port;
  std::unique_ptr<Commands> commands;
};

}  // namespace qb::fuzz
