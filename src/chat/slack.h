// Slack's Web API and Socket Mode, as small clients of our own over the platform's HTTP and
// WebSocket transport. Tokens go only into request headers: never into a log line or an error.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/json.h"

namespace qb {

// One budget for chat.update shared by every caller: a token bucket, so that many replies
// streaming at once stay within Slack's per-app limit for that method.
class EditBudget {
 public:
  EditBudget(double perMinute, int burst);

  // Waits for a token; ctx's error when it ends first. Urgent takers (a reply's last text) are
  // served before the others.
  Status take(const Context& ctx, bool urgent = false);
  // Hands out nothing for d from now (Slack asked us to wait).
  void pause(Duration d);

 private:
  void refill(Clock::time_point now);

  std::mutex mu_;
  const double perSecond_;
  const double burst_;
  double tokens_;
  Clock::time_point last_;
  Clock::time_point pausedUntil_;
  int urgentWaiting_ = 0;
};

// Slack's message text escapes "&", "<" and ">" as entities; "<" ... ">" is its own markup
// (mentions, links). escapeText makes any text show as written, never as markup; decodeText turns
// the three entities in a user's text back into the characters the user typed, leaving Slack's
// markup as it came.
std::string escapeText(std::string_view text);
std::string decodeText(std::string_view text);

// Wrapped by the errors of calls that may well succeed later: Slack answered 5xx or kept
// answering 429, the request timed out, or the network failed.
extern const Error ErrSlackUnreachable;

struct SlackUser {
  std::string ID;
  std::string Name;
  std::string RealName;
  std::string DisplayName;  // the profile's display_name
};

// The Web API client, authorised with the bot token and also holding the app-level token.
// Safe from any thread. Each request is bounded by ctx and by a limit of its own; an HTTP 429
// is retried after its Retry-After wait, which for chat.update also pauses the edit budget; a
// 5xx answer, a timeout or a network error is retried a few times with growing waits (a retried
// chat.update drawing on the edit budget again).
class WebAPI {
 public:
  // base is the API's URL ending in "/", such as "https://slack.com/api/".
  WebAPI(std::string base, std::string botToken, std::string appToken);

  // The bot's own user ID.
  Result<std::string> AuthTest(const Context& ctx);
  // The new message's ts. Empty threadTS posts at the top level. blocks is a JSON array as
  // written by JsonWriter (see ChatMessage); empty sends none.
  Result<std::string> PostMessage(const Context& ctx, const std::string& channel,
                                  const std::string& text, const std::string& threadTS = "",
                                  std::string_view blocks = {});
  // Does not draw on the edit budget; callers take from edits() first.
  Status UpdateMessage(const Context& ctx, const std::string& channel, const std::string& ts,
                       const std::string& text, std::string_view blocks = {});
  Result<SlackUser> UsersInfo(const Context& ctx, const std::string& user);
  Result<std::string> Permalink(const Context& ctx, const std::string& channel,
                                const std::string& ts);
  // apps.connections.open with the app-level token: the Socket Mode URL.
  Result<std::string> OpenConnection(const Context& ctx);

  EditBudget& edits() { return edits_; }

  // How a request reaches Slack: httpDo, unless replaced before the first call (a fuzz target
  // plays Slack's side of it).
  using Transport = std::function<Result<HttpResponse>(const Context&, const HttpClientRequest&)>;
  void setTransport(Transport t) { transport_ = std::move(t); }

  // The Slack error code of an {"ok": false} answer carried by an error; "" for other errors.
  static std::string slackCode(const Error& err);

 private:
  enum class Body { JSON, Form };
  // The request's text arguments in order; blocks (JSON text, empty for none) only in a JSON
  // body. The answer is an object whose "ok" is true.
  using Args = std::vector<std::pair<std::string, std::string>>;
  Result<JsonValue> call(const Context& ctx, const std::string& method, const std::string& token,
                         Body kind, const Args& args, std::string_view blocks = {});

  const std::string base_;
  const std::string botToken_;
  const std::string appToken_;
  EditBudget edits_;
  Transport transport_ = httpDo;
};

// One Socket Mode envelope of the types the bot handles ("events_api", "interactive").
struct Envelope {
  std::string ID;
  std::string Type;
  // An object; its lines and columns are those of the whole envelope.
  JsonValue Payload;
  int RetryAttempt = 0;
};

// The Socket Mode connection: apps.connections.open, the WebSocket to the URL it returns, and a
// fresh connection after a "disconnect" message or a lost connection (waiting 1 s, doubling up
// to 30 s; back to 1 s after a good "hello").
class SocketMode {
 public:
  explicit SocketMode(WebAPI& api) : api_(api) {}

  // Every envelope is acknowledged as soon as it arrives. Those of the handled types then go to
  // onEnvelope (on the connection's thread: it must return quickly), except a repeat of an
  // event handed over in the last 10 minutes. Returns ctx's error when ctx ends, or the error
  // when Slack refuses the app token for good.
  Status Run(const Context& ctx, const std::function<void(Envelope)>& onEnvelope);
  // True while a connection is up (Slack said hello on it).
  bool Connected() const { return connected_; }

  // One message of the connection: acknowledges it on conn, notes a "hello" or "disconnect",
  // hands on an envelope of a handled type. Public for the fuzz target, which has no socket.
  void handle(const Context& ctx, class msgConn& conn, const std::string& text, bool& hello,
              bool& disconnect, const std::function<void(Envelope)>& onEnvelope);

 private:
  // One connection until it ends; true when it saw a "hello".
  bool serve(const Context& ctx, const std::string& url,
             const std::function<void(Envelope)>& onEnvelope);
  // True the first time an event ID is seen within the window.
  bool firstSight(const std::string& eventID);

  WebAPI& api_;
  std::map<std::string, Clock::time_point> seen_;
  std::deque<std::pair<Clock::time_point, std::string>> seenOrder_;
  std::atomic<bool> connected_{false};
};

}  // namespace qb
