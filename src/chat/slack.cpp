#include "chat/slack.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "platform/http.h"
#include "platform/log.h"
#include "platform/websocket.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace qb {

namespace {

// The longest any one Web API request may take, whatever the caller's context allows.
constexpr Duration kRequestLimit = 30s;
// How often a 429 answer is retried before the call fails.
constexpr int kRateLimitRetries = 5;
// Retry-After values beyond this are not believed.
constexpr Duration kMaxRetryAfter = 120s;
constexpr Duration kFirstWait = 1s;
constexpr Duration kMaxWait = 30s;
constexpr Duration kSeenFor = 10min;
constexpr size_t kSeenMax = 10000;
// A Socket Mode message larger than this is not one Slack sends.
constexpr size_t kReadLimit = 4 << 20;

// Carries the Slack code of an {"ok": false} answer, for callers that act on it.
class SlackError : public ErrorDetail {
 public:
  explicit SlackError(std::string code) : Code(std::move(code)) {}
  std::string Code;
};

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

std::string formBody(const json& args) {
  std::string out;
  for (auto& [k, v] : args.items()) {
    if (!out.empty()) out += '&';
    out += percentEncode(k) + "=" + percentEncode(v.is_string() ? v.get<std::string>() : v.dump());
  }
  return out;
}

// Retry-After in whole seconds; 1 s when missing or unreadable.
Duration retryAfter(std::string_view value) {
  int64_t secs = 0;
  auto v = value;
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  if (ec != std::errc() || secs < 1) return 1s;
  return std::min<Duration>(std::chrono::seconds(secs), kMaxRetryAfter);
}

// A text member; absent and null give "". False when it has another type.
bool text(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

// EditBudget

EditBudget::EditBudget(double perMinute, int burst)
    : perSecond_(perMinute / 60), burst_(burst), tokens_(burst), last_(Clock::now()) {}

void EditBudget::refill(Clock::time_point now) {
  if (now > last_) {
    tokens_ =
        std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * perSecond_);
    last_ = now;
  }
}

Status EditBudget::take(const Context& ctx, bool urgent) {
  std::unique_lock lock(mu_);
  if (urgent) ++urgentWaiting_;
  for (;;) {
    auto now = Clock::now();
    refill(now);
    Duration wait{0};
    if (now < pausedUntil_) {
      wait = pausedUntil_ - now;
    } else if (!urgent && urgentWaiting_ > 0) {
      wait = 50ms;
    } else if (tokens_ >= 1) {
      tokens_ -= 1;
      if (urgent) --urgentWaiting_;
      return {};
    } else {
      wait = std::chrono::duration_cast<Duration>(
          std::chrono::duration<double>((1 - tokens_) / perSecond_));
    }
    lock.unlock();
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
  pausedUntil_ = std::max(pausedUntil_, Clock::now() + d);
}

// WebAPI

WebAPI::WebAPI(std::string base, std::string botToken, std::string appToken)
    : base_(std::move(base)),
      botToken_(std::move(botToken)),
      appToken_(std::move(appToken)),
      edits_(45, 5) {}

std::string WebAPI::slackCode(const Error& err) {
  auto* e = as<SlackError>(err);
  return e ? e->Code : "";
}

Result<json> WebAPI::call(const Context& ctx, const std::string& method, const std::string& token,
                          Body kind, const json& args) {
  HttpClientRequest req;
  req.method = "POST";
  req.url = base_ + method;
  req.headers = {{"Authorization", "Bearer " + token}};
  if (kind == Body::JSON) {
    req.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    req.body = args.dump(-1, ' ', false, json::error_handler_t::replace);
  } else {
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    req.body = formBody(args);
  }
  for (int attempt = 0;; ++attempt) {
    auto resp = httpDo(ctx.withTimeout(kRequestLimit), req);
    if (!resp) return fail(wrap(resp.error(), "{}", method));
    if (resp->status == 429) {
      Duration wait = retryAfter(resp->header("Retry-After"));
      edits_.pause(wait);
      if (attempt >= kRateLimitRetries) return fail(errorf("{}: ratelimited", method));
      if (auto st = ctx.sleep(wait); !st) return fail(wrap(st.error(), "{}", method));
      continue;
    }
    if (resp->status < 200 || resp->status > 299) {
      return fail(errorf("{}: HTTP {}", method, resp->statusLine));
    }
    json answer = json::parse(resp->body, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) {
      return fail(errorf("{}: the answer is not a JSON object", method));
    }
    auto ok = answer.find("ok");
    if (ok == answer.end() || !ok->is_boolean()) {
      return fail(errorf("{}: the answer has no boolean \"ok\"", method));
    }
    if (!ok->get<bool>()) {
      std::string code;
      if (!text(answer, "error", code) || code.empty()) code = "unknown_error";
      return fail(Error(fmt::format("{}: {}", method, code), std::make_shared<SlackError>(code)));
    }
    return answer;
  }
}

Result<std::string> WebAPI::AuthTest(const Context& ctx) {
  auto r = call(ctx, "auth.test", botToken_, Body::JSON, json::object());
  if (!r) return fail(r.error());
  std::string id;
  if (!text(*r, "user_id", id) || id.empty()) {
    return fail(Error("auth.test: the answer has no user_id text"));
  }
  return id;
}

Result<std::string> WebAPI::PostMessage(const Context& ctx, const std::string& channel,
                                        const std::string& text_, const std::string& threadTS,
                                        const json& blocks) {
  json args = {{"channel", channel}, {"text", text_}};
  if (!threadTS.empty()) args["thread_ts"] = threadTS;
  if (!blocks.is_null()) args["blocks"] = blocks;
  auto r = call(ctx, "chat.postMessage", botToken_, Body::JSON, args);
  if (!r) return fail(r.error());
  std::string ts;
  if (!text(*r, "ts", ts) || ts.empty()) {
    return fail(Error("chat.postMessage: the answer has no ts text"));
  }
  return ts;
}

Status WebAPI::UpdateMessage(const Context& ctx, const std::string& channel, const std::string& ts,
                             const std::string& text_, const json& blocks) {
  json args = {{"channel", channel}, {"ts", ts}, {"text", text_}};
  if (!blocks.is_null()) args["blocks"] = blocks;
  auto r = call(ctx, "chat.update", botToken_, Body::JSON, args);
  if (!r) return fail(r.error());
  return {};
}

Result<SlackUser> WebAPI::UsersInfo(const Context& ctx, const std::string& user) {
  auto r = call(ctx, "users.info", botToken_, Body::Form, {{"user", user}});
  if (!r) return fail(r.error());
  auto u = r->find("user");
  if (u == r->end() || !u->is_object()) {
    return fail(Error("users.info: the answer has no user object"));
  }
  SlackUser out;
  json profile = u->value("profile", json::object());
  if (!profile.is_object()) return fail(Error("users.info: user.profile is not an object"));
  if (!text(*u, "id", out.ID) || !text(*u, "name", out.Name) ||
      !text(*u, "real_name", out.RealName) || !text(profile, "display_name", out.DisplayName)) {
    return fail(Error("users.info: a name of the user is not a text"));
  }
  return out;
}

Result<std::string> WebAPI::Permalink(const Context& ctx, const std::string& channel,
                                      const std::string& ts) {
  auto r = call(ctx, "chat.getPermalink", botToken_, Body::Form,
                {{"channel", channel}, {"message_ts", ts}});
  if (!r) return fail(r.error());
  std::string link;
  if (!text(*r, "permalink", link) || link.empty()) {
    return fail(Error("chat.getPermalink: the answer has no permalink text"));
  }
  return link;
}

Result<std::string> WebAPI::OpenConnection(const Context& ctx) {
  auto r = call(ctx, "apps.connections.open", appToken_, Body::JSON, json::object());
  if (!r) return fail(r.error());
  std::string url;
  if (!text(*r, "url", url) || url.empty()) {
    return fail(Error("apps.connections.open: the answer has no url text"));
  }
  return url;
}

// SocketMode

namespace {

// Codes after which retrying with the same token cannot help.
bool permanent(const std::string& code) {
  static const char* const codes[] = {"invalid_auth",  "not_authed",    "account_inactive",
                                      "token_revoked", "token_expired", "not_allowed_token_type",
                                      "missing_scope", "no_permission"};
  return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

}  // namespace

Status SocketMode::Run(const Context& ctx, const std::function<void(Envelope)>& onEnvelope) {
  Duration wait = kFirstWait;
  while (!ctx.done()) {
    auto url = api_.OpenConnection(ctx);
    if (!url && permanent(WebAPI::slackCode(url.error()))) {
      return fail(wrap(url.error(), "socket mode"));
    }
    if (url) {
      if (serve(ctx, *url, onEnvelope)) wait = kFirstWait;
    } else if (!ctx.done()) {
      logf("slack: socket mode: {}", url.error());
    }
    if (ctx.done()) break;
    logf("slack: socket mode: reconnecting in {}s",
         std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    if (!ctx.sleep(wait)) break;
    wait = std::min(wait * 2, kMaxWait);
  }
  return fail(ctx.err());
}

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
  }
  (void)(*conn)->Close();
  return hello;
}

void SocketMode::handle(const Context& ctx, msgConn& conn, const std::string& text_, bool& hello,
                        bool& disconnect, const std::function<void(Envelope)>& onEnvelope) {
  json msg = json::parse(text_, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) {
    logf("slack: socket mode: a message that is not a JSON object was dropped");
    return;
  }
  Envelope env;
  if (!text(msg, "type", env.Type) || !text(msg, "envelope_id", env.ID)) {
    logf("slack: socket mode: a message whose type or envelope_id is not a text was dropped");
    return;
  }
  if (!env.ID.empty()) {
    json ack = {{"envelope_id", env.ID}};
    if (auto st = conn.Write(ctx, ack.dump()); !st) {
      logf("slack: socket mode: acknowledging: {}", st.error());
    }
  }
  if (env.Type == "hello") {
    hello = true;
    return;
  }
  if (env.Type == "disconnect") {
    disconnect = true;
    return;
  }
  if (env.Type != "events_api" && env.Type != "interactive") return;
  env.Payload = msg.value("payload", json());
  if (!env.Payload.is_object()) {
    logf("slack: socket mode: envelope {} has no payload object; dropped", env.ID);
    return;
  }
  auto retry = msg.find("retry_attempt");
  if (retry != msg.end() && retry->is_number_integer()) env.RetryAttempt = retry->get<int>();
  std::string eventID;
  if (!text(env.Payload, "event_id", eventID)) {
    logf("slack: socket mode: envelope {}: payload.event_id is not a text; dropped", env.ID);
    return;
  }
  if (!eventID.empty() && !firstSight(eventID)) {
    logf("slack: socket mode: event {} came again (attempt {}); dropped", eventID,
         env.RetryAttempt);
    return;
  }
  onEnvelope(std::move(env));
}

bool SocketMode::firstSight(const std::string& eventID) {
  auto now = Clock::now();
  while (!seenOrder_.empty() &&
         (seenOrder_.front().first + kSeenFor < now || seenOrder_.size() >= kSeenMax)) {
    seen_.erase(seenOrder_.front().second);
    seenOrder_.pop_front();
  }
  if (!seen_.emplace(eventID, now).second) return false;
  seenOrder_.emplace_back(now, eventID);
  return true;
}

}  // namespace qb
