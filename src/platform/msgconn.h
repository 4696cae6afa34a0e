// A connection that carries whole messages in both directions: the agent's WebSocket, or a
// stream of the cluster link.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"

namespace qb {

// One thread may Read while another Writes; writers are serialised by the caller. Close may be
// called from any thread, also while a Read or Write is blocked (which then fails), and more
// than once.
class msgConn {
 public:
  virtual ~msgConn() = default;

  // Ends the connection.
  virtual Status Close() = 0;
  // Waits for the next whole message; an error once the connection is closed or ctx ends.
  virtual Result<std::string> Read(const Context& ctx) = 0;
  // Sends data as one message.
  virtual Status Write(const Context& ctx, std::string_view data) = 0;
  // Sends the parts, one after another, as one message; a connection that can write them from
  // where they are need not join them first.
  virtual Status WriteParts(const Context& ctx, std::span<const std::string_view> parts) {
    if (parts.size() == 1) return Write(ctx, parts[0]);
    std::string joined;
    size_t size = 0;
    for (auto p : parts) size += p.size();
    joined.reserve(size);
    for (auto p : parts) joined += p;
    return Write(ctx, joined);
  }
};

}  // namespace qb
