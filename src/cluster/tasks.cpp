/*
 * Runs work off the caller's thread in two ways, each guarding its list with its own mutex. The
 * pool's threads take queued tasks in order and, once told to stop, leave only when the queue is
 * empty. The group gives each task its own thread and joins it later.
 */
#include "cluster/tasks.h"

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

void WorkerPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return stopping_ || !queue_.empty(); });
      // Tests the queue, not stopping_, so work queued before the stop still runs.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

TaskGroup::~TaskGroup() {
  // A task may start another while the first ones are joined.
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard l(mu_);
      if (tasks_.empty()) return;
      all.swap(tasks_);
    }
    for (auto& t : all) t.thread.join();
  }
}

void TaskGroup::go(std::function<void()> task) {
  std::unique_lock l(mu_);
  reapLocked(l);
  auto& t = tasks_.emplace_back();
  auto it = std::prev(tasks_.end());
  // go still holds mu_, so finished can't be set before t.thread is assigned; the iterator stays
  // valid through the destructor's swap.
  t.thread = std::thread([this, it, task = std::move(task)] {
    task();
    std::lock_guard l(mu_);
    it->finished = true;
  });
}

void TaskGroup::reapLocked(std::unique_lock<std::mutex>&) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace qb
