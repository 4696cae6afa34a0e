/*
 * Turns Slack events into agent turns. Run() queues the envelopes of the Socket Mode connection,
 * eventLoop() hands events and interactions to tasks, and onMessage() sorts a message into a stop
 * word, a command, a move or a turn. turn() gets the owner's container ready, takes the ACP client
 * shared by that container's turns, opens or reopens the thread's session and streams the answer
 * into the placeholder message. One lock per thread keeps its turns in sequence, while other
 * threads go on in parallel. The maps of clients, busy counts and names have a mutex each, not
 * held across network calls.
 */
#include "chat/bot.h"

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "chat/moves.h"
#include "chat/stream.h"
#include "host/node.h"
#include "platform/log.h"
#include "platform/metrics.h"
#include "platform/text.h"
#include "scheduling/errors.h"

using namespace std::chrono_literals;

namespace qb {

namespace {

constexpr Duration kInitializeLimit = 30s;
constexpr size_t kTitleMax = 60;

// The node is part of the key, so a container that moved from n1 to n2 goes from "n1/m" to "n2/m"
// and gets a new connection instead of the one to its old node.
std::string clientKey(const Owner& u) {
  return u.Node + "/" + u.Machine;
}

}  // namespace

// cfg is moved into cfg_ first, so the tokens must be read through cfg_, which is declared before
// api_ and therefore set by then.
Bot::Bot(std::shared_ptr<const Config> cfg, Store& store, Manager& mgr, std::string apiURL)
    : cfg_(std::move(cfg)),
      store_(store),
      mgr_(mgr),
      api_(std::move(apiURL), cfg_->Slack.BotToken, cfg_->Slack.AppToken),
      sm_(api_) {}

Result<std::unique_ptr<Bot>> Bot::NewBot(std::shared_ptr<const Config> cfg, Store& store,
                                         Manager& mgr, std::string apiURL) {
  std::unique_ptr<Bot> b(new Bot(std::move(cfg), store, mgr, std::move(apiURL)));
  // The ID has to be known before Run(), since onEvent() passes it to decodeEvent() for each
  // event. A failed check returns before the manager's hook is set.
  auto id = b->api_.AuthTest(Context::background());
  if (!id) return fail(wrap(id.error(), "slack auth"));
  b->botID_ = *id;
  b->lifeline_->bot = b.get();
  // The hook holds the lifeline and not the bot, so the manager may call it after the bot is gone
  // and then finds a null pointer. The shared lock is kept while nodeBack() posts, which makes
  // ~Bot() wait for notes under way.
  mgr.setOnNodeBack([life = b->lifeline_](const std::string& node) {
    std::shared_lock lock(life->mu);
    if (life->bot != nullptr) life->bot->nodeBack(node);
  });
  return b;
}

Bot::~Bot() {
  {
    // Taking the lock exclusively waits for node-back calls in progress; later ones see null and
    // do nothing.
    std::unique_lock lock(lifeline_->mu);
    lifeline_->bot = nullptr;
  }
  tasks_.wait();
}

Status Bot::Run(const Context& ctx) {
  // A context of its own lets the loops be ended when the connection gives up while ctx still
  // lives. The tasks get it too, through eventLoop().
  Context run = ctx.withCancel();
  std::jthread loop([this, run] { eventLoop(run); });
  std::jthread reaper([this, run] { commands_.reaper(run); });
  // The callback only queues, so the connection is not held up by the handling of an event.
  auto st = sm_.Run(run, [this](Envelope env) {
    std::lock_guard lock(queueMu_);
    queue_.push_back(std::move(env));
    queueCv_.notify_one();
  });
  run.cancel();
  // The event loop is joined before the wait for the tasks, because it is what spawns them: the
  // other way round, a late envelope could start a task after the wait. The joins are explicit
  // since the jthread destructors would run only after that wait.
  loop.join();
  reaper.join();
  tasks_.wait();
  return st;
}

void Bot::eventLoop(const Context& ctx) {
  for (;;) {
    Envelope env;
    {
      std::unique_lock lock(queueMu_);
      // A false result ends the loop, and envelopes still queued are then left unhandled.
      if (!ctx.wait(lock, queueCv_, [&] { return !queue_.empty(); })) return;
      env = std::move(queue_.front());
      queue_.pop_front();
    }
    // Acknowledged by the Socket Mode client already, before it came here.
    if (env.Type == "events_api") {
      // A task for each event keeps the loop free during a long turn; otherwise a stop word could
      // not be read until the turn it should stop was over.
      spawn([this, ctx, payload = std::move(env.Payload)] { onEvent(ctx, payload); });
    }
    if (env.Type == "interactive") {
      spawn(
          [this, ctx, payload = std::move(env.Payload)] { commands_.onInteraction(ctx, payload); });
    }
  }
}

void Bot::spawn(std::function<void()> task) {
  if (auto st = tasks_.spawn(std::move(task)); !st) logf("slack: event dropped: {}", st.error());
}

void Bot::onEvent(const Context& ctx, const JsonValue& payload) {
  chatEvent ev = decodeEvent(payload, botID_);
  switch (ev.kind) {
    case chatEvent::Kind::Ignored:
      return;
    case chatEvent::Kind::StopReaction:
      onReaction(ev.reaction);
      return;
    case chatEvent::Kind::Message:
      onMessage(ctx, ev.message);
      return;
  }
}

bool Bot::command(const Context& ctx, const incoming& m) {
  return commands_.command(ctx, m.channel, m.user, m.ts, m.text, m.dm);
}

bool Bot::offerMove(const Context& ctx, const std::string& channel, const std::string& user,
                    const std::string& text, bool dm, const std::string& replyThread) {
  return moveCommand(ctx, incoming{user, channel, replyThread, "", text, dm}, replyThread);
}

Status Bot::post(const Context& ctx, const std::string& channel, const ChatMessage& m) {
  auto ts = api_.PostMessage(ctx, channel, m.text, "", m.blocks);
  if (!ts) return fail(ts.error());
  return {};
}

std::optional<std::string> Bot::permalink(const Context& ctx, const std::string& channel,
                                          const std::string& ts) {
  auto link = api_.Permalink(ctx, channel, ts);
  if (!link) return std::nullopt;
  return *link;
}

void Bot::onMessage(const Context& ctx, const incoming& m) {
  // Before the thread's lock, which the turn it targets holds.
  if (!m.threadTS.empty() && stopWord(ctx, m)) return;
  // At the top level the whole command set is tried, but inside a thread only the move command, so
  // other command words there reach the agent as ordinary text.
  if (m.threadTS.empty()) {
    if (command(ctx, m)) return;
  } else if (moveCommand(ctx, m, m.threadTS)) {
    return;
  }
  // A top-level message becomes the root of its own thread, so its timestamp serves as the
  // thread's ID and replies to it find the same session.
  const std::string threadTS = m.threadTS.empty() ? m.ts : m.threadTS;
  // A second message in the same thread waits here until the first one's turn is over, and its
  // placeholder appears only then.
  auto threadLock = sessMu_.Lock(sessionKey(m.channel, threadTS));
  auto placeholder = api_.PostMessage(
      ctx, m.channel, ":hourglass_flowing_sand: Getting the container ready…", threadTS);
  if (!placeholder) {
    logf("slack post: {}", placeholder.error());
    return;
  }
  turn(ctx, m, threadTS, *placeholder);
}

namespace {

struct TurnMetrics {
  metrics::Gauge& inFlight =
      metrics::registry()
          .gauge("quaybox_agent_turns_in_flight",
                 "Agent turns under way, from the placeholder reply to the turn's end.")
          .get();
  metrics::Family<metrics::Counter>& finished = metrics::registry().counter(
      "quaybox_agent_turns_total",
      "Agent turns finished, by outcome: the agent's stop reason (end_turn, cancelled, refusal, "
      "max_tokens, max_turn_requests, other) or error (the turn failed before or during the "
      "prompt).",
      {"outcome"});
  metrics::Histogram& duration =
      metrics::registry()
          .histogram("quaybox_agent_turn_duration_seconds",
                     "Time of a whole agent turn, container start included.",
                     metrics::timeBuckets())
          .get();
  metrics::Histogram& firstText =
      metrics::registry()
          .histogram("quaybox_agent_first_text_seconds",
                     "Time from a turn's start to the agent's first text.", metrics::timeBuckets())
          .get();
};

// The function's static is built on first use, and C++ guarantees that this happens once even when
// several turns start together.
TurnMetrics& turnMetrics() {
  static TurnMetrics m;
  return m;
}

// Returns the literal from the list and not the argument. TurnRecord keeps this view until its
// destructor runs, when the string holding the reason is already gone. Folding unknown reasons
// into "other" also keeps the set of label values fixed.
std::string_view turnOutcome(std::string_view reason) {
  for (std::string_view known :
       {"end_turn", "cancelled", "refusal", "max_tokens", "max_turn_requests"}) {
    if (reason == known) return known;
  }
  return "other";
}

// Counts a turn from its start to its end; the outcome is error unless set.
struct TurnRecord {
  TurnMetrics& m = turnMetrics();
  Clock::time_point start = Clock::now();
  std::string_view outcome = "error";
  std::atomic<bool> sawText{false};

