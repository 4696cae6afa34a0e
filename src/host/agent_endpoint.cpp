// Reaching the goose agent inside a container: its address from machined, its health check, and
// the WebSocket that carries the agent protocol.
#include <chrono>

#include "host/local.h"
#include "platform/duration.h"
#include "platform/http.h"
#include "platform/websocket.h"

namespace qb {

namespace {

using namespace std::chrono_literals;

// 32 << 20 is 33554432 bytes, or 32 MiB; dialAgentWS sets it as the read limit of the connection.
constexpr std::size_t kMaxMessage = 32 << 20;

}  // namespace

Result<std::string> Local::address(const std::string& machine) {
  auto list = bus->GetMachineAddresses(machine);
  if (!list) return fail(list.error());
  for (const auto& a : *list) {
    // Family 2 is AF_INET on Linux; the length check is what makes reading bytes[0] to bytes[3]
    // below valid.
    if (a.family != 2 || a.bytes.size() != 4) continue;
    // 169.254.x.x is link-local, which an interface can have without any network set up; skipping
    // it ends in the "yet" error, and waitReady asks again.
    if (a.bytes[0] == 169 && a.bytes[1] == 254) continue;
    return fmt::format("{}.{}.{}.{}:{}", a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3],
                       ServicePort);
  }
  return fail(errorf("{} has no IPv4 address yet", machine));
}

// Asks for the address anew on each round, since a booting container may get it late. The latest
// failure is kept in last, so the timeout error tells what was still wrong.
Result<std::string> Local::waitReady(const Context& ctx, const std::string& machine) {
  auto wait = ctx.withTimeout(cfg.BootTimeout);
  Error last("no attempt made");
  while (true) {
    if (auto addr = address(machine); !addr) {
      last = addr.error();
    } else if (auto resp = httpGet("http://" + *addr + "/status", 3s); !resp) {
      last = resp.error();
    } else if (resp->status == 200) {
      agentAnswered(machine);
      return *addr;
    } else {
      last = errorf("/status returned {}", resp->statusLine);
    }
    // The deadline is tested here, after an attempt, so even a very short BootTimeout gets one
    // try.
    if (!wait.sleep(1s)) {
      return fail(errorf("goose didn't answer on port {} within {} (last error: {})", ServicePort,
                         formatDuration(cfg.BootTimeout), last));
    }
  }
}

Result<std::unique_ptr<msgConn>> dialAgentWS(const Context& ctx, const std::string& address,
                                             const std::string& secret) {
  DialOptions options;
  options.headers = {{"X-Secret-Key", secret}};
  // The secret goes along as a header of the upgrade request, so the address must already be the
  // right container's.
  auto conn = dialWebSocket(ctx, "ws://" + address + "/acp", options);
  if (!conn) return fail(wrap(conn.error(), "connecting to goose"));
  (*conn)->SetReadLimit(kMaxMessage);
  return std::unique_ptr<msgConn>(std::move(*conn));
}

Result<std::unique_ptr<msgConn>> Local::DialAgent(const Context& ctx, const std::string& machine,
                                                  const std::string& secret) {
  auto addr = waitReady(ctx, machine);
  if (!addr) return fail(addr.error());
  return dialAgentWS(ctx, *addr, secret);
}

}  // namespace qb
