// One connection between the master and a slave: calls and their replies, reports, and
// message streams multiplexed by id, all as frames on one msgConn.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "cluster/pool.h"
#include "cluster/wire.h"
#include "host/node.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/msgconn.h"

namespace qb {

// Messages a stream buffers at its receiver before it is closed for falling behind.
inline constexpr size_t streamBuffer = 4096;
// The most bytes one message on the link may have; both ends set it on their WebSocket.
inline constexpr size_t linkReadLimit = 64 * 1024 * 1024;
// The bytes of frames that may wait for the link's writer; a larger frame waits for an empty
// queue.
inline constexpr size_t linkOutbox = 16 * 1024 * 1024;

class link;

// One multiplexed message stream; its id is that of the "open_agent" call that opened it.
class stream : public msgConn {
 public:
  stream(std::shared_ptr<qb::link> l, int64_t id) : l_(std::move(l)), id_(id) {}

  // Queued messages first, then "stream closed" once closed.
  Result<std::string> Read(const Context& ctx) override;
  // "stream closed" without sending once closed.
  Status Write(const Context& ctx, std::string_view data) override;
  // Sends "close" to the peer unless either side closed first; always succeeds.
  Status Close() override;
  // Close with a reason the peer's reads then return instead of "stream closed".
  void CloseWith(const Error& why);

  int64_t id() const { return id_; }

 private:
  friend class link;
  // Closes without telling the peer; later reads fail with why, when given.
  void closeLocal(std::optional<Error> why = std::nullopt);
  // False when the queue is full.
  bool push(std::string data);
  // True for the caller that closes it first.
  bool markClosed();

  std::shared_ptr<qb::link> l_;
  const int64_t id_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> in_;
  bool closed_ = false;
  std::optional<Error> closedWhy_;
};

// A call that was sent and is not yet answered. Dropping it forgets the answer.
class pendingCall {
 public:
  pendingCall(std::shared_ptr<qb::link> l, int64_t id, std::shared_ptr<Slot<frame>> slot)
      : l_(std::move(l)), id_(id), slot_(std::move(slot)) {}
  pendingCall(pendingCall&&) noexcept = default;
  pendingCall& operator=(pendingCall&&) = delete;
  ~pendingCall();

  // The reply's raw "r" ("" when it has none), its error, or the link's end.
  Result<std::string> wait(const Context& ctx);
  // wait, with the "r" left where it is in the reply's message.
  Result<heldText> waitText(const Context& ctx);

 private:
  std::shared_ptr<qb::link> l_;
  int64_t id_ = 0;
  std::shared_ptr<Slot<frame>> slot_;
};

class link : public std::enable_shared_from_this<link> {
 public:
  ~link();
  link(const link&) = delete;
  link& operator=(const link&) = delete;

  // calls runs the onCall hook for each incoming call; it must outlive the link's read loop.
  static std::shared_ptr<link> newLink(std::shared_ptr<msgConn> conn, WorkerPool* calls = nullptr);

  // How long one frame's write may take, beyond a second per MiB, before a peer that stopped
  // reading counts as gone and the link ends; set before run().
  Duration writeStall = std::chrono::seconds(30);

  // Set before run().
  std::function<void(const frame&)> onCall;
  std::function<void(const NodeInfo&)> onReport;
  // Calls given the same non-empty lane run one after another in their order of arrival; the
  // others run in any order. Only with a pool.
  std::function<std::string(const frame&)> laneOf;

  // The read loop; returns when reading fails, after closing every stream.
  void run();

  // Queues the frame for the writer; waits (within ctx) while the queue is full. A frame that
  // cannot be written ends the link; one above linkReadLimit, which the peer could not read, is
  // refused without sending.
  Status send(const Context& ctx, frame f);
  // send of a frame already encoded.
  Status sendText(const Context& ctx, wireText text);
  // params is raw JSON; the result is the reply's raw "r" ("" when it has none).
  Result<std::string> call(const Context& ctx, const std::string& method, wireText params);
  Result<std::string> callWithID(const Context& ctx, int64_t id, const std::string& method,
                                 wireText params);
  // Sends a call and returns without waiting for its reply, so that several can be under way.
  Result<pendingCall> start(const Context& ctx, const std::string& method, wireText params);
  void reply(int64_t id, std::optional<std::string> result, const Status& err);
  Status report(const Context& ctx, const NodeInfo& info);

  std::shared_ptr<stream> findStream(int64_t id);
  std::shared_ptr<stream> addStream(int64_t id);
  void dropStream(int64_t id);
  // Opens an agent connection on the peer, bridged to the returned stream.
  Result<std::shared_ptr<stream>> openAgent(const Context& ctx, const std::string& machine,
                                            const std::string& secret);

  // Closes the connection (status 1000 on a WebSocket) once the queued frames are written, or
  // after a few seconds without them.
  Status Close();
  bool done() const;
  // Waits for the end of the read loop or of ctx; true if the loop ended.
  bool waitDone(const Context& ctx);
  // The read error that ended the link; only meaningful once done().
  Error err() const;

 private:
  friend class pendingCall;
  link(std::shared_ptr<msgConn> conn, WorkerPool* calls);
  Result<pendingCall> startWithID(const Context& ctx, int64_t id, const std::string& method,
                                  wireText params);
  void dispatch(frame f);
  // Ends the link with the read error; every waiting call and stream learns of it.
  void finish(Error readErr);
  // Writes the queued frames in order, so that a sender need not wait for the socket (a
  // transfer encodes its next chunk while the last one is written).
  void writeLoop();
  // Writes text, with outMu_ held by l before and after. False when the write failed: nothing is
  // written from then on, and the connection is closed.
  bool writeLocked(std::unique_lock<std::mutex>& l, const wireText& text);
  // Forgets the frames not yet taken for writing.
  void dropQueued();

  std::shared_ptr<msgConn> conn_;
  WorkerPool* calls_;
  std::mutex outMu_;
  std::condition_variable outCv_;
  std::deque<wireText> outbox_;
  // Queued and being written.
  size_t outboxBytes_ = 0;
  // A frame is being written, by the writer or by its sender.
  bool writing_ = false;
  // The link ended, or a write failed: nothing more is written.
  bool stopWriting_ = false;
  std::optional<Error> writeErr_;
  std::atomic<int64_t> nextID_{0};
  mutable std::mutex mu_;
  std::condition_variable doneCv_;
  std::map<int64_t, std::shared_ptr<Slot<frame>>> pending_;
  std::map<int64_t, std::shared_ptr<stream>> streams_;
  // The latest ids the peer closed before they were opened here, newest last.
  std::deque<int64_t> closedEarly_;
  bool done_ = false;
  std::optional<Error> err_;
  // Last: started once everything it uses is there.
  std::thread writer_;
};

}  // namespace qb