  TurnRecord() { m.inFlight.add(1); }
  ~TurnRecord() {
    m.inFlight.add(-1);
    m.finished.with({outcome}).inc();
    m.duration.observe(Clock::now() - start);
  }
  void update(const Update& u) {
    // Only the first non-empty text chunk is timed: exchange() returns false once and true from
    // then on. The flag is atomic because updates arrive on the ACP read loop's thread.
    if (u.Kind == "agent_message_chunk" && !u.Text.empty() && !sawText.exchange(true)) {
      m.firstText.observe(Clock::now() - start);
    }
  }
};

}  // namespace

void Bot::turn(const Context& ctx, const incoming& m, const std::string& threadTS,
               const std::string& ph) {
  // Declared first and so destroyed last: the early returns below are counted too, as errors, and
  // the measured time covers the whole turn.
  TurnRecord record;
  auto running = std::make_shared<RunningTurn>(ctx, m.channel, threadTS, m.user, m.dm, m.ts, ph);
  RunningTurns::Entry runningEntry(running_, sessionKey(m.channel, threadTS), running);
  auto session = store_.Session(m.channel, threadTS);
  // A direct message uses the container of its sender, a channel message the one shared by the
  // channel.
  const std::string ownerID = m.dm ? m.user : m.channel;
  const OwnerKind kind = m.dm ? KindUser : KindChannel;

  // Busy from before the start on, so that the idle reaper leaves a container being started
  // for this turn alone.
  const std::string machine = MachineName(ownerID, kind);
  setBusy(machine, +1);
  // Gives back the busy count on each way out of the function, early returns included.
  struct Unbusy {
    Bot* b;
    std::string machine;
    ~Unbusy() { b->setBusy(machine, -1); }
  } unbusy{this, machine};

  auto ensured = mgr_.Ensure(ctx, ownerID, kind);
  if (!ensured.Err) {
    // The count goes from 1 to 0 for the move and back to 1 after it, when no other turn uses the
    // machine. It must be raised again even if the move failed, because unbusy lowers it once more
    // on return.
    if (auto* full = as<NodeFullError>(ensured.Err.error())) {
      // The move waits for the container's turns to end, and this one has not begun.
      setBusy(machine, -1);
      const bool moved = moveWhenFull(ctx, m, ph, full->Node, ensured);
      setBusy(machine, +1);
      if (!moved) return;
    }
  }
  // Tested again because a successful move replaces ensured, and the new attempt may have failed
  // as well.
  if (!ensured.Err) {
    const Error& err = ensured.Err.error();
    if (auto* off = as<NodeOfflineError>(err)) {
      deadSlave(ctx, m.channel, ph, ownerID, off->Node);
    } else {
      edit(ctx, m.channel, ph, explain(ctx, err));
    }
    return;
  }
  const Owner owner = *ensured.Owner;
  (void)store_.Touch(owner.ID);

  auto acp = client(ctx, owner);
  if (!acp) {
    if (auto* off = as<NodeOfflineError>(acp.error())) {
      deadSlave(ctx, m.channel, ph, ownerID, off->Node);
    } else {
      edit(ctx, m.channel, ph,
           ":warning: Couldn't reach the agent: " + escapeText(acp.error().message()));
    }
    return;
  }

  std::string sessionID;
  if (session) {
    // Costs nothing for a session this client already has open. After a new connection it is what
    // gives the agent the thread's earlier session back.
    if (auto st = (*acp)->LoadSession(ctx, session->ACPID, cfg_->AgentCwd); !st) {
      edit(ctx, m.channel, ph,
           ":warning: Couldn't reopen this session (" + escapeText(st.error().message()) +
               "). Send me a new message to start a fresh one.");
      return;
    }
    sessionID = session->ACPID;
  } else {
    auto id = (*acp)->NewSession(ctx, cfg_->AgentCwd);
    if (!id) {
      edit(ctx, m.channel, ph,
           ":warning: Couldn't start a session: " + escapeText(id.error().message()));
      return;
    }
    // The session is stored as soon as it exists, before the prompt, so that the thread's next
    // message finds it even if this turn fails.
    sessionID = *id;
    (void)store_.AddSession(Session{m.channel, threadTS, owner.ID, sessionID, title(m.text),
                                    std::chrono::system_clock::now()});
  }

  // People in a channel share one session, so the agent is told who speaks: "run the tests" from
  // U1 becomes "U1: run the tests" when no name is found.
  std::string prompt = m.dm ? m.text : displayName(ctx, m.user) + ": " + m.text;
  // The streamer's first edit replaces it: not worth waiting for Slack.
  edit(ctx, m.channel, ph, "_working…_", {}, false);
  auto streamer = NewStreamer(
      api_, m.channel, threadTS, ph, [running](const std::string& ts) { running->addMessage(ts); },
      ctx);
  // False means that the turn was stopped while the container or session was being prepared; the
  // agent then gets no prompt.
  if (!running->prompting(*acp, sessionID)) {
    record.outcome = "cancelled";
    streamer->Finish("cancelled", std::nullopt);
    return;
  }
  // Blocks until the turn ends, which is why the callbacks may capture locals by reference. It
  // waits on the turn's own context, so that giving up on this prompt leaves the other turns
  // alone. promptSent() marks the point from which a cancel finds a turn at the agent.
  auto reason = (*acp)->Prompt(
      running->promptCtx(), sessionID, prompt,
      [&](const Update& u) {
        record.update(u);
        streamer->Update(u);
      },
      [&running] { running->promptSent(); });
  running->promptEnded();
  // The agent left the cancel unanswered: this turn ends, and the connection stays for the
  // other turns of the container that share it.
  if (running->abandoned()) reason = "cancelled";
  // On failure the outcome is left at its initial "error".
  if (reason) {
    record.outcome = turnOutcome(*reason);
    streamer->Finish(*reason, std::nullopt);
  } else {
    streamer->Finish("", reason.error());
  }
  (void)store_.Touch(owner.ID);
}

void Bot::edit(const Context& ctx, const std::string& channel, const std::string& ts,
               const std::string& text, std::string_view blocks, bool last) {
  auto once = [&]() -> Status {
    // The budget is drawn inside the attempt, so each retry pays for itself as well.
    if (auto st = api_.edits().take(ctx); !st) return st;
    return api_.UpdateMessage(ctx, channel, ts, text, blocks);
  };
  // A text that will soon be replaced gets one attempt, since a late retry would be of no use.
  auto st = last ? untilTaken(ctx, "the message " + channel + "/" + ts, once) : once();
  // Once ctx has ended a failed edit is expected and not worth a log line.
  if (!st && !ctx.done()) logf("slack update: {}", st.error());
}

void Bot::deadSlave(const Context& ctx, const std::string& channel, const std::string& replaceTS,
                    const std::string& ownerID, const std::string& node) {
  std::string text = fmt::format(
      "Channel bot is on a dead slave {}, create new container or wait for the slave to be back "
      "up?",
      node);
  std::string blocks;
  JsonWriter w(blocks);
  w.beginArray();
  writeSection(w, text);
  w.beginObject().key("type").string("actions").key("block_id").string("dead_slave");
  w.key("elements").beginArray();
  // The owner's ID travels as the button's value; Commands::onAction() reads it back to find the
  // container and to check who may press.
  writeButton(w, "Create new container", "recreate", ownerID);
  writeButton(w, "Wait", "wait", ownerID);
  w.endArray().endObject().endArray();
  Status st;
  if (!replaceTS.empty()) {
    st = api_.edits().take(ctx);
    if (st) st = api_.UpdateMessage(ctx, channel, replaceTS, text, blocks);
  } else if (auto ts = api_.PostMessage(ctx, channel, text, "", blocks); !ts) {
    st = fail(ts.error());
  }
  if (!st) logf("slack post: {}", st.error());
}

std::string Bot::explain(const Context& ctx, const Error& err) {
  if (is(err, ErrMigrating)) return std::string(kBeingMoved);
  if (auto* full = as<NodeFullError>(err)) {
    return fmt::format(
        ":no_entry: Sorry, {} (where this container's files live) is maxed out right now. Try "
        "again a bit later.",
        full->Node);
  }
  if (is(err, ErrMaxedOut)) {
    // The totals are read now and not when the attempt failed, so the figures may already have
    // changed.
    SizeTotals t = mgr_.Totals(ctx);
    return fmt::format(
        ":no_entry: Sorry, every node is maxed out right now ({} of {} in use). Try again a bit "
        "later.",
        t.Used, t.Usable);
  }
  if (is(err, ErrStorageFull)) {
    return ":no_entry: Sorry, there isn't enough storage left on any node to set up a new "
           "container. Try again later.";
  }
  return ":warning: " + err.message();
}

void Bot::say(const Context& ctx, const std::string& channel, const std::string& thread,
              const std::string& text) {
  if (auto ts = api_.PostMessage(ctx, channel, text, thread); !ts) {
    logf("slack post: {}", ts.error());
  }
}

std::string Bot::displayName(const Context& ctx, const std::string& userID) {
  {
    std::lock_guard lock(namesMu_);
    if (auto it = names_.find(userID); it != names_.end()) return it->second;
  }
  // Asked without the lock, so a slow answer does not block other lookups. Two tasks may ask for
  // the same user at once, and the later one overwrites the entry. A failed lookup is not stored,
  // so the next call tries again.
  auto u = api_.UsersInfo(ctx, userID);
  if (!u) return userID;
  std::string name = !u->DisplayName.empty() ? u->DisplayName
                     : !u->RealName.empty()  ? u->RealName
                     : !u->Name.empty()      ? u->Name
                                             : userID;
  std::lock_guard lock(namesMu_);
  names_[userID] = name;
  return name;
}

Result<std::shared_ptr<ACP>> Bot::client(const Context& ctx, const Owner& u) {
  const std::string key = clientKey(u);
  // Held for the whole dial, but only for this container: a second turn waits here and then finds
  // the new client in the map instead of dialling again. A client whose connection has ended
  // counts as absent.
  auto dialLock = dialMu_.Lock(key);
  {
    std::lock_guard lock(acpMu_);
    if (auto it = acps_.find(key); it != acps_.end() && !it->second->Done().done()) {
      return it->second;
    }
  }
  auto conn = mgr_.DialAgent(ctx, u);
  if (!conn) return fail(conn.error());
  // The limit covers only the initialisation, not the later prompts on this connection.
  auto c =
      ACP::NewACP(ctx.withTimeout(kInitializeLimit), std::shared_ptr<msgConn>(std::move(*conn)));
  if (!c) return fail(c.error());
  // Declared outside the block so that the dead client is released after acpMu_ is free: its
  // destructor waits for threads, which would hold up the lookups of other containers.
  std::shared_ptr<ACP> old;
  {
    std::lock_guard lock(acpMu_);
    old = std::exchange(acps_[key], *c);
  }
  return *c;
}

void Bot::dropClient(const Owner& u) {
  std::shared_ptr<ACP> c;
  {
    std::lock_guard lock(acpMu_);
    auto it = acps_.find(clientKey(u));
    if (it == acps_.end()) return;
    // Taken out of the map under the lock but closed after it, so closing does not block other
    // lookups. Turns that still hold the client keep the object alive.
    c = std::move(it->second);
    acps_.erase(it);
  }
  (void)c->Close();
}

void Bot::setBusy(const std::string& machine, int delta) {
  std::lock_guard lock(busyMu_);
  // A count and not a flag, since several threads can run turns on one machine: with two turns the
  // first to end leaves 1, still busy.
  busy_[machine] += delta;
}

bool Bot::isBusy(const std::string& machine) {
  std::lock_guard lock(busyMu_);
  auto it = busy_.find(machine);
  return it != busy_.end() && it->second > 0;
}

std::string Bot::title(std::string_view text) {
  std::string_view line = trimSpace(text);
  line = line.substr(0, line.find('\n'));
  size_t at = 0;
  // Counts code points and not bytes, so no character is cut in half. A line of 61 ASCII letters
  // keeps 60 and gets the ellipsis; "hi\nthere" gives "hi" without one, because only the first
  // line is measured. Where decoding yields length 0, one byte is skipped so that the loop
  // advances.
  for (size_t n = 0; at < line.size() && n < kTitleMax; ++n) {
    char32_t cp;
    size_t len = decodeUTF8(line, at, cp);
    at += len == 0 ? 1 : len;
  }
  std::string out(line.substr(0, at));
  if (at < line.size()) out += "…";
  if (out.empty()) out = "untitled";
  return out;
}

}  // namespace qb
