/*
 * Talks to Slack in both directions: Web API requests go out over HTTP, and events come in over a
 * Socket Mode WebSocket. Every WebAPI method goes through call, which sends the request, retries
 * what may pass and checks the answer, so the methods just pick out fields. EditBudget is shared
 * by the edits and is paused when Slack limits one. SocketMode::Run fetches a URL for each
 * connection and passes it to serve, whose loop gives each message to handle, which acknowledges
 * it, drops repeats and calls the callback.
 */
#include "chat/slack.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "platform/http.h"
#include "platform/log.h"
#include "platform/metrics.h"
#include "platform/websocket.h"

using namespace std::chrono_literals;

namespace qb {

namespace {

// The longest any one Web API request may take, whatever the caller's context allows.
constexpr Duration kRequestLimit = 30s;
// How often a 429 answer is retried before the call fails.
constexpr int kRateLimitRetries = 5;
// How often a 5xx answer, a timeout or a network error is retried within one call, and the wait
// before the first retry (doubling).
constexpr int kTransientRetries = 3;
// The three retries wait 500 ms, 1 s and 2 s.
constexpr Duration kTransientWait = 500ms;
// Retry-After values beyond this are not believed.
constexpr Duration kMaxRetryAfter = 120s;
// The wait between Socket Mode connections: 1, 2, 4, 8 and 16 seconds, then 30 each time.
constexpr Duration kFirstWait = 1s;
constexpr Duration kMaxWait = 30s;
// How long, and for how many events at most, IDs are remembered to spot a repeated delivery.
constexpr Duration kSeenFor = 10min;
constexpr size_t kSeenMax = 10000;
// A Socket Mode message larger than this is not one Slack sends.
constexpr size_t kReadLimit = 4 << 20;
// The root of the field paths in the errors about a Web API answer.
constexpr std::string_view kAnswer = "answer";

// Carries the Slack code of an {"ok": false} answer, for callers that act on it.
class SlackError : public ErrorDetail {
 public:
  explicit SlackError(std::string code) : Code(std::move(code)) {}
  std::string Code;
};

// References into the metrics registry, bound once when the struct is built, so that later use
// needs no lookup by name.
struct SlackMetrics {
  metrics::Family<metrics::Counter>& calls = metrics::registry().counter(
      "quaybox_slack_api_calls_total",
      "Slack Web API requests by method and outcome (ok, slack_error, ratelimited, "
      "server_error, network_error, http_error, bad_answer); each retry counts.",
      {"method", "outcome"});
  metrics::Histogram& retryAfter =
      metrics::registry()
          .histogram("quaybox_slack_retry_after_seconds",
                     "Waits Slack asked for with Retry-After on a 429 answer.",
                     {1, 2, 5, 10, 30, 60, 120})
          .get();
  metrics::Gauge& editQueue =
      metrics::registry()
          .gauge("quaybox_slack_edit_queue", "Message edits waiting for the edit budget.")
          .get();
  metrics::Counter& reconnects =
      metrics::registry()
          .counter("quaybox_slack_socket_mode_reconnects_total",
                   "Socket Mode connections opened again after one ended or failed.")
          .get();
  metrics::Gauge& connected =
      metrics::registry()
          .gauge("quaybox_slack_connected",
                 "1 while the Socket Mode connection is up (Slack said hello), else 0.")
          .get();
  metrics::Histogram& ack =
      metrics::registry()
          .histogram("quaybox_slack_envelope_ack_seconds",
                     "Time from reading a Socket Mode envelope to its acknowledgement written.",
                     metrics::shortTimeBuckets())
          .get();
};

SlackMetrics& slackMetrics() {
  // Built on first use; the language makes that initialization safe when several threads arrive
  // together.
  static SlackMetrics m;
  return m;
}

// Method names are the bot's own, but a label takes only names it knows.
void countCall(std::string_view method, std::string_view outcome) {
  slackMetrics().calls.with({method, outcome}).inc();
}

std::string percentEncode(std::string_view s) {
  std::string out;
  // The bytes must be unsigned: isalnum is undefined for negative values. Text is encoded byte by
  // byte, so "a b" becomes "a%20b" and a two-byte UTF-8 letter becomes two escapes.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string formBody(const std::vector<std::pair<std::string, std::string>>& args) {
  std::string out;
  for (const auto& [k, v] : args) {
    if (!out.empty()) out += '&';
    out += percentEncode(k) + "=" + percentEncode(v);
  }
  return out;
}

// Retry-After in whole seconds; 1 s when missing or unreadable.
Duration retryAfter(std::string_view value) {
  int64_t secs = 0;
  auto v = value;
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  // Parsing stops at the first character that is no digit, so "30.5" counts as 30 seconds and
  // "600" is cut to 120. A date or a number too large for int64_t gives 1 second.
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  if (ec != std::errc() || secs < 1) return 1s;
  return std::min<Duration>(std::chrono::seconds(secs), kMaxRetryAfter);
}

// The text member key of a Web API answer, which must not be empty.
Result<std::string> answerText(const JsonValue& answer, const std::string& method,
                               std::string_view key) {
  std::string out;
  if (auto st = JsonFields(answer, JsonPath(kAnswer))(key, out).status(); !st) {
    return fail(wrap(st.error(), "{}", method));
  }
  // A missing member and an empty one are reported alike.
  if (out.empty()) return fail(errorf("{}: the answer has no {} text", method, key));
  return out;
}

}  // namespace

// Works in a single pass, so the ampersand of an entity just written is not escaped again: "a<b"
// becomes "a&lt;b".
std::string escapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Undoes escapeText. Decoded output is not looked at again, so "&amp;lt;" becomes "&lt;" and not
// "<". An ampersand that starts none of the three entities is kept as it is.
std::string decodeText(std::string_view text) {
  static constexpr std::pair<std::string_view, char> entities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}};
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    bool matched = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : entities) {
        if (text.substr(i).starts_with(entity)) {
          out += c;
          i += entity.size();
          matched = true;
          break;
        }
      }
    }
    if (!matched) out += text[i++];
  }
  return out;
}

