/*
 * Joins two ends through one shared state with a queue for each direction. Write appends to the
 * other end's queue, Read takes from the front of its own, and Close marks the state closed for
 * both. An end that is destroyed without Close leaves the other one waiting.
 */
#include "support/msg_pipe.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace qb::test {

namespace {

struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> toA, toB;
  bool closed = false;
};

class End : public msgConn {
 public:
  End(std::shared_ptr<Shared> s, bool isA) : s_(std::move(s)), isA_(isA) {}

  Status Close() override {
    std::lock_guard l(s_->mu);
    s_->closed = true;
    // Both ends wait on the same condition variable, so all waiters must wake.
    s_->cv.notify_all();
    return {};
  }

  Result<std::string> Read(const Context& ctx) override {
    std::unique_lock l(s_->mu);
    auto& in = isA_ ? s_->toA : s_->toB;
    auto st = ctx.wait(l, s_->cv, [&] { return !in.empty() || s_->closed; });
    if (!st) return fail(st.error());
    // The queue is checked before closed matters: after two writes and a Close, two reads succeed
    // and the third fails.
    if (in.empty()) return fail(Error("pipe closed"));
    std::string m = std::move(in.front());
    in.pop_front();
    return m;
  }

  Status Write(const Context& ctx, std::string_view data) override {
    std::lock_guard l(s_->mu);
    if (ctx.done()) return fail(ctx.err());
    if (s_->closed) return fail(Error("pipe closed"));
    (isA_ ? s_->toB : s_->toA).emplace_back(data);
    s_->cv.notify_all();
    return {};
  }

 private:
  std::shared_ptr<Shared> s_;
  bool isA_;
};

}  // namespace

std::pair<std::shared_ptr<msgConn>, std::shared_ptr<msgConn>> msgPipe() {
  auto s = std::make_shared<Shared>();
  return {std::make_shared<End>(s, true), std::make_shared<End>(s, false)};
}

}  // namespace qb::test
