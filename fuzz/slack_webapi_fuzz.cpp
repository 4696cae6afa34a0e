// Slack's answers to each Web API method the bot calls. The first byte picks the HTTP status
// (throttling and server errors among them), the rest is the body.
#include "chat/slack.h"
#include "fuzz.h"

QB_FUZZ_TARGET(slack_webapi) {
  if (size == 0) return;
  static constexpr int statuses[] = {200, 200, 200, 200, 201, 400, 404, 429, 500, 503};
  const int status = statuses[data[0] % std::size(statuses)];
  std::string body(qb::fuzz::text(data + 1, size - 1));
  qb::WebAPI api("http://127.0.0.1:9/api/", "xoxb-fuzz", "xapp-fuzz");
  api.setTransport(
      [&](const qb::Context&, const qb::HttpClientRequest&) -> qb::Result<qb::HttpResponse> {
        qb::HttpResponse r;
        r.status = status;
        r.statusLine = std::to_string(status) + " Fuzz";
        r.headers = {{"Retry-After", "1"}, {"Content-Type", "application/json"}};
        r.body = body;
        return r;
      });
  // Retries wait; a short deadline ends them, as a caller's would.
  const bool retried = status == 429 || status >= 500;
  auto ctxFor = [&] {
    return retried ? qb::Context::background().withTimeout(std::chrono::milliseconds(1))
                   : qb::Context::background();
  };
  auto show = [](const qb::Error& e) { (void)qb::WebAPI::slackCode(e); };
  if (auto r = api.AuthTest(ctxFor()); !r) show(r.error());
  if (auto r = api.PostMessage(ctxFor(), "C1", "text", "1.2", "[]"); !r) show(r.error());
  if (auto st = api.UpdateMessage(ctxFor(), "C1", "1.2", "text"); !st) show(st.error());
  if (auto u = api.UsersInfo(ctxFor(), "U1")) {
    (void)(u->DisplayName.empty() ? u->RealName : u->DisplayName);
  } else {
    show(u.error());
  }
  if (auto r = api.Permalink(ctxFor(), "C1", "1.2"); !r) show(r.error());
  if (auto r = api.OpenConnection(ctxFor()); !r) show(r.error());
}