const Error ErrSlackUnreachable = Error::sentinel("slack is unreachable");

// EditBudget

EditBudget::EditBudget(double perMinute, int burst)
    : perSecond_(perMinute / 60), burst_(burst), tokens_(burst), last_(Clock::now()) {}

// The caller holds mu_. Tokens grow with the time passed and stop at burst_; at 45 a minute that
// is 0.75 a second, so an empty budget of 5 is full again after about 6.7 seconds.
void EditBudget::refill(Clock::time_point now) {
  if (now > last_) {
    tokens_ =
        std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * perSecond_);
    last_ = now;
  }
}

// Blocks until one edit may be sent, and fails only when ctx ends first. Each round refills the
// budget and then checks, in this order, for a pause, for urgent edits that go first, and for a
// whole token. No place in line is kept: whoever wakes up and finds a token takes it.
Status EditBudget::take(const Context& ctx, bool urgent) {
  auto& queue = slackMetrics().editQueue;
  queue.add(1);
  // Lowers the gauge again on every way out of the function.
  struct Leave {
    metrics::Gauge& g;
    ~Leave() { g.add(-1); }
  } leave{queue};
  std::unique_lock lock(mu_);
  // Must be undone on each exit below; a count left behind would hold back the edits that aren't
  // urgent for good.
  if (urgent) ++urgentWaiting_;
  for (;;) {
    auto now = Clock::now();
    refill(now);
    Duration wait{0};
    // A pause comes before everything else, so even an urgent edit with tokens at hand waits it
    // out.
    if (now < pausedUntil_) {
      wait = pausedUntil_ - now;
    } else if (!urgent && urgentWaiting_ > 0) {
      // Nothing wakes a waiter when the last urgent edit is gone, so it looks again after a short
      // sleep.
      wait = 50ms;
    } else if (tokens_ >= 1) {
      tokens_ -= 1;
      if (urgent) --urgentWaiting_;
      return {};
    } else {
      // The time until the missing part of a token has grown: with 0.25 tokens at 0.75 a second, 1
      // second.
      wait = std::chrono::duration_cast<Duration>(
          std::chrono::duration<double>((1 - tokens_) / perSecond_));
    }
    // The lock is released during the sleep so that others can take tokens or set a pause. All
    // conditions are therefore checked anew afterwards.
    lock.unlock();
    // At least 1 ms, so that a wait rounded down to zero doesn't turn the loop into a busy one.
    auto slept = ctx.sleep(std::max<Duration>(wait, 1ms));
    lock.lock();
    if (!slept) {
      if (urgent) --urgentWaiting_;
      return slept;
    }
  }
}

