#include "cluster/slave.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "cluster/master.h"
#include "host/local.h"
#include "platform/duration.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/metrics.h"
#include "platform/text.h"
#include "platform/websocket.h"

namespace qb {

namespace {

metrics::Gauge& masterLinkUp() {
  static auto& g = metrics::registry()
                       .gauge("quaybox_cluster_master_link_up",
                              "1 while this slave's link to the master is up, else 0.")
                       .get();
  return g;
}

// Calls that may run at once; an agent bridge leaves the pool once its stream is open.
constexpr size_t kCallWorkers = 16;

Status positive(int64_t v, std::string_view key) {
  if (v > 0) return {};
  return fail(errorf("{} must be above zero", key));
}

Status validSize(Size s, std::string_view key) {
  if (s.MemoryMB > 0 && s.CPUs > 0) return {};
  return fail(errorf("{} must have memory and CPUs above zero", key));
}

// What one call answers: an error, or success with the raw result (if any).
using Answer = Result<std::optional<std::string>>;

Answer done(Status st) {
  if (!st) return fail(st.error());
  return std::nullopt;
}

Answer withID(Result<std::string> id) {
  if (!id) return fail(id.error());
  callParams r;
  r.ID = std::move(*id);
  return encodeCallParams(r);
}

Answer start(const Context& ctx, Node& local, const frame& f) {
  auto spec = decodeStartSpec(f.Params);
  if (!spec) return fail(spec.error());
  if (auto st = checkMachine(spec->Machine); !st) return fail(st.error());
  if (auto st = validSize(spec->Size, "p.size"); !st) return fail(st.error());
  if (auto st = positive(spec->StorageMaxMB, "p.storage_max_mb"); !st) return fail(st.error());
  return done(local.Start(ctx, *spec));
}

// Every call but "start" and "open_agent", its parameters checked before use. A chunk's data is
// taken from p.
Answer perform(const Context& ctx, Node& local, const std::string& method, callParams& p) {
  // Only the calls that name a container check its name here; the local node checks it again
  // wherever a name becomes a path or a unit.
  static const char* const named[] = {"poweroff",    "set_limits",  "set_quota",  "wait_stopped",
                                      "export_home", "import_home", "delete_home"};
  if (std::find(std::begin(named), std::end(named), method) != std::end(named)) {
    if (auto st = checkMachine(p.Machine); !st) return fail(st.error());
  }
  if (method == "poweroff") return done(local.Poweroff(ctx, p.Machine));
  if (method == "set_limits") {
    if (auto st = validSize(p.Size, "p.size"); !st) return fail(st.error());
    return done(local.SetLimits(ctx, p.Machine, p.Size));
  }
  if (method == "set_quota") {
    if (auto st = positive(p.MB, "p.mb"); !st) return fail(st.error());
    return done(local.SetQuota(ctx, p.Drive, p.Machine, p.MB));
  }
  if (method == "wait_stopped") return done(local.WaitStopped(ctx, p.Machine));
  if (method == "export_home") return withID(local.ExportHome(ctx, p.Drive, p.Machine, p.Parent));
  if (method == "read_export") {
    auto c = local.ReadExport(ctx, p.ID, std::min(p.Max, transferChunk));
    if (!c) return fail(c.error());
    callParams r;
    r.Data = std::move(c->Data);
    r.Eof = c->End;
    return encodeCallParams(r);
  }
  if (method == "close_export") return done(local.CloseExport(ctx, p.ID));
  if (method == "import_home") return withID(local.ImportHome(ctx, p.Drive, p.Machine));
  if (method == "write_import") return done(local.WriteImport(ctx, p.ID, std::move(p.Data)));
  if (method == "end_receive") return done(local.EndReceive(ctx, p.ID));
  if (method == "finish_import") {
    if (auto st = positive(p.MB, "p.mb"); !st) return fail(st.error());
    return done(local.FinishImport(ctx, p.ID, p.MB));
  }
  if (method == "abort_import") return done(local.AbortImport(ctx, p.ID));
  if (method == "delete_home") return done(local.DeleteHome(ctx, p.Drive, p.Machine));
  return fail(errorf("unknown call {}", quote(method)));
}

// Reads from src until it fails; writes to dst with writeCtx until that fails.
void copy(const Context& readCtx, const Context& writeCtx, msgConn& src, msgConn& dst) {
  for (;;) {
    auto m = src.Read(readCtx);
    if (!m) return;
    if (!dst.Write(writeCtx, *m)) return;
  }
}

}  // namespace

void pipe(const Context& ctx, msgConn& a, msgConn& b) {
  Context inner = ctx.withCancel();
  std::jthread back([&] {
    copy(inner, inner, b, a);
    inner.cancel();
  });
  // Writes into the link take the outer context: a write cut off halfway would end the whole
  // link, not only this stream.
  copy(inner, ctx, a, b);
  inner.cancel();
  (void)a.Close();
  (void)b.Close();
}

void serveCall(const Context& ctx, link& l, Node& local, const frame& f, TaskGroup& bridges) {
  auto answer = [&](Answer a) {
    if (!a) {
      l.reply(f.ID, std::nullopt, fail(a.error()));
    } else {
      l.reply(f.ID, std::move(*a), {});
    }
  };
  if (f.Method == "start") return answer(start(ctx, local, f));
  auto p = decodeCallParams(f.Params.empty() ? std::string_view("{}") : f.Params, "p");
  if (!p) return answer(fail(p.error()));
  if (f.Method != "open_agent") return answer(perform(ctx, local, f.Method, *p));

  if (auto st = checkMachine(p->Machine); !st) return answer(fail(st.error()));
  auto agent = local.DialAgent(ctx, p->Machine, p->Secret);
  if (!agent) return answer(fail(agent.error()));
  auto s = l.addStream(f.ID);
  answer(std::nullopt);
  std::shared_ptr<msgConn> a = std::move(*agent);
  auto started = bridges.spawn([ctx, a, s] { pipe(ctx, *a, *s); });
  if (!started) {
    (void)a->Close();
    (void)s->Close();
  }
}

TlsClientOptions pinnedTLS(const LinkConfig& cfg) {
  auto pinned = std::make_shared<std::string>(normalizeFingerprint(cfg.Cluster.MasterFingerprint));
  const std::string dir = cfg.StateDir;
  const std::string file = dir + "/master.fingerprint";
  const bool configured = !pinned->empty();
  if (!configured) {
    if (auto text = readFile(file)) *pinned = normalizeFingerprint(*text);
  }
  TlsClientOptions o;
  o.tls13Only = true;
  o.verifyPeer = [pinned, dir, file](std::string_view der) -> Status {
    if (der.empty()) return fail(Error("master sent no certificate"));
    std::string got = fingerprintOf(der);
    if (!pinned->empty()) {
      if (got == *pinned) return {};
      return fail(errorf("master certificate {} doesn't match the pinned {}", got, *pinned));
    }
    logf("cluster: trusting master certificate {} from now on", got);
    *pinned = got;
    (void)makeDirs(dir, 0700);
    return writeFile(file, got + "\n", 0600);
  };
  return o;
}

Status slaveSession(const Context& ctx, const LinkConfig& cfg, Node& local, WorkerPool& calls,
                    TaskGroup& bridges, const SlaveTiming& timing) {
  std::string url = cfg.Cluster.Master;
  if (url.ends_with('/')) url.pop_back();
  url += "/cluster";
  DialOptions options;
  options.headers = {{"X-Cluster-Secret", cfg.Cluster.Secret}, {"X-Node-Name", cfg.Cluster.Name}};
  options.tls = pinnedTLS(cfg);
  options.useProxy = true;
  auto dialed = dialWebSocket(ctx.withTimeout(timing.dialTimeout), url, options);
  if (!dialed) return fail(dialed.error());
  (*dialed)->SetReadLimit(linkReadLimit);
  std::shared_ptr<wsConn> conn = std::move(*dialed);

  auto l = link::newLink(conn, &calls);
  std::weak_ptr<link> weak = l;
  l->onCall = [ctx, weak, &local, &bridges](const frame& f) {
    if (auto self = weak.lock()) serveCall(ctx, *self, local, f, bridges);
  };
  // The master sends a transfer's chunk calls ahead of their answers; they must reach the pipes
  // in the order they were sent.
  l->laneOf = [](const frame& f) {
    if (f.Method != "write_import" && f.Method != "read_export") return std::string();
    return callParamsID(f.Params);
  };
  std::jthread reader([l] { l->run(); });
  // On every way out the link is closed, which ends the read loop and every bridge.
  struct Closer {
    std::shared_ptr<link> l;
    std::jthread& reader;
    ~Closer() {
      (void)l->Close();
      reader.join();
    }
  } closer{l, reader};

  logf("cluster: connected to master {} as {}", cfg.Cluster.Master, cfg.Cluster.Name);
  struct Up {
    Up() { masterLinkUp().add(1); }
    ~Up() { masterLinkUp().add(-1); }
  } up;
  auto next = Clock::now();
  for (;;) {
    auto info = local.Info(ctx);
    if (!info) {
      logf("cluster: reading node info: {}", info.error());
    } else if (auto st = l->report(ctx, *info); !st) {
      if (ctx.done()) return {};
      return fail(st.error());
    }
    next += timing.reportEvery;
    if (l->waitDone(ctx.withDeadline(next))) return fail(l->err());
    if (ctx.done()) return {};
  }
}

bool MasterLinkUp() {
  return masterLinkUp().value() > 0;
}

void RunSlave(const Context& ctx, const LinkConfig& cfg, Node& local, const SlaveTiming& timing) {
  TaskGroup bridges;
  WorkerPool calls(kCallWorkers);
  Duration backoff = timing.firstWait;
  for (;;) {
    auto began = Clock::now();
    Status st = slaveSession(ctx, cfg, local, calls, bridges, timing);
    if (ctx.done()) return;
    Duration wait = Clock::now() - began > timing.longSession ? timing.firstWait : backoff;
    logf("cluster: link to master lost ({}), retrying in {}", st ? Error("closed") : st.error(),
         formatDuration(wait));
    if (!ctx.sleep(wait)) return;
    backoff = std::min(2 * wait, timing.maxWait);
    // The master gave up the transfers of the lost link (calls still running on them then have
    // had the wait to end); they go, with whatever earlier runs left, before a new link serves
    // calls.
    if (auto* l = dynamic_cast<Local*>(&local)) {
      l->dropIdleTransfers();
      l->removeLeftovers();
    }
  }
}

}  // namespace qb
