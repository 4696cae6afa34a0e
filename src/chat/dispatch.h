// The command dispatcher and the commands themselves, over the manager and the state file. The
// bot hands it every top-level message, the buttons call the commands, and the bot's Run starts
// the idle reaper here. What it needs of the bot (posting, names, permalinks, the cache of agent
// clients, the busy counts, the wording of errors, the offline-node prompt and the move command)
// comes through ChatPort.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "chat/texts.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"
#include "scheduling/manager.h"
#include "startup/config.h"
#include "state/permissions.h"
#include "state/store.h"

namespace qb {

class ChatPort {
 public:
  virtual ~ChatPort() = default;

  // chat.postMessage of text, in thread when it is not empty; a failure is logged.
  virtual void say(const Context& ctx, const std::string& channel, const std::string& thread,
                   const std::string& text) = 0;
  // chat.postMessage of a message with blocks at the top level.
  virtual Status post(const Context& ctx, const std::string& channel, const ChatMessage& m) = 0;
  virtual std::string displayName(const Context& ctx, const std::string& userID) = 0;
  // chat.getPermalink; none when Slack cannot give it.
  virtual std::optional<std::string> permalink(const Context& ctx, const std::string& channel,
                                               const std::string& ts) = 0;
  virtual void dropClient(const Owner& u) = 0;
  virtual bool isBusy(const std::string& machine) = 0;
  // The wording of the errors shared by the chat replies.
  virtual std::string explain(const Context& ctx, const Error& err) = 0;
  // The offline-node prompt with its buttons, replacing the message at replaceTS when given.
  virtual void deadSlave(const Context& ctx, const std::string& channel,
                         const std::string& replaceTS, const std::string& ownerID,
                         const std::string& node) = 0;
  // Someone in channel waits for node to come back.
  virtual void addWaiting(const std::string& node, const std::string& channel) = 0;
  // Offers a "move"/"migrate" message to the move command; true when it answered.
  virtual bool offerMove(const Context& ctx, const std::string& channel, const std::string& user,
                         const std::string& text, bool dm, const std::string& replyThread) = 0;
};

// Keeps no state of its own; safe to call from many threads at once.
class Commands {
 public:
  Commands(std::shared_ptr<const Config> cfg, Store& store, Manager& mgr, ChatPort& chat);

  // A top-level message (text already trimmed, the bot's mention removed); true when it was a
  // command and has been answered.
  bool command(const Context& ctx, const std::string& channel, const std::string& user,
               const std::string& ts, const std::string& text, bool dm);

  std::string sessionList(const Context& ctx, const std::string& ownerID);
  void postStatus(const Context& ctx, const std::string& channel, const std::string& ownerID,
                  const OwnerKind& kind);
  std::string stopFor(const Context& ctx, const std::string& ownerID);
  std::string nodesList(const Context& ctx, const std::string& ownerID);
  // nullopt: the arguments are no request of the command.
  std::optional<std::string> scaleFor(const Context& ctx, const std::string& ownerID,
                                      const OwnerKind& kind, const std::string& args);
  // Refused while the container is being moved.
  std::optional<std::string> keepFor(const Context& ctx, const std::string& ownerID,
                                     const OwnerKind& kind, const std::string& args);
  std::optional<std::string> storageFor(const Context& ctx, const std::string& ownerID,
                                        const OwnerKind& kind, const std::string& args);
  std::string describeStorage(const Context& ctx, const Owner* owner);

  // True when the owner's container is being moved or sits on an offline node, and that has been
  // answered: the moving text in thread, or the offline-node prompt at the top level.
  bool blocked(const Context& ctx, const std::string& channel, const std::string& thread,
               const std::string& ownerID);

  // True when allowed; otherwise the refusal has been posted (in thread when not empty).
  bool permitted(const Context& ctx, const std::string& channel, const std::string& thread,
                 const std::string& user, const OwnerKind& kind, const Action& action);
  std::string permissionsList(const Context& ctx, const std::string& channel,
                              const OwnerKind& kind);

  // A button press (an interaction callback). Payloads of any shape are safe.
  void onInteraction(const Context& ctx, const JsonValue& payload);
  // One button: value is the owner ID it was made for.
  void onAction(const Context& ctx, const std::string& channel, const std::string& user,
                const std::string& actionID, const std::string& value);

  // One pass of the idle reaper over the running containers.
  void reapOnce(const Context& ctx);
  // A pass at once, then every 10 minutes until ctx ends.
  void reaper(const Context& ctx);

 private:
  std::shared_ptr<const Config> cfg_;
  Store& store_;
  Manager& mgr_;
  ChatPort& chat_;
};

}  // namespace qb
