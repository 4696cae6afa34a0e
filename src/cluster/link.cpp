#include "cluster/link.h"

#include <algorithm>
#include <vector>

#include "platform/log.h"

namespace qb {

namespace {

Error streamClosed() {
  return Error("stream closed");
}

// How long Close waits for queued frames to be written.
constexpr auto kCloseWait = std::chrono::seconds(3);
// A frame up to this size, sent while nothing is being written, is written by its sender: an
// agent's message then goes out without waking the writer.
constexpr size_t kWriteHere = 64 * 1024;
// Stream ids closed before they were opened that are remembered.
constexpr size_t kClosedEarly = 256;

}  // namespace

std::shared_ptr<link> link::newLink(std::shared_ptr<msgConn> conn, WorkerPool* calls) {
  return std::shared_ptr<link>(new link(std::move(conn), calls));
}

link::link(std::shared_ptr<msgConn> conn, WorkerPool* calls)
    : conn_(std::move(conn)), calls_(calls), writer_([this] { writeLoop(); }) {}

link::~link() {
  bool writing;
  {
    std::lock_guard l(outMu_);
    writing = writing_;
    stopWriting_ = true;
  }
  outCv_.notify_all();
  // A write still under way ends with the connection.
  if (writing) (void)conn_->Close();
  writer_.join();
}

void link::writeLoop() {
  std::unique_lock l(outMu_);
  for (;;) {
    outCv_.wait(l, [&] { return stopWriting_ || (!outbox_.empty() && !writing_); });
    if (stopWriting_) return;
    wireText text = std::move(outbox_.front());
    outbox_.pop_front();
    if (!writeLocked(l, text)) return;
  }
}

bool link::writeLocked(std::unique_lock<std::mutex>& l, const wireText& text) {
  writing_ = true;
  l.unlock();
  // Bounded, so that a peer that stops reading cannot hold the writer, and with it every reply
  // and close, for ever; the connection ends with a write that runs out of time.
  const Duration bound = writeStall + std::chrono::seconds(text.size() >> 20);
  const auto parts = text.parts();
  Status st = conn_->WriteParts(Context::background().withTimeout(bound), parts);
  l.lock();
  writing_ = false;
  outboxBytes_ -= text.size();
  outCv_.notify_all();
  if (st || stopWriting_) return true;
  // The peer must not see the frames after a lost one; the read loop then ends the link.
  stopWriting_ = true;
  writeErr_ = st.error();
  dropQueued();
  l.unlock();
  logf("cluster: writing to the link failed: {}", st.error());
  (void)conn_->Close();
  l.lock();
  return false;
}

void link::dropQueued() {
  for (const auto& text : outbox_) outboxBytes_ -= text.size();
  outbox_.clear();
}

void link::run() {
  for (;;) {
    auto msg = conn_->Read(Context::background());
    if (!msg) {
      finish(msg.error());
      return;
    }
    auto f = takeFrame(std::move(*msg));
    if (!f) {
      logf("cluster: skipping a message that is not a frame: {}", f.error());
      continue;
    }
    dispatch(std::move(*f));
  }
}

void link::dispatch(frame f) {
  if (f.Type == "call") {
    if (!onCall) return;
    if (calls_ == nullptr) {
      onCall(f);
      return;
    }
    std::string lane = laneOf ? laneOf(f) : std::string();
    auto task = [self = shared_from_this(), f = std::move(f)] { self->onCall(f); };
    if (lane.empty()) {
      calls_->post(std::move(task));
    } else {
      calls_->post(lane, std::move(task));
    }
  } else if (f.Type == "reply") {
    std::shared_ptr<Slot<frame>> slot;
    {
      std::lock_guard l(mu_);
      auto it = pending_.find(f.ID);
      if (it == pending_.end()) return;
      slot = it->second;
    }
    slot->put(std::move(f));
  } else if (f.Type == "report") {
    if (!onReport) return;
    auto info = decodeNodeInfo(f.Params);
    if (!info) {
      logf("cluster: skipping a report: {}", info.error());
      return;
    }
    onReport(*info);
  } else if (f.Type == "data") {
    auto s = findStream(f.ID);
    if (s && !s->push(std::move(f.Data))) (void)s->Close();
  } else if (f.Type == "close") {
    if (auto s = findStream(f.ID)) {
      s->closeLocal(f.Error.empty() ? std::nullopt : std::optional<Error>(Error(f.Error)));
    } else {
      // The peer gave up on an "open_agent" that is still being served here: its stream is born
      // closed, so that its bridge ends at once.
      std::lock_guard l(mu_);
      closedEarly_.push_back(f.ID);
      if (closedEarly_.size() > kClosedEarly) closedEarly_.pop_front();
    }
  }
}

void link::finish(Error readErr) {
  {
    std::lock_guard l(outMu_);
    stopWriting_ = true;
    dropQueued();
  }
  outCv_.notify_all();
  std::map<int64_t, std::shared_ptr<stream>> streams;
  std::vector<std::shared_ptr<Slot<frame>>> waiting;
  {
    std::lock_guard l(mu_);
    err_ = std::move(readErr);
    streams.swap(streams_);
    for (auto& [id, slot] : pending_) waiting.push_back(slot);
    // Under the same lock as the snapshot, so that no call registers unseen in between.
    done_ = true;
  }
  for (auto& [id, s] : streams) s->closeLocal();
  doneCv_.notify_all();
  // A frame without a type wakes each waiting call to find the link dead.
  for (auto& slot : waiting) slot->put(frame{});
}

Status link::send(const Context& ctx, frame f) {
  return sendText(ctx, encodeFrame(std::move(f)));
}

Status link::sendText(const Context& ctx, wireText text) {
  // The peer's read of it would fail and end the whole link.
  if (text.size() > linkReadLimit) {
    return fail(
        errorf("a frame of {} bytes is over the link's limit of {}", text.size(), linkReadLimit));
  }
  std::unique_lock l(outMu_);
  auto room = ctx.wait(l, outCv_, [&] {
    return stopWriting_ || outboxBytes_ == 0 || outboxBytes_ + text.size() <= linkOutbox;
  });
  if (!room) return fail(room.error());
  if (stopWriting_) {
    std::optional<Error> writeErr = writeErr_;
    l.unlock();
    return fail(wrap(writeErr ? *writeErr : err(), "link closed"));
  }
  outboxBytes_ += text.size();
  if (!writing_ && outbox_.empty() && text.size() <= kWriteHere) {
    if (writeLocked(l, text)) return {};
    return fail(*writeErr_);
  }
  outbox_.push_back(std::move(text));
  l.unlock();
  outCv_.notify_all();
  return {};
}

Result<std::string> link::call(const Context& ctx, const std::string& method, wireText params) {
  return callWithID(ctx, ++nextID_, method, std::move(params));
}

Result<std::string> link::callWithID(const Context& ctx, int64_t id, const std::string& method,
                                     wireText params) {
  auto pending = startWithID(ctx, id, method, std::move(params));
  if (!pending) return fail(pending.error());
  return pending->wait(ctx);
}

Result<pendingCall> link::start(const Context& ctx, const std::string& method, wireText params) {
  return startWithID(ctx, ++nextID_, method, std::move(params));
}

Result<pendingCall> link::startWithID(const Context& ctx, int64_t id, const std::string& method,
                                      wireText params) {
  auto slot = std::make_shared<Slot<frame>>();
  {
    std::lock_guard l(mu_);
    if (done_) return fail(wrap(*err_, "link closed"));
    pending_[id] = slot;
  }
  // Registered before sending, so that no reply can come unseen; forgotten again on every way
  // out that does not hand it on.
  pendingCall pending(shared_from_this(), id, std::move(slot));
  frame f;
  f.Type = "call";
  f.ID = id;
  f.Method = method;
  auto st = params.size() == 0 ? send(ctx, std::move(f))
                               : sendText(ctx, encodeFrameAround(f, 'p', std::move(params)));
  if (!st) return fail(st.error());
  return pending;
}

pendingCall::~pendingCall() {
  if (!l_) return;
  std::lock_guard l(l_->mu_);
  l_->pending_.erase(id_);
}

Result<std::string> pendingCall::wait(const Context& ctx) {
  auto r = waitText(ctx);
  if (!r) return fail(r.error());
  return std::move(*r).str();
}

Result<heldText> pendingCall::waitText(const Context& ctx) {
  auto r = slot_->take(ctx);
  if (!r) return fail(r.error());
  if (r->Type.empty()) return fail(wrap(l_->err(), "link closed"));
  if (!r->Error.empty()) return fail(Error(r->Error));
  return std::move(r->Result);
}

void link::reply(int64_t id, std::optional<std::string> result, const Status& err) {
  frame f;
  f.Type = "reply";
  f.ID = id;
  if (!err) {
    f.Error = err.error().message();
  } else if (result) {
    f.Result = std::move(*result);
  }
  (void)send(Context::background(), std::move(f));
}

Status link::report(const Context& ctx, const NodeInfo& info) {
  frame f;
  f.Type = "report";
  f.Params = encodeNodeInfo(info);
  return send(ctx, std::move(f));
}

std::shared_ptr<stream> link::findStream(int64_t id) {
  std::lock_guard l(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

std::shared_ptr<stream> link::addStream(int64_t id) {
  auto s = std::make_shared<stream>(shared_from_this(), id);
  std::lock_guard l(mu_);
  auto early = std::find(closedEarly_.begin(), closedEarly_.end(), id);
  // A stream added to a dead link is closed at once, as the link's other streams were.
  if (done_ || early != closedEarly_.end()) {
    if (early != closedEarly_.end()) closedEarly_.erase(early);
    s->closed_ = true;
  } else {
    streams_[id] = s;
  }
  return s;
}

void link::dropStream(int64_t id) {
  std::lock_guard l(mu_);
  streams_.erase(id);
}

Result<std::shared_ptr<stream>> link::openAgent(const Context& ctx, const std::string& machine,
                                                const std::string& secret) {
  int64_t id = ++nextID_;
  auto s = addStream(id);
  std::string params = "{\"machine\":";
  appendJSONString(params, machine);
  params += ",\"secret\":";
  appendJSONString(params, secret);
  params += '}';
  auto r = callWithID(ctx, id, "open_agent", std::move(params));
  if (!r) {
    // Given up before the answer: the peer may still open the bridge, and must close it again.
    if (ctx.done()) {
      (void)s->Close();
    } else {
      dropStream(id);
    }
    return fail(r.error());
  }
  return s;
}

Status link::Close() {
  {
    std::unique_lock l(outMu_);
    (void)Context::background().withTimeout(kCloseWait).wait(l, outCv_, [&] {
      return stopWriting_ || outboxBytes_ == 0;
    });
  }
  return conn_->Close();
}

bool link::done() const {
  std::lock_guard l(mu_);
  return done_;
}

bool link::waitDone(const Context& ctx) {
  std::unique_lock l(mu_);
  return ctx.wait(l, doneCv_, [&] { return done_; }).has_value();
}

Error link::err() const {
  std::lock_guard l(mu_);
  return err_.value_or(Error("link is open"));
}

Result<std::string> stream::Read(const Context& ctx) {
  std::unique_lock l(mu_);
  auto st = ctx.wait(l, cv_, [&] { return !in_.empty() || closed_; });
  if (!in_.empty()) {
    std::string m = std::move(in_.front());
    in_.pop_front();
    return m;
  }
  if (!st) return fail(st.error());
  return fail(closedWhy_.value_or(streamClosed()));
}

Status stream::Write(const Context& ctx, std::string_view data) {
  {
    std::lock_guard l(mu_);
    if (closed_) return fail(streamClosed());
  }
  frame f;
  f.Type = "data";
  f.ID = id_;
  f.Data = std::string(data);
  // Escaping can make a frame up to six times its message (a control byte or a byte that is not
  // UTF-8 each become six): one that does not fit ends this stream only, not the link.
  wireText text = encodeFrame(std::move(f));
  if (text.size() > linkReadLimit) {
    Error err =
        errorf("an agent message of {} bytes is too large for the cluster link", data.size());
    CloseWith(err);
    return fail(std::move(err));
  }
  return l_->sendText(ctx, std::move(text));
}

Status stream::Close() {
  if (!markClosed()) return {};
  frame f;
  f.Type = "close";
  f.ID = id_;
  (void)l_->send(Context::background(), f);
  l_->dropStream(id_);
  return {};
}

void stream::CloseWith(const Error& why) {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    closedWhy_ = why;
    cv_.notify_all();
  }
  logf("cluster: stream {} closed: {}", id_, why);
  frame f;
  f.Type = "close";
  f.ID = id_;
  f.Error = why.message();
  (void)l_->send(Context::background(), f);
  l_->dropStream(id_);
}

void stream::closeLocal(std::optional<Error> why) {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    closedWhy_ = std::move(why);
    cv_.notify_all();
  }
  l_->dropStream(id_);
}

bool stream::push(std::string data) {
  std::lock_guard l(mu_);
  if (closed_) return true;
  if (in_.size() >= streamBuffer) return false;
  in_.push_back(std::move(data));
  cv_.notify_all();
  return true;
}

bool stream::markClosed() {
  std::lock_guard l(mu_);
  if (closed_) return false;
  closed_ = true;
  cv_.notify_all();
  return true;
}

}  // namespace qb