void EditBudget::pause(Duration d) {
  std::lock_guard lock(mu_);
  // A shorter pause never cuts a longer one short.
  pausedUntil_ = std::max(pausedUntil_, Clock::now() + d);
}

// WebAPI

WebAPI::WebAPI(std::string base, std::string botToken, std::string appToken)
    : base_(std::move(base)),
      botToken_(std::move(botToken)),
      appToken_(std::move(appToken)),
      edits_(45, 5) {}

// Empty when the error did not come from an answer with "ok": false, as with a network failure.
std::string WebAPI::slackCode(const Error& err) {
  auto* e = as<SlackError>(err);
  return e ? e->Code : "";
}

// Sends one Web API request and returns the answer object once its "ok" is true. Rate limits, 5xx
// answers and network errors are retried; other HTTP errors and malformed answers fail at once, as
// does a refusal by Slack, which carries its code as a SlackError. When the retries run out, the
// error has ErrSlackUnreachable as its cause, so callers can tell an outage from a refusal.
Result<JsonValue> WebAPI::call(const Context& ctx, const std::string& method,
                               const std::string& token, Body kind, const Args& args,
                               std::string_view blocks) {
  HttpClientRequest req;
  req.method = "POST";
  req.url = base_ + method;
  req.headers = {{"Authorization", "Bearer " + token}};
  if (kind == Body::JSON) {
    req.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    JsonWriter w(req.body);
    w.beginObject();
    for (const auto& [k, v] : args) w.key(k).string(v);
    // blocks goes in unquoted and must already be valid JSON. The form branch below does not send
    // it.
    if (!blocks.empty()) w.key("blocks").raw(blocks);
    w.endObject();
  } else {
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    req.body = formBody(args);
  }
  const bool edit = method == "chat.update";
  // The two kinds of failure are counted apart, so one call can send up to 9 requests: the first,
  // 5 retries after a 429 and 3 after other trouble.
  int limited = 0;
  int troubled = 0;
  Duration troubleWait = kTransientWait;
  for (;;) {
    // The time limit is set anew for each attempt and does not cover the waits in between.
    auto resp = transport_(ctx.withTimeout(kRequestLimit), req);
    std::optional<Error> trouble;
    if (!resp) {
      countCall(method, "network_error");
      // Once the caller's context has ended, the failure says nothing about Slack, so it is
      // neither retried nor marked as unreachable.
      if (ctx.done()) return fail(wrap(resp.error(), "{}", method));
      trouble = Error::withCause(fmt::format("{}: {}", method, resp.error().message()),
                                 ErrSlackUnreachable);
    } else if (resp->status == 429) {
      countCall(method, "ratelimited");
      Duration wait = retryAfter(resp->header("Retry-After"));
      slackMetrics().retryAfter.observe(wait);
      // Slack limits each method on its own: only the edits wait when it was an edit.
      if (edit) edits_.pause(wait);
      if (limited++ >= kRateLimitRetries) {
        return fail(Error::withCause(fmt::format("{}: ratelimited", method), ErrSlackUnreachable));
      }
      if (auto st = ctx.sleep(wait); !st) return fail(wrap(st.error(), "{}", method));
      continue;
    } else if (resp->status >= 500) {
      countCall(method, "server_error");
      trouble = Error::withCause(fmt::format("{}: HTTP {}", method, resp->statusLine),
                                 ErrSlackUnreachable);
    }
    if (trouble) {
      if (troubled++ >= kTransientRetries) return fail(*trouble);
      if (auto st = ctx.sleep(troubleWait); !st) return fail(wrap(st.error(), "{}", method));
      troubleWait *= 2;
      // A repeated edit is one more edit: it waits its turn in the shared budget.
      if (edit) {
        if (auto st = edits_.take(ctx); !st) return fail(wrap(st.error(), "{}", method));
      }
      continue;
    }
    if (resp->status < 200 || resp->status > 299) {
      countCall(method, "http_error");
      return fail(errorf("{}: HTTP {}", method, resp->statusLine));
    }
    auto answer = parseJson(resp->body);
    // Worked out before the error checks below, so that each parsed or unparsed answer is counted
    // under exactly one outcome.
    const JsonValue* ok =
        answer && answer->type() == JsonType::Object ? answer->find("ok") : nullptr;
    if (ok == nullptr || ok->type() != JsonType::Bool) {
      countCall(method, "bad_answer");
    } else {
      countCall(method, ok->boolean() ? "ok" : "slack_error");
    }
    if (!answer) {
      return fail(errorf("{}: the answer is not a JSON object: {}", method, answer.error()));
    }
    const JsonPath root(kAnswer);
    if (answer->type() != JsonType::Object) {
      return fail(wrap(jsonTypeError(*answer, root, "an object"), "{}", method));
    }
    if (ok == nullptr || ok->type() == JsonType::Null) {
      return fail(errorf("{}: the answer has no boolean \"ok\"", method));
    }
    if (ok->type() != JsonType::Bool) {
      return fail(wrap(jsonTypeError(*ok, root.member("ok"), "a boolean"), "{}", method));
    }
    if (!ok->boolean()) {
      std::string code;
      // A refusal without a readable code still gets one, so slackCode does not return an empty
      // string for it.
      if (!JsonFields(*answer, root)("error", code).status() || code.empty()) {
        code = "unknown_error";
      }
      return fail(Error(fmt::format("{}: {}", method, code), std::make_shared<SlackError>(code)));
    }
    // Moves the value out of the Result; ok points into it and must not be used after this.
    return std::move(*answer);
  }
}

