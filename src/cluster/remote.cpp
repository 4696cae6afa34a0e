/*
 * Presents a slave to the master as a node, combining its last report with calls over its link.
 * State questions are answered from the report, corrected by time stamps that successful starts
 * and poweroffs leave until a report confirms them or they expire. Most operations encode their
 * parameters and pass through callNode, which checks that the node is online, limits the time and
 * counts the outcome. Home transfers instead keep several chunk calls under way per transfer id,
 * each transfer under its own lock. That lock is taken before mu_ when both are needed, never
 * while mu_ is held.
 */
#include "cluster/remote.h"

#include <algorithm>

#include "platform/crypto.h"
#include "platform/metrics.h"

namespace qb {

Time wallNow() {
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

Remote::Remote(std::string name, WallClock now) : name_(std::move(name)), now_(std::move(now)) {}

// Needs mu_ held. A zero infoAt_ means that no report has come since the link was attached. A
// report exactly 20 seconds old still counts as fresh; anything older does not.
bool Remote::onlineLocked() {
  if (!link_ || infoAt_ == Time{}) return false;
  if (now_() - infoAt_ > offlineAfter) return false;
  return !link_->done();
}

bool Remote::Online() {
  std::lock_guard l(mu_);
  return onlineLocked();
}

std::optional<Duration> Remote::ReportAge() {
  std::lock_guard l(mu_);
  // setLink clears infoAt_, so a reconnected node has no age either until it reports again.
  if (infoAt_ == Time{}) return std::nullopt;
  return std::chrono::duration_cast<Duration>(now_() - infoAt_);
}

Result<std::shared_ptr<link>> Remote::currentLink() {
  std::lock_guard l(mu_);
  if (!onlineLocked()) return fail(nodeOffline(name_));
  return link_;
}

void Remote::setInfo(NodeInfo info) {
  std::lock_guard l(mu_);
  // The name the slave joined under replaces whatever its report says.
  info.Name = name_;
  for (const auto& m : info.Running) starting_.erase(m.Name);
  // A poweroff is confirmed by the machine's absence, a start by its presence. A report that still
  // lists a machine being stopped leaves its stamp in place, and runningLocked goes on hiding it.
  for (auto it = stopping_.begin(); it != stopping_.end();) {
    bool listed = std::any_of(info.Running.begin(), info.Running.end(),
                              [&](const RunningMachine& m) { return m.Name == it->first; });
    it = listed ? std::next(it) : stopping_.erase(it);
  }
  info_ = std::move(info);
  infoAt_ = now_();
}

std::shared_ptr<link> Remote::setLink(std::shared_ptr<link> l) {
  std::lock_guard lock(mu_);
  auto old = std::move(link_);
  link_ = std::move(l);
  // Makes the node offline until the new link reports. info_ is kept, so IsRunning goes on
  // answering from the old list meanwhile.
  infoAt_ = Time{};
  return old;
}

// Needs mu_ held. With a poweroff stamped at second 100, a machine that is still reported stays
// hidden through second 129 and shows again from 130. A start stamped at 100 likewise adds its
// machine up to, but not including, second 130.
std::vector<RunningMachine> Remote::runningLocked() {
  Time now = now_();
  auto fresh = [&](const std::map<std::string, Time>& stamps, const std::string& m) {
    auto it = stamps.find(m);
    return it != stamps.end() && now - it->second < pendingTimeout;
  };
  std::vector<RunningMachine> out;
  for (const auto& m : info_.Running) {
    if (!fresh(stopping_, m.Name)) out.push_back(m);
  }
  for (const auto& [m, at] : starting_) {
    // A report can list the machine before Start gets its reply and sets the stamp; without this
    // test the machine would appear twice.
    bool listed =
        std::any_of(out.begin(), out.end(), [&](const RunningMachine& r) { return r.Name == m; });
    if (fresh(starting_, m) && !listed) out.push_back({m, at});
  }
  return out;
}

Result<NodeInfo> Remote::Info(const Context&) {
  std::lock_guard l(mu_);
  if (!onlineLocked()) return fail(nodeOffline(name_));
  NodeInfo info = info_;
  info.Running = runningLocked();
  return info;
}

Result<std::vector<RunningMachine>> Remote::Running(const Context& ctx) {
  auto info = Info(ctx);
  if (!info) return fail(info.error());
  return std::move(info->Running);
}

bool Remote::IsRunning(const std::string& machine) {
  std::lock_guard l(mu_);
  auto running = runningLocked();
  return std::any_of(running.begin(), running.end(),
                     [&](const RunningMachine& m) { return m.Name == machine; });
}

Result<std::string> Remote::callNode(const Context& ctx, const std::string& method,
                                     std::string params) {
  // Function-local statics: the metrics are looked up once and shared by all Remotes, told apart
  // by the node label.
  static auto& calls = metrics::registry().counter(
      "quaybox_cluster_calls_total",
      "Calls of the master on a slave, by node, method and outcome (ok, error, offline).",
      {"node", "method", "outcome"});
  static auto& seconds = metrics::registry().histogram(
      "quaybox_cluster_call_seconds", "Time of the master's calls on slaves, by method.",
      metrics::shortTimeBuckets(), {"method"});
  // mu_ is free again once this returns, so reports and other calls proceed during the call. The
  // shared pointer keeps the link alive even if setLink replaces it meanwhile.
  auto l = currentLink();
  if (!l) {
    // Counted but not timed, since nothing was sent.
    calls.with({name_, method, "offline"}).inc();
    return fail(l.error());
  }
  const auto start = Clock::now();
  auto r = (*l)->call(ctx.withTimeout(callTimeout), method, std::move(params));
  seconds.with({method}).observe(Clock::now() - start);
  calls.with({name_, method, r ? "ok" : "error"}).inc();
  return r;
}

Status Remote::callParamsOnly(const Context& ctx, const std::string& method, const callParams& p) {
  auto r = callNode(ctx, method, encodeCallParams(p));
  if (!r) return fail(r.error());
  return {};
}

Result<callParams> Remote::callForParams(const Context& ctx, const std::string& method,
                                         const callParams& p) {
  auto r = callNode(ctx, method, encodeCallParams(p));
  if (!r) return fail(r.error());
  // A reply without a result is a success with default parameters, not a decoding error.
  if (r->empty()) return callParams{};
  auto out = decodeCallParams(*r, "r");
  if (!out) return fail(wrap(out.error(), "{} from node {}", method, name_));
  return out;
}

Status Remote::Start(const Context& ctx, const StartSpec& spec) {
  auto r = callNode(ctx, "start", encodeStartSpec(spec));
  if (!r) return fail(r.error());
  std::lock_guard l(mu_);
  // Stamped only after the slave has agreed, so a failed start never shows as running. Erasing the
  // poweroff stamp keeps a machine restarted within 30 seconds from staying hidden.
  starting_[spec.Machine] = now_();
  stopping_.erase(spec.Machine);
  return {};
}

Status Remote::Poweroff(const Context& ctx, const std::string& machine) {
  std::string params = "{\"machine\":";
  appendJSONString(params, machine);
  params += '}';
  auto r = callNode(ctx, "poweroff", std::move(params));
  if (!r) return fail(r.error());
  std::lock_guard l(mu_);
  stopping_[machine] = now_();
  starting_.erase(machine);
  return {};
}

Status Remote::SetLimits(const Context& ctx, const std::string& machine, Size size) {
  callParams p;
  p.Machine = machine;
  p.Size = size;
  return callParamsOnly(ctx, "set_limits", p);
}

Status Remote::SetQuota(const Context& ctx, const std::string& drive, const std::string& machine,
                        int64_t mb) {
  callParams p;
  p.Drive = drive;
  p.Machine = machine;
  p.MB = mb;
  return callParamsOnly(ctx, "set_quota", p);
}

// The wait is itself one call, so callTimeout bounds it: a machine that takes longer than 180
// seconds to stop gives an error.
Status Remote::WaitStopped(const Context& ctx, const std::string& machine) {
  callParams p;
  p.Machine = machine;
  return callParamsOnly(ctx, "wait_stopped", p);
}

Result<std::string> Remote::ExportHome(const Context& ctx, const std::string& drive,
                                       const std::string& machine, const std::string& parent) {
  callParams p;
  p.Drive = drive;
  p.Machine = machine;
  p.Parent = parent;
  auto r = callForParams(ctx, "export_home", p);
  if (!r) return fail(r.error());
  return std::move(r->ID);
}

// mu_ covers just the table; the caller then locks the entry's own mutex. Sharing ownership lets a
// caller go on using an entry that forget has removed.
std::shared_ptr<Remote::ahead> Remote::aheadOf(std::map<std::string, std::shared_ptr<ahead>>& table,
                                               const std::string& id) {
  std::lock_guard l(mu_);
  auto& a = table[id];
  if (!a) a = std::make_shared<ahead>();
  return a;
}

void Remote::forget(std::map<std::string, std::shared_ptr<ahead>>& table, const std::string& id) {
  std::lock_guard l(mu_);
  table.erase(id);
}

namespace {

// The answer to the oldest call under way, within the time limit counted from its sending.
Result<heldText> waitOldest(const Context& ctx,
                            std::deque<std::pair<pendingCall, Clock::time_point>>& calls) {
  // Taken off the queue before waiting, so a call that fails is not waited for again. The limit
  // runs from sending: a call sent at second 10 must be answered by second 190, even if the wait
  // starts at 100.
  auto [call, sent] = std::move(calls.front());
  calls.pop_front();
  return call.waitText(ctx.withDeadline(sent + callTimeout));
}

}  // namespace

// Calls are sent ahead with the same max, so that the slave reads the next chunk from its
// `btrfs send` while this one crosses the link; it serves them in order.
Result<ExportChunk> Remote::ReadExport(const Context& ctx, const std::string& id, int64_t max) {
  return readChunk(ctx, id, max, DataAs::bytes);
}

Result<ExportChunk> Remote::ReadExportBase64(const Context& ctx, const std::string& id,
                                             int64_t max) {
  return readChunk(ctx, id, max, DataAs::base64);
}

Result<ExportChunk> Remote::readChunk(const Context& ctx, const std::string& id, int64_t max,
                                      DataAs as) {
  auto a = aheadOf(reading_, id);
  std::lock_guard l(a->mu);
  // Reads after the end are answered here without a call, until CloseExport forgets the entry.
  if (a->ended) return ExportChunk{"", true};
  auto failed = [&](const Error& e) -> Result<ExportChunk> {
    a->calls.clear();
    forget(reading_, id);
    return fail(e);
  };
  if (auto lk = currentLink(); !lk) {
    // Being offline is fatal only with nothing under way; answers to calls already sent can still
    // be collected.
    if (a->calls.empty()) return failed(lk.error());
  } else {
    callParams p;
    p.ID = id;
    p.Max = max;
    // The first read sends three calls and consumes one answer, leaving two; each later read then
    // tops up with one more.
    while (a->calls.size() < transferAhead) {
      auto c = (*lk)->start(ctx.withTimeout(callTimeout), "read_export", encodeCallParams(p));
      if (!c) {
        // With older calls still under way the failed send is passed over, and the oldest answer
        // is read first.
        if (a->calls.empty()) return failed(c.error());
        break;
      }
      a->calls.emplace_back(std::move(*c), Clock::now());
    }
  }
  auto r = waitOldest(ctx, a->calls);
  if (!r) return failed(r.error());
  callParams got;
  if (!r->empty()) {
    auto decoded = as == DataAs::base64 ? takeCallParamsBase64(std::move(*r), "r")
                                        : decodeCallParams(*r, "r", as);
    if (!decoded) return failed(wrap(decoded.error(), "read_export from node {}", name_));
    got = std::move(*decoded);
  }
  heldText data = as == DataAs::base64 ? std::move(got.DataBase64) : std::move(got.Data);
  // max counts raw bytes, so base64 text is measured by its decoded size: four characters without
  // padding are three bytes.
  size_t bytes = as == DataAs::base64 ? base64DecodedSize(data) : data.size();
  // A negative max is treated as 0. Cast directly, -1 would become the largest size_t and let any
  // amount through.
  if (bytes > static_cast<size_t>(std::max<int64_t>(max, 0))) {
    return failed(errorf("read_export from node {}: more data than asked for", name_));
  }
  if (got.Eof) {
    // What was sent ahead finds the stream drained; its answers are not wanted.
    a->calls.clear();
    a->ended = true;
  }
  return ExportChunk{std::move(data), got.Eof};
}

Status Remote::CloseExport(const Context& ctx, const std::string& id) {
  // Drops the answers to reads sent ahead, which nobody will collect now.
  forget(reading_, id);
  callParams p;
  p.ID = id;
  return callParamsOnly(ctx, "close_export", p);
}

Result<std::string> Remote::ImportHome(const Context& ctx, const std::string& drive,
                                       const std::string& machine) {
  callParams p;
  p.Drive = drive;
  p.Machine = machine;
  auto r = callForParams(ctx, "import_home", p);
  if (!r) return fail(r.error());
  return std::move(r->ID);
}

Status Remote::WriteImport(const Context& ctx, const std::string& id, std::string data) {
  callParams p;
  p.Data = std::move(data);
  return writeChunk(ctx, id, std::move(p));
}

Status Remote::WriteImportBase64(const Context& ctx, const std::string& id, heldText text) {
  callParams p;
  p.DataBase64 = std::move(text);
  return writeChunk(ctx, id, std::move(p));
}

Status Remote::writeChunk(const Context& ctx, const std::string& id, callParams p) {
  auto a = aheadOf(writing_, id);
  std::lock_guard l(a->mu);
  auto failed = [&](const Error& e) -> Status {
    a->calls.clear();
    forget(writing_, id);
    return fail(e);
  };
  // The fourth chunk waits for the answer to the first, so an error returned here belongs to an
  // earlier chunk and this one is not sent.
  if (a->calls.size() >= transferAhead) {
    if (auto r = waitOldest(ctx, a->calls); !r) return failed(r.error());
  }
  auto lk = currentLink();
  if (!lk) return failed(lk.error());
  p.ID = id;
  auto c = (*lk)->start(ctx.withTimeout(callTimeout), "write_import",
                        encodeCallParamsText(std::move(p)));
  if (!c) return failed(c.error());
  // The time limit for the answer counts from here, apart from the one given to start above.
  a->calls.emplace_back(std::move(*c), Clock::now());
  return {};
}

Status Remote::EndReceive(const Context& ctx, const std::string& id) {
  // Fetched before forget, so the unanswered calls outlive their table entry and can be waited for
  // below.
  auto a = aheadOf(writing_, id);
  forget(writing_, id);
  {
    std::lock_guard l(a->mu);
    // "end_receive" goes out only after all chunks have been acknowledged; the first failure drops
    // the remaining answers and is returned instead.
    while (!a->calls.empty()) {
      if (auto r = waitOldest(ctx, a->calls); !r) {
        a->calls.clear();
        return fail(r.error());
      }
    }
  }
  callParams p;
  p.ID = id;
  return callParamsOnly(ctx, "end_receive", p);
}

Status Remote::FinishImport(const Context& ctx, const std::string& id, int64_t quotaMB) {
  // Answers still outstanding are dropped unread, so EndReceive has to come first for a failed
  // chunk to be noticed.
  forget(writing_, id);
  callParams p;
  p.ID = id;
  p.MB = quotaMB;
  return callParamsOnly(ctx, "finish_import", p);
}

Status Remote::AbortImport(const Context& ctx, const std::string& id) {
  forget(writing_, id);
  callParams p;
  p.ID = id;
  return callParamsOnly(ctx, "abort_import", p);
}

Status Remote::DeleteHome(const Context& ctx, const std::string& drive,
                          const std::string& machine) {
  callParams p;
  p.Drive = drive;
  p.Machine = machine;
  return callParamsOnly(ctx, "delete_home", p);
}

Result<std::unique_ptr<msgConn>> Remote::DialAgent(const Context& ctx, const std::string& machine,
                                                   const std::string& secret) {
  auto l = currentLink();
  if (!l) return fail(l.error());
  // The time limit covers opening the stream; later reads and writes go by the contexts passed to
  // them.
  auto s = (*l)->openAgent(ctx.withTimeout(callTimeout), machine, secret);
  if (!s) return fail(s.error());
  // The stream stays registered with its link; the caller's handle closes it.
  struct Handle : msgConn {
    std::shared_ptr<stream> s;
    // Closing again after an explicit Close is harmless, as the stream tells its peer just once.
    ~Handle() override { (void)s->Close(); }
    Status Close() override { return s->Close(); }
    Result<std::string> Read(const Context& c) override { return s->Read(c); }
    Status Write(const Context& c, std::string_view d) override { return s->Write(c, d); }
  };
  auto h = std::make_unique<Handle>();
  h->s = std::move(*s);
  return std::unique_ptr<msgConn>(std::move(h));
}

}  // namespace qb
