// Background tasks on threads of their own, owned by one object.
#pragma once

#include <functional>
#include <memory>

#include "platform/error.h"

namespace qb {

// Runs each task on a thread of its own. Finished threads are joined when the next task starts,
// so a long-lived group holds only the threads still running. The destructor waits for every
// task; when it runs on one of the group's own threads (the task dropped the group's owner),
// that thread is left to end by itself instead, so a task must not touch its owner after the
// point where it may have dropped it. Safe to use from many threads.
class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // An error only when no thread could be started; the task then never runs.
  Status spawn(std::function<void()> task);
  // Waits for every task started so far (not from one of the group's own tasks).
  void wait();
  // Threads not yet joined: the running ones and those that ended since the last spawn.
  size_t threads() const;
  // Tasks started and not yet ended.
  size_t running() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace qb
