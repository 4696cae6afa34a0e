// The agent update path: an agent on a loopback WebSocket streams "agent_message_chunk" updates
// through the ACP client to a callback.
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "agent/acp.h"
#include "platform/websocket.h"

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace qb {
namespace {

// Times whole prompt turns between an ACP client and an agent server that share this process.
// serveAgent answers the requests of its connection one at a time, while BM_AgentUpdates dials it,
// opens one session and then sends one prompt per iteration. The prompt's text is the benchmark
// argument, so the client side alone sets how large the streamed chunks are. Setup stays outside
// the timed loop.
constexpr int kUpdatesPerTurn = 1000;

std::string chunk(size_t textBytes) {
  return json{{"jsonrpc", "2.0"},
              {"method", "session/update"},
              {"params",
               {{"sessionId", "s1"},
                {"update",
                 {{"sessionUpdate", "agent_message_chunk"},
                  {"content", {{"type", "text"}, {"text", std::string(textBytes, 'x')}}}}}}}}
      .dump();
}

// Answers initialize and session/new; each prompt's text says how many bytes of text every
// update carries, and the turn streams kUpdatesPerTurn of them before it ends.
void serveAgent(wsConn& conn) {
  auto ctx = Context::background();
  for (;;) {
    auto m = conn.Read(ctx);
    if (!m) return;
    json req = json::parse(*m);
    std::string method = req.value("method", "");
    json result = json::object();
    if (method == "initialize") {
      result = {{"protocolVersion", 1}, {"agentCapabilities", {{"loadSession", true}}}};
    } else if (method == "session/new") {
      result = {{"sessionId", "s1"}};
    } else if (method == "session/prompt") {
      // Built once per turn, so the loop sends the same string again and does not pay for
      // serialising JSON each time. A prompt of "4096" gives 1000 updates with 4096 bytes of text
      // each.
      std::string update = chunk(std::stoul(req["params"]["prompt"][0]["text"].get<std::string>()));
      for (int i = 0; i < kUpdatesPerTurn; i++) {
        if (!conn.Write(ctx, update)) return;
      }
      result = {{"stopReason", "end_turn"}};
    }
    json reply = {{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", result}};
    if (!conn.Write(ctx, reply.dump())) return;
  }
}

void BM_AgentUpdates(benchmark::State& state) {
  // Port 0 lets the system pick a free port; address() then supplies it for the dial below.
  auto server = HttpServer::listen("127.0.0.1:0");
  if (!server) return state.SkipWithError(server.error().message().c_str());
  (*server)->handleWebSocket(
      "/acp", [](const HttpRequest&) { return std::optional<HttpReply>(); },
      [](const HttpRequest&, std::unique_ptr<wsConn> conn) { serveAgent(*conn); });
  auto serveCtx = Context::background().withCancel();
  std::jthread serving([&] { (void)(*server)->serve(serveCtx); });
  // Destroyed before serving, on every way out: ends the server so that serving can be joined.
  struct Stop {
    Context ctx;
    ~Stop() { ctx.cancel(); }
  } stop{serveCtx};

  // The deadline is meant for the setup calls; each prompt gets a background context, which has
  // none.
  auto ctx = Context::background().withTimeout(60s);
  auto conn = dialWebSocket(ctx, fmt::format("ws://{}/acp", (*server)->address()), {});
  if (!conn) return state.SkipWithError(conn.error().message().c_str());
  auto client = ACP::NewACP(ctx, std::shared_ptr<msgConn>(std::move(*conn)));
  if (!client) return state.SkipWithError(client.error().message().c_str());
  auto session = (*client)->NewSession(ctx, "/");
  if (!session) return state.SkipWithError(session.error().message().c_str());

  size_t textBytes = state.range(0);
  // The size of the whole JSON message, not just its text, so bytes/s includes the JSON around the
  // text but no WebSocket framing.
  size_t messageBytes = chunk(textBytes).size();
  int64_t updates = 0;
  for (auto _ : state) {
    auto r = (*client)->Prompt(Context::background(), *session, std::to_string(textBytes),
                               [&](const Update& u) { updates += !u.Text.empty(); });
    if (!r) return state.SkipWithError(r.error().message().c_str());
  }
  state.counters["updates/s"] = benchmark::Counter(updates, benchmark::Counter::kIsRate);
  state.counters["bytes/s"] = benchmark::Counter(
      updates * messageBytes, benchmark::Counter::kIsRate, benchmark::Counter::kIs1024);
  (void)(*client)->Close();
}
// Wall time, because the agent's share of the work is done off the benchmark's thread and that
// thread's CPU time would miss it; the rate counters divide by the same time.
BENCHMARK(BM_AgentUpdates)
    ->Arg(16)
    ->Arg(256)
    ->Arg(4096)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qb

BENCHMARK_MAIN();
