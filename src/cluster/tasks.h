// Where the cluster runs work off the link's read loop: a bounded pool for calls, and threads
// of their own for the long-lived bridges.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace qb {

// A fixed number of threads taking work in arrival order; the destructor finishes the queued
// work and joins them.
class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> task);

 private:
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Threads started on demand; finished ones are joined on the next start, the rest by the
// destructor.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void go(std::function<void()> task);

 private:
  struct Task {
    std::thread thread;
    bool finished = false;
  };
  void reapLocked(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace qb
