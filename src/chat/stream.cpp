#include "chat/stream.h"

#include <algorithm>

#include "platform/log.h"
#include "platform/text.h"

namespace qb {

namespace {

constexpr Duration kFirstRetry = std::chrono::seconds(1);
constexpr Duration kMaxRetry = std::chrono::seconds(30);
// How long Slack may stay out of reach before it is logged, and again each time after.
constexpr Duration kUnreachableLog = std::chrono::minutes(2);

// Where to cut text longer than slackMsgLimit: after the last line feed in the first
// slackMsgLimit bytes when that leaves at least half of it, else at the limit moved back to the
// start of the UTF-8 character holding that byte.
size_t cutAt(std::string_view text) {
  size_t nl = text.substr(0, slackMsgLimit).rfind('\n');
  if (nl != std::string_view::npos && nl >= slackMsgLimit / 2) return nl;
  size_t cut = slackMsgLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  if (cut == 0) return slackMsgLimit;
  // Nor inside an entity ("&amp;" is the longest): it would show as its pieces.
  if (size_t amp = text.substr(0, cut).rfind('&');
      amp != std::string_view::npos && cut - amp < 5 &&
      text.substr(amp, cut - amp).find(';') == std::string_view::npos && amp > 0) {
    cut = amp;
  }
  return cut;
}

bool blank(std::string_view s) {
  return trimSpace(s).empty();
}

}  // namespace

Streamer::Streamer(WebAPI& api, std::string channel, std::string thread, std::string placeholderTS,
                   PostedFn posted, Context life)
    : api_(api),
      channel_(std::move(channel)),
      thread_(std::move(thread)),
      posted_(std::move(posted)),
      ts_(std::move(placeholderTS)),
      life_(std::move(life)) {
  loop_ = std::jthread([this] { loop(); });
}

Streamer::~Streamer() {
  quit_.cancel();
}

std::unique_ptr<Streamer> NewStreamer(WebAPI& api, std::string channel, std::string thread,
                                      std::string placeholderTS, Streamer::PostedFn posted,
                                      Context life) {
  return std::make_unique<Streamer>(api, std::move(channel), std::move(thread),
                                    std::move(placeholderTS), std::move(posted), std::move(life));
}

Status untilTaken(const Context& life, const std::string& what,
                  const std::function<Status()>& call) {
  const auto start = Clock::now();
  auto nextLog = start + kUnreachableLog;
  Duration wait = kFirstRetry;
  for (;;) {
    auto st = call();
    if (st || !is(st.error(), ErrSlackUnreachable) || life.done()) return st;
    if (auto now = Clock::now(); now >= nextLog) {
      logf("slack: unreachable for {} min; {} waits for it: {}",
           std::chrono::duration_cast<std::chrono::minutes>(now - start).count(), what, st.error());
      nextLog = now + kUnreachableLog;
    }
    if (!life.sleep(wait)) return st;
    wait = std::min(wait * 2, kMaxRetry);
  }
}

void Streamer::Update(const qb::Update& u) {
  std::lock_guard lock(mu_);
  // The agent's words are shown as written: whatever it writes, it posts no markup as the bot.
  if (u.Kind == "agent_message_chunk") {
    full_ += escapeText(u.Text);
    dirty_ = true;
  } else if (u.Kind == "tool_call" && !u.Title.empty()) {
    if (!full_.empty() && full_.back() != '\n') full_ += '\n';
    full_ += "> :wrench: " + escapeText(u.Title) + "\n";
    dirty_ = true;
  }
}

void Streamer::loop() {
  // Ticks never pile up: the next wait starts when a flush is over.
  while (quit_.sleep(flushEvery)) flush(quit_, false);
}

Status Streamer::flush(const Context& ctx, bool last) {
  {
    std::lock_guard lock(mu_);
    if (!dirty_) return {};
  }
  // The text is taken once a token is had, so what arrives while waiting goes out with it.
  if (auto st = api_.edits().take(ctx, last); !st) return st;
  std::string text;
  {
    std::lock_guard lock(mu_);
    dirty_ = false;
    text = full_.substr(offset_);
  }
  // Whatever Slack did not take is sent again at the next flush, from where it stopped.
  auto again = [&](Status st) {
    std::lock_guard lock(mu_);
    if (is(st.error(), ErrSlackUnreachable)) dirty_ = true;
    return st;
  };
  bool haveToken = true;
  while (sealed_ || text.size() > slackMsgLimit) {
    if (!sealed_) {
      size_t cut = cutAt(text);
      if (!haveToken) {
        if (auto st = api_.edits().take(ctx, last); !st) return again(st);
      }
      haveToken = false;
      if (auto st = edit(text.substr(0, cut)); !st) return again(st);
      sealed_ = true;
      sealedLen_ = cut;
    }
    auto ts = api_.PostMessage(Context::background(), channel_, "…", thread_);
    if (!ts) {
      logf("slack post: {}", ts.error());
      return again(fail(ts.error()));
    }
    ts_ = *ts;
    if (posted_) posted_(ts_);
    offset_ += sealedLen_;
    text.erase(0, sealedLen_);
    sealed_ = false;
  }
  if (!haveToken) {
    if (auto st = api_.edits().take(ctx, last); !st) return again(st);
  }
  if (auto st = edit(text); !st) return again(st);
  return {};
}

Status Streamer::edit(const std::string& text) {
  auto st = api_.UpdateMessage(Context::background(), channel_, ts_, blank(text) ? "…" : text);
  if (!st) logf("slack update: {}", st.error());
  return st;
}

void Streamer::Finish(const std::string& stopReason, const std::optional<Error>& err) {
  quit_.cancel();
  if (loop_.joinable()) loop_.join();
  {
    std::lock_guard lock(mu_);
    std::string note;
    if (err) {
      note = ":warning: " + escapeText(err->message());
    } else if (stopReason == "max_tokens" || stopReason == "max_turn_requests") {
      note = "_(stopped: hit the agent's length limit. Reply to keep going.)_";
    } else if (stopReason == "refusal") {
      note = "_(the agent declined this one)_";
    } else if (stopReason == "cancelled") {
      note = "_(cancelled)_";
    }
    if (!note.empty()) {
      if (!full_.empty()) full_ += "\n\n";
      full_ += note;
    }
    if (full_.empty()) full_ = "_(no reply)_";
    dirty_ = true;
  }
  auto st = untilTaken(life_, "the end of the reply in " + channel_ + "/" + thread_,
                       [&] { return flush(Context::background(), true); });
  if (!st) {
    logf("slack: the end of the reply in {}/{} was not shown: {}", channel_, thread_, st.error());
  }
}

}  // namespace qb
