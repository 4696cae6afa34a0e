// Cancellation and deadlines, passed to every blocking wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/error.h"

namespace qb {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// The errors a context ends with.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  struct State;

  // A context that never ends.
  static Context background();

  // A child that ends when this one does, or when cancel() is called on it.
  Context withCancel() const;
  // A child that also ends at the deadline (or this context's, if earlier).
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Duration d) const { return withDeadline(Clock::now() + d); }

  // Ends this context and its children with ErrCanceled. Idempotent.
  void cancel() const;

  bool done() const;
  // The error it ended with; only meaningful once done().
  Error err() const;
  std::optional<Clock::time_point> deadline() const;

  // Runs fn once when the context ends (at once if it already has), on the cancelling thread.
  // Destroying the handle drops the registration: a fn that has not started never runs, and one
  // running on another thread is waited for, so fn may use what the caller's frame owns. Dropped
  // inside its own fn, it returns at once. Never drop it while holding a lock that fn takes.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

  // Sleeps for d; an error if the context ends first.
  Status sleep(Duration d) const;
  // Blocks until pred() holds (checked under lock, re-checked on notify of cv) or the context
  // ends; the caller's cv must be notified under the same mutex whenever pred may change.
  Status wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
              const std::function<bool()>& pred) const;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// A one-slot queue: one put, one take. Taking waits for the value or the context's end.
template <class T>
class Slot {
 public:
  // False if the slot was already filled.
  bool put(T value) {
    std::lock_guard l(mu_);
    if (value_) return false;
    value_.emplace(std::move(value));
    cv_.notify_all();
    return true;
  }

  Result<T> take(const Context& ctx) {
    std::unique_lock l(mu_);
    auto st = ctx.wait(l, cv_, [&] { return value_.has_value(); });
    if (!st) return fail(st.error());
    T v = std::move(*value_);
    value_.reset();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

}  // namespace qb
