/*
 * Carries a chat message from its text to a posted answer, and stops containers that have been
 * idle too long. command splits the text, offers moves to the chat port, checks permission and
 * then whether the container is blocked, and only then runs the handler that route picked. Most
 * handlers return their reply text and command posts it; status posts its own message. A handler
 * that returns nullopt makes command return false, which leaves the message to the agent. The idle
 * pass uses the same manager and chat port.
 */
#include "chat/dispatch.h"

#include <chrono>

#include "chat/commands.h"
#include "chat/reaper.h"
#include "platform/log.h"
#include "platform/text.h"

namespace qb {

namespace {

// The limit handed to the store when sessions are listed.
constexpr int kSessionsShown = 15;

}  // namespace

// The configuration is shared, but the store, manager and chat port are held by reference and must
// outlive this object.
Commands::Commands(std::shared_ptr<const Config> cfg, Store& store, Manager& mgr, ChatPort& chat)
    : cfg_(std::move(cfg)), store_(store), mgr_(mgr), chat_(chat) {}

bool Commands::command(const Context& ctx, const std::string& channel, const std::string& user,
                       const std::string& ts, const std::string& text, bool dm) {
  // In a direct message the container belongs to the user, elsewhere to the channel, so everyone
  // in a channel acts on the same one.
  const std::string& ownerID = dm ? user : channel;
  const OwnerKind& kind = dm ? KindUser : KindChannel;
  CommandLine line = splitCommand(text);
  if (line.word == "move" || line.word == "migrate") {
    // The move command gets the raw text and does its own reading, ahead of the permission and
    // blocked checks below. Its false has the same meaning as ours: not a command.
    return chat_.offerMove(ctx, channel, user, text, dm, ts);
  }
  // The action is empty for talk that merely starts with a command word, so `scale the app` is not
  // refused here. When permission is lacking, permitted has already posted the refusal, hence
  // true.
  if (Action a = neededPermission(line.word, line.args);
      !a.empty() && !permitted(ctx, channel, "", user, kind, a)) {
    return true;
  }
  // Looks at the word alone, so while the container is blocked even `stop the server` is answered
  // here instead of reaching the agent. `keep` is not on that list; keepFor checks for a move
  // itself.
  if (refusedWhileBlocked(line.word) && blocked(ctx, channel, "", ownerID)) return true;

  std::optional<std::string> reply;
  switch (route(line.word, line.args)) {
    case CommandKind::None:
      return false;
    case CommandKind::Help:
      reply = helpText();
      break;
    case CommandKind::Sessions:
      reply = sessionList(ctx, ownerID);
      break;
    case CommandKind::Status:
      postStatus(ctx, channel, ownerID, kind);
      // postStatus has sent its own message, so there is no text left to post. A failed post is
      // logged and the message still counts as answered.
      return true;
    case CommandKind::Stop:
      reply = stopFor(ctx, ownerID);
      break;
    case CommandKind::Scale:
      reply = scaleFor(ctx, ownerID, kind, line.args);
      break;
    case CommandKind::Keep:
      reply = keepFor(ctx, ownerID, kind, line.args);
      break;
    case CommandKind::Nodes:
      reply = nodesList(ctx, ownerID);
      break;
    case CommandKind::Permissions:
      reply = permissionsList(ctx, channel, kind);
      break;
    case CommandKind::Storage:
      reply = storageFor(ctx, ownerID, kind, line.args);
      break;
  }
  // The scale, keep and storage handlers return nothing when their parser found no request in the
  // arguments.
  if (!reply) return false;
  chat_.say(ctx, channel, "", *reply);
  return true;
}

std::string Commands::sessionList(const Context& ctx, const std::string& ownerID) {
  // The qb:: prefix is needed: inside the class the bare name finds this method and not the free
  // function.
  return qb::sessionList(store_.Sessions(ownerID, kSessionsShown), [&](const Session& s) {
    return chat_.permalink(ctx, s.Channel, s.ThreadTS);
  });
}

void Commands::postStatus(const Context& ctx, const std::string& channel,
                          const std::string& ownerID, const OwnerKind& kind) {
  std::optional<Owner> owner = store_.Owner(ownerID);
  // Points into the local optional, so owner has to stay alive until statusMessage has run. It is
  // null when the store has no record.
  const Owner* o = owner ? &*owner : nullptr;
  StatusInput in;
  in.ownerID = ownerID;
  in.kind = kind;
  in.owner = o;
  in.state = mgr_.State(o);
  in.storage = describeStorage(ctx, o);
  // A failure to get the views is tolerated and the status goes out without them, unlike in
  // nodesList, which reports the error.
  if (auto views = mgr_.Views(ctx)) in.views = std::move(*views);
  in.offline = mgr_.OfflineNodes();
  in.now = std::chrono::system_clock::now();
  if (auto st = chat_.post(ctx, channel, statusMessage(in, *cfg_)); !st) {
    logf("slack post: {}", st.error());
  }
}

std::string Commands::stopFor(const Context& ctx, const std::string& ownerID) {
  std::optional<Owner> owner = store_.Owner(ownerID);
  // The dereference below relies on the manager giving a null owner some state other than Running.
  if (mgr_.State(owner ? &*owner : nullptr) != State::Running) return kNotRunning;
  if (auto st = mgr_.Poweroff(ctx, *owner); !st) return stopFailedReply(st.error());
  // Reached only after the power-off succeeded, so a failed stop keeps the cached client.
  chat_.dropClient(*owner);
  return kStopping;
}

std::string Commands::nodesList(const Context& ctx, const std::string& ownerID) {
  auto views = mgr_.Views(ctx);
  if (!views) return ":warning: " + views.error().message();
  std::optional<Owner> owner = store_.Owner(ownerID);
  return qb::nodesList(*views, mgr_.OfflineNodes(), owner ? owner->Node : "");
}

std::optional<std::string> Commands::scaleFor(const Context& ctx, const std::string& ownerID,
                                              const OwnerKind& kind, const std::string& args) {
  // The parser goes in as a callback because amounts like `+2g` need the current size, which the
  // manager supplies.
  ResizeResult r =
      mgr_.Resize(ctx, ownerID, kind, [&](Size current) { return parseScale(args, current); });
  return scaleReply(
      r, *cfg_, [&](const Error& err) { return chat_.explain(ctx, err); },
      [&] {
        // Read afresh from the store after the resize, so the wording follows the state at that
        // moment.
        std::optional<Owner> owner = store_.Owner(ownerID);
        return mgr_.State(owner ? &*owner : nullptr) == State::Running;
      });
}

std::optional<std::string> Commands::keepFor(const Context& ctx, const std::string& ownerID,
                                             const OwnerKind& kind, const std::string& args) {
  // Parsed before anything else so that ordinary talk starting with `keep` still reaches the agent
  // while a move is going on.
  auto setting = parseKeep(args);
  if (!setting) {
    if (is(setting.error(), errNotCommand)) return std::nullopt;
    return ":warning: " + setting.error().message();
  }
  // The move holds the owner until it is over: the answer would wait that long.
  if (mgr_.isMigrating(ownerID)) return chat_.explain(ctx, ErrMigrating);
  auto owner = mgr_.Owner(ownerID, kind);
  if (!owner) return ":warning: " + owner.error().message();
  if (setting->show) return keepShowReply(&*owner, *cfg_);
  KeepDecision d = decideKeep(*setting, *cfg_);
  if (!d.setting) return d.refusal;
  // A refused setting has returned by now, so the store sees only values that decideKeep accepted.
  if (auto st = store_.SetIdleTimeout(ownerID, *d.setting); !st) {
    return ":warning: " + st.error().message();
  }
  (void)store_.Touch(ownerID);
  // Reads the record back so that the confirmation describes what is stored, not what was asked
  // for.
  std::optional<Owner> updated = store_.Owner(ownerID);
  return keepDoneReply(updated ? &*updated : nullptr, *cfg_);
}

std::optional<std::string> Commands::storageFor(const Context& ctx, const std::string& ownerID,
                                                const OwnerKind& kind, const std::string& args) {
  // No arguments means show the present state, and SetStorage is not called. The parser would
  // otherwise accept the empty list and return the current values as a change.
  if (trimSpace(args).empty()) {
    auto owner = mgr_.Owner(ownerID, kind);
    if (!owner) return ":warning: " + owner.error().message();
    return storageShowReply(describeStorage(ctx, &*owner));
  }
  StorageResult r = mgr_.SetStorage(
      ctx, ownerID, kind, [&](int64_t min, int64_t max) { return parseStorage(args, min, max); });
  return storageReply(r, *cfg_);
}

std::string Commands::describeStorage(const Context& ctx, const Owner* owner) {
  std::optional<int64_t> used;
  // Usage is asked for only when the owner has been placed on a node; otherwise the text is built
  // without a figure.
  if (owner != nullptr && !owner->Node.empty()) used = mgr_.StorageUsed(ctx, owner);
  return qb::describeStorage(owner, *cfg_, used);
}

bool Commands::blocked(const Context& ctx, const std::string& channel, const std::string& thread,
                       const std::string& ownerID) {
  // Tested first, so a container being moved gets the moving text even if its node is also
  // offline.
  if (mgr_.isMigrating(ownerID)) {
    chat_.say(ctx, channel, thread, chat_.explain(ctx, ErrMigrating));
    return true;
  }
  std::optional<Owner> owner = store_.Owner(ownerID);
  if (mgr_.State(owner ? &*owner : nullptr) == State::OnOfflineNode) {
    // The empty argument is the message to replace, so a new prompt is posted. As in stopFor,
    // reading owner->Node relies on a null owner not having this state.
    chat_.deadSlave(ctx, channel, "", ownerID, owner->Node);
    return true;
  }
  return false;
}

// False means the user has been told already, so a caller should stop without answering again.
bool Commands::permitted(const Context& ctx, const std::string& channel, const std::string& thread,
                         const std::string& user, const OwnerKind& kind, const Action& action) {
  auto refusal = refusalFor(store_.Permissions(), kind, channel, user, action,
                            [&](const std::string& id) { return chat_.displayName(ctx, id); });
  if (!refusal) return true;
  chat_.say(ctx, channel, thread, *refusal);
  return false;
}

std::string Commands::permissionsList(const Context& ctx, const std::string& channel,
                                      const OwnerKind& kind) {
  return qb::permissionsList(store_.Permissions(), channel, kind,
                             [&](const std::string& id) { return chat_.displayName(ctx, id); });
}

void Commands::reapOnce(const Context& ctx) {
  auto busy = [&](const std::string& machine) { return chat_.isBusy(machine); };
  for (const Owner& o : mgr_.RunningOwners(ctx)) {
    // A move powers the container off and on itself; the reaper's power-off would fail it.
    if (mgr_.isMigrating(o.ID)) continue;
    // The busy check is passed in as a callback, which lets the decision ask the chat side about a
    // machine's running work.
    auto r = reapDecision(o, std::chrono::system_clock::now(), *cfg_, busy);
    if (!r) continue;
    logf("{}", r->logLine);
    if (auto st = mgr_.Poweroff(ctx, o); !st) {
      logf("cleanup: stopping {}: {}", o.Machine, st.error());
      // One failed stop does not end the pass. The notice is skipped too, since the container was
      // not shut down, and a later pass looks at it again if it is still listed as running.
      continue;
    }
    chat_.dropClient(o);
    // The owner ID serves as the channel to post to: it is the channel's ID, or the user's for a
    // direct-message container.
    chat_.say(ctx, o.ID, "", r->notice);
  }
}

void Commands::reaper(const Context& ctx) {
  // The free function does the timing and calls back for each pass; the prefix again avoids
  // finding this method.
  qb::reaper(ctx, [&] { reapOnce(ctx); });
}

}  // namespace qb
