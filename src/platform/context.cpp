#include "platform/context.h"

#include <map>
#include <set>
#include <thread>
#include <vector>

namespace qb {

const Error ErrCanceled = Error::sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::sentinel("context deadline exceeded");

struct Context::State : std::enable_shared_from_this<State> {
  std::mutex mu;
  bool done = false;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  uint64_t nextId = 1;
  // Callbacks not yet started; finish() takes them out one at a time.
  std::map<uint64_t, std::function<void()>> callbacks;
  std::vector<std::weak_ptr<State>> children;
  // The callback finish() runs now (0: none) and the thread running it, so that dropping a
  // registration can wait for its callback unless it is dropped from inside that callback.
  uint64_t running = 0;
  std::thread::id runner;
  std::condition_variable ranOne;

  void finish(const Error& e);
};

namespace {

// One thread ends contexts whose deadline has passed.
class DeadlineService {
 public:
  static DeadlineService& get() {
    static auto* s = new DeadlineService();  // never destroyed: contexts may outlive statics
    return *s;
  }

  void add(Clock::time_point at, std::weak_ptr<Context::State> st) {
    std::lock_guard l(mu_);
    queue_.emplace(at, std::move(st));
    cv_.notify_one();
  }

 private:
  DeadlineService() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    std::unique_lock l(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto first = queue_.begin();
      if (first->first > Clock::now()) {
        cv_.wait_until(l, first->first);
        continue;
      }
      auto st = first->second.lock();
      queue_.erase(first);
      if (!st) continue;
      l.unlock();
      st->finish(ErrDeadlineExceeded);
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> queue_;
};

}  // namespace

void Context::State::finish(const Error& e) {
  std::vector<std::weak_ptr<State>> kids;
  std::unique_lock l(mu);
  if (done) return;
  done = true;
  err = e;
  kids.swap(children);
  runner = std::this_thread::get_id();
  // One at a time, so that a registration dropped meanwhile (by an earlier callback or another
  // thread) takes its callback out before it starts.
  while (!callbacks.empty()) {
    auto first = callbacks.begin();
    running = first->first;
    auto fn = std::move(first->second);
    callbacks.erase(first);
    l.unlock();
    fn();
    fn = nullptr;  // what it holds is released before its registration may return
    l.lock();
    running = 0;
    ranOne.notify_all();
  }
  l.unlock();
  for (auto& k : kids) {
    if (auto c = k.lock()) c->finish(e);
  }
}

Context Context::background() {
  return Context(std::make_shared<State>());
}

Context Context::withCancel() const {
  auto child = std::make_shared<State>();
  std::unique_lock l(state_->mu);
  child->deadline = state_->deadline;
  if (state_->done) {
    child->done = true;
    child->err = state_->err;
    return Context(child);
  }
  state_->children.push_back(child);
  // Drop children that are gone, so a long-lived parent does not grow without bound.
  if (state_->children.size() > 64 && state_->children.size() % 64 == 0) {
    std::erase_if(state_->children, [](auto& w) { return w.expired(); });
  }
  return Context(child);
}

Context Context::withDeadline(Clock::time_point at) const {
  Context c = withCancel();
  std::unique_lock l(c.state_->mu);
  if (c.state_->done) return c;
  if (c.state_->deadline && *c.state_->deadline <= at) return c;
  c.state_->deadline = at;
  l.unlock();
  DeadlineService::get().add(at, c.state_);
  return c;
}

void Context::cancel() const {
  state_->finish(ErrCanceled);
}

bool Context::done() const {
  std::lock_guard l(state_->mu);
  return state_->done;
}

Error Context::err() const {
  std::lock_guard l(state_->mu);
  return state_->err.value_or(ErrCanceled);
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard l(state_->mu);
  return state_->deadline;
}

Context::Registration Context::onDone(std::function<void()> fn) const {
  Registration r;
  {
    std::lock_guard l(state_->mu);
    if (!state_->done) {
      r.state_ = state_;
      r.id_ = state_->nextId++;
      state_->callbacks.emplace(r.id_, std::move(fn));
      return r;
    }
  }
  fn();
  return r;
}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Registration old(std::move(*this));
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!state_) return;
  std::unique_lock l(state_->mu);
  if (state_->callbacks.erase(id_) > 0) return;
  // Dropped from inside its own callback: waiting would never end.
  if (state_->runner == std::this_thread::get_id()) return;
  state_->ranOne.wait(l, [&] { return state_->running != id_; });
}

Status Context::sleep(Duration d) const {
  Context timer = withTimeout(d);
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock l(mu);
  (void)timer.wait(l, cv, [] { return false; });
  if (done()) return fail(err());
  return {};
}

Status Context::wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                     const std::function<bool()>& pred) const {
  if (pred()) return {};
  auto* mu = lock.mutex();
  // The callback takes the caller's mutex so that its notify cannot slip in between a check
  // and the wait; so the registration is made and dropped with that mutex released.
  lock.unlock();
  auto reg = onDone([mu, &cv] {
    std::lock_guard l(*mu);
    cv.notify_all();
  });
  lock.lock();
  Status result;
  for (;;) {
    if (pred()) break;
    if (done()) {
      result = fail(err());
      break;
    }
    cv.wait(lock);
  }
  lock.unlock();
  reg = Registration();
  lock.lock();
  return result;
}

}  // namespace qb
