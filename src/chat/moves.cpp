/*
 * Carries out a container move that a user asked for or that a full node made necessary, and
 * reports it in Slack. moveCommand checks the request and spawns moveFor, while moveWhenFull comes
 * in by its own path; both end in runMove. That posts two messages, calls the manager's Migrate
 * with callbacks for waiting and progress, and rewrites both messages with the texts of
 * moveOutcome. The owner's record is read before and after Migrate, because the two readings can
 * name different nodes.
 */
#include "chat/moves.h"

#include <chrono>
#include <memory>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "chat/bot.h"
#include "chat/commands.h"
#include "host/node.h"
#include "platform/log.h"
#include "scheduling/errors.h"
#include "startup/sizes.h"

using namespace std::chrono_literals;

namespace qb {

namespace {

constexpr Duration kProgressEvery = 3s;
constexpr Duration kIdleWaitLimit = 120s;
constexpr Duration kIdlePoll = 1s;

// A total below 1 MB counts as unknown and is left out, so the text then gives the copied amount
// alone.
std::string copiedText(int64_t copiedMB, int64_t totalMB) {
  std::string s = formatMB(copiedMB);
  if (totalMB >= 1) s += " of ~" + formatMB(totalMB);
  return s;
}

}  // namespace

// An empty string and nullopt mean different things: the first asks for the best node, the second
// says this is no move request. "to Node2" gives "node2", while three or more words, as in "the
// big file", give nullopt.
std::optional<std::string> moveTarget(std::string_view args) {
  std::istringstream in(toLower(args));
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(std::move(w));
  if (words.empty() || (words.size() == 1 && words[0] == "auto")) return "";
  if (words.size() == 1) return words[0];
  if (words.size() == 2 && words[0] == "to") return words[1];
  return std::nullopt;
}

std::string progressText(const MoveProgress& p) {
  if (p.Phase == "copy") {
    return fmt::format(
        ":truck: Moving to {}… copying the home folder ({}). The container keeps running for now.",
        p.To, copiedText(p.CopiedMB, p.TotalMB));
  }
  if (p.Phase == "final") {
    return fmt::format(
        ":truck: Moving to {}… final sync of recent changes. The container is briefly stopped.",
        p.To);
  }
  if (p.Phase == "start") return fmt::format(":truck: Moving to {}… starting it there.", p.To);
  // Any phase other than copy, final and start ends up here.
  return fmt::format(":truck: Moving to {}… copied {}, switching over.", p.To,
                     copiedText(p.CopiedMB, p.TotalMB));
}

ProgressEditor::ProgressEditor(std::function<void(const std::string&)> edit,
                               std::function<Clock::time_point()> now)
    : edit_(std::move(edit)), now_(std::move(now)) {}

void ProgressEditor::operator()(const MoveProgress& p) {
  Clock::time_point now = now_();
  // The first report always passes, since lastPhase_ is still empty and equals no phase. Reports
  // of one phase at 0, 1, 2 and 3 seconds lead to edits at 0 and 3; the skipped ones leave
  // shownAt_ alone, so they don't push the next edit back.
  if (lastPhase_ == p.Phase && now - shownAt_ < kProgressEvery) return;
  lastPhase_ = p.Phase;
  shownAt_ = now;
  edit_(progressText(p));
}

MoveOutcome moveOutcome(const std::string& target, const MigrateResult& r,
                        const std::string& nodeNow) {
  const std::string didnt = ":x: didn't move";
  // Err converts to true on success, so this branch is the failure one. Its order matters: the
  // specific causes are tested first, and what none of them catches gets the general text at the
  // end.
  if (!r.Err) {
    const Error& err = r.Err.error();
    if (is(err, ErrNoContainer)) {
      return {"There's no container here yet. Send me a message to create one.", didnt};
    }
    if (is(err, ErrSameNode)) {
      return {"The container is already on " + escapeText(target) + ".", didnt};
    }
    // The name as the user typed it: shown as written, never as markup.
    if (auto* unknown = as<UnknownNodeError>(err)) {
      return {fmt::format("There's no node called {}. Send `nodes` to see them.",
                          escapeText(unknown->Node)),
              didnt};
    }
    // With a Result present the error must not be read as a plain refusal, so this case and the
    // next step aside for the check on where the container is now.
    if (auto* off = as<NodeOfflineError>(err); off != nullptr && !r.Result) {
      return {fmt::format("{} is offline right now, so nothing can move there.", off->Node), didnt};
    }
    if (auto* full = as<NodeFullError>(err); full != nullptr && !r.Result) {
      return {fmt::format(":no_entry: {} doesn't have room for this container. Send `nodes` to "
                          "see what's free.",
                          full->Node),
              didnt};
    }
    if (is(err, ErrMaxedOut) || is(err, ErrStorageFull)) {
      return {
          ":no_entry: No other node has room for this container right now. Send `nodes` to "
          "see what's free.",
          didnt};
    }
    if (is(err, ErrMigrating)) return {std::string(kBeingMoved), didnt};
    // A result alone does not prove the move. Only when the stored record also names the
    // destination is the error reported as trouble after a move; otherwise the text says that the
    // container stayed.
    if (r.Result && !nodeNow.empty() && nodeNow == r.Result->To) {
      return {fmt::format(":warning: Moved to {}, but: {}", r.Result->To, err.message()),
              ":warning: moved to " + r.Result->To + " with problems"};
    }
    return {
        ":warning: The move didn't work, so the container stays on its old node: " + err.message(),
        didnt};
  }
  // A move without an error always has its result; an empty one reads as nothing moved.
  MoveResult res = r.Result.value_or(MoveResult{});
  std::string text = fmt::format(":white_check_mark: Moved from {} to {} ({} copied).", res.From,
                                 res.To, formatMB(res.CopiedMB));
  if (res.Started) text += " It's running there now, and its sessions came along.";
  if (res.LeftOld) {
    text += fmt::format("\n:warning: The old copy on {} couldn't be deleted: {}", res.From,
                        res.LeftOld->message());
  }
  return {text, ":white_check_mark: done, now on " + res.To};
}

// Returns true once the message is dealt with, which includes a refused or blocked request, and
// false when the text is no move request. The move itself runs in a spawned task, so true does not
// mean that it has finished.
bool Bot::moveCommand(const Context& ctx, const incoming& m, const std::string& replyThread) {
  CommandLine line = splitCommand(m.text);
  if (line.word != "move" && line.word != "migrate") return false;
  std::optional<std::string> target = moveTarget(line.args);
  if (!target) return false;
  const OwnerKind& kind = m.dm ? KindUser : KindChannel;
  if (!commands_.permitted(ctx, m.channel, replyThread, m.user, kind, "move")) return true;
  // A direct message concerns the user's own container, any other message the channel's.
  const std::string ownerID = m.dm ? m.user : m.channel;
  if (commands_.blocked(ctx, m.channel, replyThread, ownerID)) return true;
  // Everything but this is captured by value, because m and replyThread are references that may be
  // gone by the time the task runs.
  spawn([this, ctx, channel = m.channel, ownerID, target = *target, trigger = "<@" + m.user + ">",
         replyThread] { moveFor(ctx, channel, ownerID, target, trigger, replyThread); });
  return true;
}

void Bot::moveFor(const Context& ctx, const std::string& channel, const std::string& ownerID,
                  const std::string& target, const std::string& trigger,
                  const std::string& replyThread) {
  // The result of runMove can be dropped: the outcome is already written into the messages it
  // posted.
  MoveOptions opts;
  opts.Target = target;
  (void)runMove(ctx, channel, ownerID, std::move(opts), trigger, [&](const std::string& link) {
    say(ctx, channel, replyThread,
        fmt::format(":truck: Moving this container. <{}|Follow the move here>.", link));
  });
}

// Posts the opening message, puts the progress message in its thread, runs the move and then edits
// both. A failed post is logged and does not stop the move; the edits that depend on it are left
// out. announce may be empty, and it is called before the migration starts, only if the opening
// message was posted.
MigrateResult Bot::runMove(const Context& ctx, const std::string& channel,
                           const std::string& ownerID, MoveOptions opts, const std::string& trigger,
                           const std::function<void(const std::string& link)>& announce) {
  // Must be read before Migrate, which may change the record: the old node goes into the opening
  // text and the old machine is the one to wait for.
  const std::optional<Owner> before = store_.Owner(ownerID);
  const std::string target = opts.Target;
  const std::string first = fmt::format(":truck: Container move started by {}: {} → {}", trigger,
                                        before && !before->Node.empty() ? before->Node : "its node",
                                        target.empty() ? "best node" : escapeText(target));
  auto firstTS = api_.PostMessage(ctx, channel, first);
  if (!firstTS) {
    logf("slack post: {}", firstTS.error());
  } else if (announce) {
    announce(permalink(ctx, channel, *firstTS).value_or(""));
  }
  // Without an opening message the thread is empty, and PostMessage then posts this one at the top
  // level.
  auto progressTS = api_.PostMessage(
      ctx, channel, ":hourglass_flowing_sand: Checking where it can go…", firstTS ? *firstTS : "");
  if (!progressTS) logf("slack post: {}", progressTS.error());

  if (before) {
    opts.WaitIdle = [this, machine = before->Machine](const Context& c) { waitIdle(c, machine); };
  } else {
    // With no record there is no machine to watch, so the wait ends at once.
    opts.WaitIdle = [](const Context&) {};
  }
  opts.Progress = progressEditor(ctx, channel, progressTS ? *progressTS : "");
  MigrateResult r = mgr_.Migrate(ctx, ownerID, std::move(opts));
  if (before) dropClient(*before);

  // Read afresh, since moveOutcome compares this node with the one the result claims.
  const std::optional<Owner> after = store_.Owner(ownerID);
  MoveOutcome texts = moveOutcome(target, r, after ? after->Node : "");
  if (progressTS) edit(ctx, channel, *progressTS, texts.final);
  if (firstTS) edit(ctx, channel, *firstTS, first + " · " + texts.outcome);
  return r;
}

std::function<void(const MoveProgress&)> Bot::progressEditor(const Context& ctx,
                                                             const std::string& channel,
                                                             const std::string& ts) {
  if (ts.empty()) return [](const MoveProgress&) {};
  // std::function copies its target, and the throttle keeps its last phase and time in the editor.
  // Sharing one editor keeps a copied callback from starting a throttle of its own.
  auto editor = std::make_shared<ProgressEditor>([this, ctx, channel, ts](const std::string& text) {
    edit(ctx, channel, ts, text, {}, false);
  });
  return [editor](const MoveProgress& p) { (*editor)(p); };
}

// Polls once a second and gives up after 120 seconds or when ctx ends. It returns nothing, so the
// caller can't conclude that the machine is idle.
void Bot::waitIdle(const Context& ctx, const std::string& machine) {
  const Clock::time_point deadline = Clock::now() + kIdleWaitLimit;
  while (isBusy(machine) && Clock::now() < deadline) {
    if (!ctx.sleep(kIdlePoll)) return;
  }
}

// Expects ensured to hold an error. True means that the move worked and ensured has been replaced
// by a new attempt, which may have failed in its turn, so its Err needs checking again. False
// means that the move failed and the message ph already says so.
bool Bot::moveWhenFull(const Context& ctx, const incoming& m, const std::string& ph,
                       const std::string& node, EnsureResult& ensured) {
  const Error first = ensured.Err.error();
  const std::string ownerID = m.dm ? m.user : m.channel;
  edit(ctx, m.channel, ph,
       fmt::format(":truck: {} is full, so this container is being moved to a node with room…",
                   node),
       {}, false);
  // Target stays empty, which leaves the choice of node to the manager.
  MoveOptions opts;
  opts.StartAfter = true;
  MigrateResult r =
      runMove(ctx, m.channel, ownerID, std::move(opts),
              fmt::format("auto process ({} was full), for <@{}>'s message", node, m.user),
              [&](const std::string& link) {
                edit(ctx, m.channel, ph,
                     fmt::format(":truck: {} is full, so this container is being moved to a node "
                                 "with room. <{}|Follow the move here>.",
                                 node, link),
                     {}, false);
              });
  if (!r.Err) {
    edit(ctx, m.channel, ph,
         explain(ctx, first) + "\nMoving it elsewhere didn't work either, see the move thread.");
    return false;
  }
  edit(ctx, m.channel, ph, ":hourglass_flowing_sand: Moved. Getting the container ready…", {},
       false);
  ensured = mgr_.Ensure(ctx, ownerID, m.dm ? KindUser : KindChannel);
  return true;
}

}  // namespace qb
