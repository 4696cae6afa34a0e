// A connection that carries whole messages in both directions: the agent's WebSocket, or a
// stream of the cluster link.
#pragma once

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
};

}  // namespace qb