Result<std::string> WebAPI::AuthTest(const Context& ctx) {
  auto r = call(ctx, "auth.test", botToken_, Body::JSON, {});
  if (!r) return fail(r.error());
  return answerText(*r, "auth.test", "user_id");
}

// Returns the new message's ts, which together with the channel identifies it for later edits and
// replies. An empty threadTS posts at the top level.
Result<std::string> WebAPI::PostMessage(const Context& ctx, const std::string& channel,
                                        const std::string& text_, const std::string& threadTS,
                                        std::string_view blocks) {
  Args args = {{"channel", channel}, {"text", text_}};
  if (!threadTS.empty()) args.emplace_back("thread_ts", threadTS);
  auto r = call(ctx, "chat.postMessage", botToken_, Body::JSON, args, blocks);
  if (!r) return fail(r.error());
  return answerText(*r, "chat.postMessage", "ts");
}

Status WebAPI::UpdateMessage(const Context& ctx, const std::string& channel, const std::string& ts,
                             const std::string& text_, std::string_view blocks) {
  auto r = call(ctx, "chat.update", botToken_, Body::JSON,
                {{"channel", channel}, {"ts", ts}, {"text", text_}}, blocks);
  if (!r) return fail(r.error());
  return {};
}

Result<SlackUser> WebAPI::UsersInfo(const Context& ctx, const std::string& user) {
  auto r = call(ctx, "users.info", botToken_, Body::Form, {{"user", user}});
  if (!r) return fail(r.error());
  const JsonValue* u = r->find("user");
  if (u == nullptr || u->type() == JsonType::Null) {
    return fail(Error("users.info: the answer has no user object"));
  }
  const JsonPath root(kAnswer);
  const JsonPath userPath = root.member("user");
  SlackUser out;
  Status st =
      JsonFields(*u, userPath)("id", out.ID)("name", out.Name)("real_name", out.RealName).status();
  // find is called only on an object. A missing profile is no error and leaves DisplayName empty,
  // and a failure in the fields above is kept because the profile is then not read.
  const JsonValue* profile = u->type() == JsonType::Object ? u->find("profile") : nullptr;
  if (st && profile != nullptr) {
    st = JsonFields(*profile, userPath.member("profile"))("display_name", out.DisplayName).status();
  }
  if (!st) return fail(wrap(st.error(), "users.info"));
  return out;
}

