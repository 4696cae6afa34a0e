/*
 * Runs posted tasks on a fixed set of threads that share one queue under one mutex. An unlaned
 * task is queued directly; a lane queues a single runLane entry when it turns busy, and that entry
 * works through the lane's own list, occupying one thread until the list is empty.
 */
#include "cluster/pool.h"

namespace qb {

WorkerPool::WorkerPool(size_t threads) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::post(std::function<void()> task) {
  {
    std::lock_guard l(mu_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void WorkerPool::post(const std::string& lane, std::function<void()> task) {
  {
    std::lock_guard l(mu_);
    auto& tasks = lanes_[lane];
    tasks.push_back(std::move(task));
    // A lane that was idle gets one worker, which then runs it until it is empty.
    if (tasks.size() > 1) return;
    queue_.push_back([this, lane] { runLane(lane); });
  }
  cv_.notify_one();
}

void WorkerPool::runLane(const std::string& lane) {
  std::unique_lock l(mu_);
  for (;;) {
    auto& tasks = lanes_[lane];
    // The emptied entry stays at the front while its task runs, so post sees a busy lane and
    // queues no second runner.
    auto task = std::move(tasks.front());
    l.unlock();
    task();
    l.lock();
    auto& after = lanes_[lane];
    after.pop_front();
    if (after.empty()) {
      lanes_.erase(lane);
      return;
    }
  }
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return stopping_ || !queue_.empty(); });
      // Stopping alone does not end a thread: it leaves once the queue is empty too.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace qb
