// The master's cluster listener: slaves join over an HTTPS WebSocket with the shared secret and
// are bound to the Remote of their name; the master's certificate, whose fingerprint slaves pin.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cluster/link.h"
#include "cluster/remote.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/tls.h"
#include "startup/config.h"

namespace qb {

// What the listener needs of the manager, which owns the table of remotes.
class ClusterHost {
 public:
  virtual ~ClusterHost() = default;
  // The master's own node name, which no slave may take.
  virtual std::string localName() const = 0;
  // The Remote of that name, made on first use.
  virtual std::shared_ptr<Remote> remoteFor(const std::string& name) = 0;
  // Tells the chat front end that the node is (back) online; runs on a task of its own.
  virtual void nodeBack(const std::string& name) = 0;
  // Every report a slave sends, on the link's read loop: must not block.
  virtual void nodeReport(const NodeInfo&) {}
};

// Binds a new link to the node's Remote and closes the link it replaces. Refuses an empty name,
// the master's own, and anything but a plain name (letters, digits, '-', '_', '.').
Result<std::shared_ptr<Remote>> attach(ClusterHost& host, const std::string& name,
                                       std::shared_ptr<link> l);

struct ClusterCert {
  Certificate cert;
  std::string fingerprint;
};

// "cluster.crt" (0644) and "cluster.key" (0600) in dir, made afresh when they do not load. A key
// file that others may read is refused rather than used.
Result<ClusterCert> loadOrCreateCert(const std::string& dir);

// SHA-256 of the DER bytes as 64 lower-case hexadecimal digits.
std::string fingerprintOf(std::string_view der);
// Without surrounding white space and colons, in lower case.
std::string normalizeFingerprint(std::string_view text);

// Serves "/cluster" on cluster.listen over TLS until ctx ends (then success).
Status ServeCluster(const Context& ctx, const LinkConfig& cfg, ClusterHost& host);

}  // namespace qb