Result<std::string> WebAPI::Permalink(const Context& ctx, const std::string& channel,
                                      const std::string& ts) {
  auto r = call(ctx, "chat.getPermalink", botToken_, Body::Form,
                {{"channel", channel}, {"message_ts", ts}});
  if (!r) return fail(r.error());
  return answerText(*r, "chat.getPermalink", "permalink");
}

// Uses the app token, unlike the other methods, which send the bot token. The URL is good for one
// connection, so Run asks for a new one each time.
Result<std::string> WebAPI::OpenConnection(const Context& ctx) {
  auto r = call(ctx, "apps.connections.open", appToken_, Body::JSON, {});
  if (!r) return fail(r.error());
  return answerText(*r, "apps.connections.open", "url");
}

// SocketMode

namespace {

// Codes after which retrying with the same token cannot help.
bool permanent(const std::string& code) {
  static const char* const codes[] = {"invalid_auth",  "not_authed",    "account_inactive",
                                      "token_revoked", "token_expired", "not_allowed_token_type",
                                      "missing_scope", "no_permission"};
  // An empty code matches nothing here, so errors without a Slack code lead to another try.
  return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

}  // namespace

// Keeps a connection open until ctx ends or Slack refuses the token for good. It blocks the caller
// throughout and has no successful return: the result is the refusal or the context's error.
Status SocketMode::Run(const Context& ctx, const std::function<void(Envelope)>& onEnvelope) {
  Duration wait = kFirstWait;
  while (!ctx.done()) {
    auto url = api_.OpenConnection(ctx);
    if (!url && permanent(WebAPI::slackCode(url.error()))) {
      return fail(wrap(url.error(), "socket mode"));
    }
    if (url) {
      // Only a connection that got as far as hello resets the wait. One that opens and drops
      // before that keeps the wait doubling, which avoids a tight loop of connects.
      if (serve(ctx, *url, onEnvelope)) wait = kFirstWait;
    } else if (!ctx.done()) {
      logf("slack: socket mode: {}", url.error());
    }
    if (ctx.done()) break;
    slackMetrics().reconnects.inc();
    logf("slack: socket mode: reconnecting in {}s",
         std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    if (!ctx.sleep(wait)) break;
    wait = std::min(wait * 2, kMaxWait);
  }
  return fail(ctx.err());
}

// Serves one connection until it is lost or Slack asks for a disconnect, and returns whether hello
// arrived. The time limit applies to dialing alone; reads wait as long as ctx allows.
bool SocketMode::serve(const Context& ctx, const std::string& url,
                       const std::function<void(Envelope)>& onEnvelope) {
  // The URL holds a one-time ticket: it is not logged.
  auto conn = dialWebSocket(ctx.withTimeout(kRequestLimit), url, DialOptions{});
  if (!conn) {
    if (!ctx.done()) logf("slack: socket mode: connecting: {}", conn.error());
    return false;
  }
  (*conn)->SetReadLimit(kReadLimit);
  bool hello = false;
  bool disconnect = false;
  while (!disconnect) {
    auto msg = (*conn)->Read(ctx);
    if (!msg) {
      if (!ctx.done()) logf("slack: socket mode: connection lost: {}", msg.error());
      break;
    }
    handle(ctx, **conn, *msg, hello, disconnect, onEnvelope);
    // exchange returns the old value, so the gauge is set once per connection and not for each
    // message.
    if (hello && !connected_.exchange(true)) slackMetrics().connected.set(1);
  }
  connected_ = false;
  slackMetrics().connected.set(0);
  (void)(*conn)->Close();
  return hello;
}

// Treats one message from the socket. hello and disconnect are set for the loop in serve and never
// cleared here. A malformed message is logged and dropped without ending the connection.
void SocketMode::handle(const Context& ctx, msgConn& conn, const std::string& text_, bool& hello,
                        bool& disconnect, const std::function<void(Envelope)>& onEnvelope) {
  const auto received = Clock::now();
  auto msg = parseJson(text_);
  if (!msg) {
    logf("slack: socket mode: a message that is not a JSON object was dropped: {}", msg.error());
    return;
  }
  const JsonPath root("envelope");
  if (msg->type() != JsonType::Object) {
    logf("slack: socket mode: a message that is not a JSON object was dropped: {}",
         jsonTypeError(*msg, root, "an object"));
    return;
  }
  Envelope env;
  if (auto st = JsonFields(*msg, root)("type", env.Type)("envelope_id", env.ID).status(); !st) {
    logf("slack: socket mode: a message was dropped: {}", st.error());
    return;
  }
  // Acknowledged before the payload is checked or handled, because Slack sends an envelope again
  // when no answer comes in time. A slow callback thus can't cause a repeat, and a malformed
  // payload isn't delivered over and over. If the write fails, the event is still handled, and
  // firstSight catches a second delivery that carries the same event ID.
  if (!env.ID.empty()) {
    std::string ack;
    JsonWriter(ack).beginObject().key("envelope_id").string(env.ID).endObject();
    if (auto st = conn.Write(ctx, ack); !st) {
      logf("slack: socket mode: acknowledging: {}", st.error());
    }
    slackMetrics().ack.observe(Clock::now() - received);
  }
  if (env.Type == "hello") {
    hello = true;
    return;
  }
  if (env.Type == "disconnect") {
    disconnect = true;
    return;
  }
  // Other types have been acknowledged above if they had an ID, and need nothing more.
  if (env.Type != "events_api" && env.Type != "interactive") return;
  const JsonValue* payload = msg->find("payload");
  if (payload == nullptr) {
    logf("slack: socket mode: envelope {} has no payload object; dropped", env.ID);
    return;
  }
  const JsonPath payloadPath = root.member("payload");
  if (payload->type() != JsonType::Object) {
    logf("slack: socket mode: envelope {}: {}; dropped", env.ID,
         jsonTypeError(*payload, payloadPath, "an object"));
    return;
  }
  // Not a whole number in int's range: no retry count, as when absent.
  int64_t retry = 0;
  if (const JsonValue* r = msg->find("retry_attempt");
      r != nullptr && decodeJson(*r, root.member("retry_attempt"), retry) &&
      retry >= std::numeric_limits<int>::min() && retry <= std::numeric_limits<int>::max()) {
    env.RetryAttempt = static_cast<int>(retry);
  }
  std::string eventID;
  if (auto st = JsonFields(*payload, payloadPath)("event_id", eventID).status(); !st) {
    logf("slack: socket mode: envelope {}: {}; dropped", env.ID, st.error());
    return;
  }
  env.Payload = *payload;
  // A payload without an event ID can't be recognized as a repeat and is passed on each time.
  if (!eventID.empty() && !firstSight(eventID)) {
    logf("slack: socket mode: event {} came again (attempt {}); dropped", eventID,
         env.RetryAttempt);
    return;
  }
  onEnvelope(std::move(env));
}

// Returns true the first time an ID is seen within the remembered span. seen_ answers the lookup
// and seenOrder_ keeps the same IDs by age, so both must change together. It takes no lock and
// relies on being called from the reading loop.
bool SocketMode::firstSight(const std::string& eventID) {
  auto now = Clock::now();
  // Old entries go first, and the size is brought below the limit before the insert, so neither
  // container exceeds 10000 entries.
  while (!seenOrder_.empty() &&
         (seenOrder_.front().first + kSeenFor < now || seenOrder_.size() >= kSeenMax)) {
    seen_.erase(seenOrder_.front().second);
    seenOrder_.pop_front();
  }
  // A repeat does not renew the time: an ID is forgotten ten minutes after its first sighting,
  // however often it came again.
  if (!seen_.emplace(eventID, now).second) return false;
  seenOrder_.emplace_back(now, eventID);
  return true;
}

}  // namespace qb
