// The agent client: what an agent sends in each state of a turn. The input's first batch comes
// before the client's first request (initialize), each further batch after its next request:
// session/new, session/load, then two prompts (updates, the agent's own requests, answers).
#include "agent/acp.h"
#include "fuzz.h"
#include "peer.h"

namespace {

// The client's own requests, as opposed to its answers to the agent's: an integer id, then the
// method.
bool isRequest(std::string_view m) {
  constexpr std::string_view head = "{\"jsonrpc\":\"2.0\",\"id\":";
  if (!m.starts_with(head)) return false;
  m.remove_prefix(head.size());
  while (!m.empty() && m.front() >= '0' && m.front() <= '9') m.remove_prefix(1);
  return m.starts_with(",\"method\":");
}

}  // namespace

QB_FUZZ_TARGET(acp) {
  auto conn = std::make_shared<qb::fuzz::ScriptedConn>(
      qb::fuzz::batches(qb::fuzz::text(data, size)), isRequest);
  const qb::Context ctx = qb::Context::background().withTimeout(std::chrono::seconds(10));
  auto c = qb::ACP::NewACP(ctx, conn);
  if (!c) return;
  qb::ACP& acp = **c;
  auto id = acp.NewSession(ctx, "/root");
  if (id) {
    (void)acp.LoadSession(ctx, *id, "/root");
    (void)acp.LoadSession(ctx, "old", "/root");
    size_t seen = 0;
    auto onUpdate = [&](const qb::Update& u) { seen += u.Kind.size() + u.Text.size(); };
    for (int turn = 0; turn < 2; ++turn) {
      auto reason = acp.Prompt(ctx, *id, "hello", onUpdate);
      if (!reason) break;
    }
  }
  (void)acp.Close();
}
