#include "chat/stream.h"

#include "platform/log.h"
#include "platform/text.h"

namespace qb {

namespace {

// Where to cut text longer than slackMsgLimit: after the last line feed in the first
// slackMsgLimit bytes when that leaves at least half of it, else at the limit moved back to the
// start of the UTF-8 character holding that byte.
size_t cutAt(std::string_view text) {
  size_t nl = text.substr(0, slackMsgLimit).rfind('\n');
  if (nl != std::string_view::npos && nl >= slackMsgLimit / 2) return nl;
  size_t cut = slackMsgLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut == 0 ? slackMsgLimit : cut;
}

bool blank(std::string_view s) {
  return trimSpace(s).empty();
}

}  // namespace

Streamer::Streamer(WebAPI& api, std::string channel, std::string thread, std::string placeholderTS,
                   PostedFn posted)
    : api_(api),
      channel_(std::move(channel)),
      thread_(std::move(thread)),
      posted_(std::move(posted)),
      ts_(std::move(placeholderTS)) {
  loop_ = std::jthread([this] { loop(); });
}

Streamer::~Streamer() {
  quit_.cancel();
}

std::unique_ptr<Streamer> NewStreamer(WebAPI& api, std::string channel, std::string thread,
                                      std::string placeholderTS, Streamer::PostedFn posted) {
  return std::make_unique<Streamer>(api, std::move(channel), std::move(thread),
                                    std::move(placeholderTS), std::move(posted));
}

void Streamer::Update(const qb::Update& u) {
  std::lock_guard lock(mu_);
  if (u.Kind == "agent_message_chunk") {
    full_ += u.Text;
    dirty_ = true;
  } else if (u.Kind == "tool_call" && !u.Title.empty()) {
    if (!full_.empty() && full_.back() != '\n') full_ += '\n';
    full_ += "> :wrench: " + u.Title + "\n";
    dirty_ = true;
  }
}

void Streamer::loop() {
  // Ticks never pile up: the next wait starts when a flush is over.
  while (quit_.sleep(flushEvery)) flush(quit_, false);
}

void Streamer::flush(const Context& ctx, bool last) {
  {
    std::lock_guard lock(mu_);
    if (!dirty_) return;
  }
  // The text is taken once a token is had, so what arrives while waiting goes out with it.
  if (!api_.edits().take(ctx, last)) return;
  std::string text;
  {
    std::lock_guard lock(mu_);
    dirty_ = false;
    text = full_.substr(offset_);
  }
  bool haveToken = true;
  while (text.size() > slackMsgLimit) {
    size_t cut = cutAt(text);
    if (!haveToken && !api_.edits().take(ctx, last)) {
      std::lock_guard lock(mu_);
      dirty_ = true;
      return;
    }
    haveToken = false;
    edit(text.substr(0, cut));
    auto ts = api_.PostMessage(Context::background(), channel_, "…", thread_);
    if (!ts) {
      logf("slack post: {}", ts.error());
      return;
    }
    ts_ = *ts;
    if (posted_) posted_(ts_);
    offset_ += cut;
    text.erase(0, cut);
  }
  if (!haveToken && !api_.edits().take(ctx, last)) {
    std::lock_guard lock(mu_);
    dirty_ = true;
    return;
  }
  edit(text);
}

void Streamer::edit(const std::string& text) {
  auto st = api_.UpdateMessage(Context::background(), channel_, ts_, blank(text) ? "…" : text);
  if (!st) logf("slack update: {}", st.error());
}

void Streamer::Finish(const std::string& stopReason, const std::optional<Error>& err) {
  quit_.cancel();
  if (loop_.joinable()) loop_.join();
  {
    std::lock_guard lock(mu_);
    std::string note;
    if (err) {
      note = ":warning: " + err->message();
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
  flush(Context::background(), true);
}

}  // namespace qb
