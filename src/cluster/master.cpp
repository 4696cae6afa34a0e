/*
 * Listens on the master for slaves and turns each accepted WebSocket into a link bound to the
 * Remote of the slave's name. ServeCluster first obtains the certificate, then serves: the secret
 * in the request header decides whether the upgrade goes ahead, attach checks the name and swaps
 * the link in, and the handler stays in the link's read loop until that ends. Reports flow from
 * the loop to the Remote and then to the host, while calls from a slave are answered with an
 * error.
 */
#include "cluster/master.h"

#include <sys/stat.h>

#include <atomic>
#include <cctype>

#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/websocket.h"

namespace qb {

namespace {

// Calls run on the master only to be refused, so a few threads serve all links.
constexpr size_t kMasterCallWorkers = 2;

bool plainName(std::string_view name) {
  // Refusing a leading dot rules out "." and ".."; "node-1.lan" passes, while "a/b" fails on its
  // slash below.
  if (name.empty() || name.size() > 253 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

Result<ClusterCert> loadCert(const std::string& crtPath, const std::string& keyPath) {
  auto crt = readFile(crtPath);
  if (!crt) return fail(crt.error());
  auto key = readFile(keyPath);
  if (!key) return fail(key.error());
  auto cert = parseCertificate(*crt, *key);
  if (!cert) return fail(wrap(cert.error(), "loading {}", crtPath));
  // Computed before the certificate is moved into the result.
  std::string fp = fingerprintOf(cert->der);
  return ClusterCert{std::move(*cert), std::move(fp)};
}

}  // namespace

Result<std::shared_ptr<Remote>> attach(ClusterHost& host, const std::string& name,
                                       std::shared_ptr<link> l) {
  if (name.empty() || name == host.localName()) {
    return fail(errorf("node name {} is empty or taken by the master", quote(name)));
  }
  if (!plainName(name)) {
    return fail(
        errorf("node name {} is not a plain name (letters, digits, '-', '_', '.')", quote(name)));
  }
  // Reached only by a name that passed the checks, because remoteFor makes an entry for a name it
  // has not seen.
  auto remote = host.remoteFor(name);
  // setLink has released the Remote's lock by now, so a close that takes seconds does not hold up
  // the Remote's other users.
  if (auto old = remote->setLink(std::move(l))) (void)old->Close();
  return remote;
}

std::string fingerprintOf(std::string_view der) {
  return sha256Hex(der);
}

std::string normalizeFingerprint(std::string_view text) {
  std::string out;
  for (char c : trimSpace(text)) {
    // With colons dropped and letters lowered, " AB:cd:0F " becomes "abcd0f"; white space inside
    // the text stays.
    if (c == ':') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

Result<ClusterCert> loadOrCreateCert(const std::string& dir) {
  const std::string crtPath = dir + "/cluster.crt";
  const std::string keyPath = dir + "/cluster.key";
  struct stat st {};
  // Mode 0640 leaves 040 under the mask and is refused, 0600 leaves 0. A missing key fails stat
  // and goes on to be created.
  if (::stat(keyPath.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    return fail(
        errorf("{} has mode {:04o}; the private key must be readable by its owner only "
               "(chmod 600 {})",
               keyPath, st.st_mode & 07777, keyPath));
  }
  if (auto loaded = loadCert(crtPath, keyPath)) return loaded;

  auto cert = makeSelfSignedCertificate("quaybox master");
  if (!cert) return fail(wrap(cert.error(), "making the cluster certificate"));
  if (auto r = makeDirs(dir, 0700); !r) return fail(r.error());
  if (auto r = writeFile(crtPath, cert->certPem, 0644); !r) return fail(r.error());
  if (auto r = writeFile(keyPath, cert->keyPem, 0600); !r) return fail(r.error());
  // Reading the new pair back gives it the same parsing and fingerprint as one found on disk.
  return loadCert(crtPath, keyPath);
}

Status ServeCluster(const Context& ctx, const LinkConfig& cfg, ClusterHost& host) {
  auto cert = loadOrCreateCert(cfg.StateDir);
  if (!cert) return fail(cert.error());
  logf("cluster: listening on {}, certificate fingerprint {}", cfg.Cluster.Listen,
       cert->fingerprint);
  auto server = HttpServer::listenTLS(cfg.Cluster.Listen, TlsServerOptions{cert->cert});
  if (!server) return fail(server.error());

  WorkerPool calls(kMasterCallWorkers);
  const std::string secret = cfg.Cluster.Secret;
  (*server)->handleWebSocket(
      "/cluster",
      [secret](const HttpRequest& req) -> std::optional<HttpReply> {
        if (constantTimeEqual(req.header("X-Cluster-Secret"), secret)) return std::nullopt;
        logf("cluster: refused node {}: wrong or missing cluster secret",
             quote(req.header("X-Node-Name")));
        return HttpReply{401, "unauthorized"};
      },
      [&](const HttpRequest& req, std::unique_ptr<wsConn> ws) {
        std::string name = req.header("X-Node-Name");
        ws->SetReadLimit(linkReadLimit);
        std::shared_ptr<wsConn> conn = std::move(ws);
        auto l = link::newLink(conn, &calls);
        auto remote = attach(host, name, l);
        if (!remote) {
          (void)conn->CloseWith(1008, remote.error().message());
          return;
        }
        std::weak_ptr<link> weak = l;
        auto first = std::make_shared<std::atomic<bool>>(true);
        // setInfo comes before nodeBack, so the node already counts as online when it is
        // announced. The flag belongs to this connection: exchange yields true for its first
        // report alone, and a reconnecting node is announced again.
        l->onReport = [r = *remote, name, first, &host](const NodeInfo& info) {
          r->setInfo(info);
          host.nodeReport(info);
          if (first->exchange(false)) {
            logf("cluster: node {} connected", name);
            host.nodeBack(name);
          }
        };
        // A shared pointer here would make the link own itself through its own hook and never be
        // freed.
        l->onCall = [weak](const frame& f) {
          if (auto self = weak.lock()) {
            self->reply(f.ID, std::nullopt, fail(Error("the master takes no calls")));
          }
        };
        l->run();
        // The hook holds the Remote, which holds its link: drop it once no report can come.
        l->onReport = nullptr;
        logf("cluster: node {} disconnected: {}", name, l->err());
      });
  return (*server)->serve(ctx);
}

}  // namespace qb
