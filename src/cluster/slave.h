// The slave's side of the cluster: one link to the master kept alive for the life of the
// program, reports of the local node, and the master's calls served against it.
#pragma once

#include <chrono>

#include "cluster/link.h"
#include "host/node.h"
#include "platform/context.h"
#include "platform/http.h"
#include "platform/tasks.h"
#include "startup/config.h"

namespace qb {

// The waits of the slave loop; tests shorten them.
struct SlaveTiming {
  Duration reportEvery = std::chrono::seconds(5);
  Duration dialTimeout = std::chrono::seconds(30);
  Duration firstWait = std::chrono::seconds(1);
  Duration maxWait = std::chrono::seconds(30);
  // A session longer than this starts the waits over.
  Duration longSession = std::chrono::seconds(60);
};

// Runs until ctx ends, then returns; a lost link is retried for ever.
void RunSlave(const Context& ctx, const LinkConfig& cfg, Node& local,
              const SlaveTiming& timing = {});

// True while this slave's link to the master is up (in this process).
bool MasterLinkUp();

// TLS 1.3 with the master's certificate checked against the pin: the configured fingerprint, or
// "master.fingerprint" in state_dir, or on first use the certificate seen, which is then written
// there.
TlsClientOptions pinnedTLS(const LinkConfig& cfg);

// One connection, from the dial to the death of its link.
Status slaveSession(const Context& ctx, const LinkConfig& cfg, Node& local, WorkerPool& calls,
                    TaskGroup& bridges, const SlaveTiming& timing);

// Performs one call of the master against the local node and replies. Parameters are checked
// before use; an "open_agent" bridge is started in bridges.
void serveCall(const Context& ctx, link& l, Node& local, const frame& f, TaskGroup& bridges);

// Copies messages both ways until either side ends, then closes a and then b.
void pipe(const Context& ctx, msgConn& a, msgConn& b);

}  // namespace qb
