/*
 * Runs each task on a thread of its own and keeps the thread handles in one state guarded by a
 * mutex. A handle sits in running until its task ends; the thread then moves it to finished, where
 * the next spawn or wait picks it up to join. Threads hold a reference to that state too, so it
 * outlives a group destroyed by one of its own tasks.
 */
#include "platform/tasks.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace qb {

struct TaskGroup::Shared {
  std::mutex mu;
  uint64_t nextId = 0;
  std::map<uint64_t, std::thread> running;
  // Ended tasks whose threads are not joined yet.
  std::vector<std::thread> finished;
};

namespace {

void joinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    // Joining oneself would throw, so a thread that finds its own handle here detaches it.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  threads.clear();
}

}  // namespace

TaskGroup::TaskGroup() : shared_(std::make_shared<Shared>()) {}

TaskGroup::~TaskGroup() {
  wait();
}

Status TaskGroup::spawn(std::function<void()> task) {
  std::vector<std::thread> reap;
  Status result;
  {
    std::lock_guard l(shared_->mu);
    reap.swap(shared_->finished);
    uint64_t id = ++shared_->nextId;
    try {
      // The thread's last step takes the lock, so it finds its entry in running.
      shared_->running.emplace(
          id, std::thread([shared = shared_, id, task = std::move(task)]() mutable {
            task();
            // Destroys the captures before taking the lock: they may own the group, whose
            // destructor locks mu itself.
            task = nullptr;
            std::lock_guard done(shared->mu);
            // Absent when wait() has taken it to join it.
            if (auto it = shared->running.find(id); it != shared->running.end()) {
              shared->finished.push_back(std::move(it->second));
              shared->running.erase(it);
            }
          }));
    } catch (const std::system_error& e) {
      result = fail(errorf("starting a task: {}", e.what()));
    }
  }
  joinAll(reap);
  return result;
}

void TaskGroup::wait() {
  // Repeats until a pass finds nothing, since a task being joined may have spawned another.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard l(shared_->mu);
      threads.swap(shared_->finished);
      for (auto& [id, t] : shared_->running) threads.push_back(std::move(t));
      shared_->running.clear();
    }
    if (threads.empty()) return;
    joinAll(threads);
  }
}

size_t TaskGroup::threads() const {
  std::lock_guard l(shared_->mu);
  return shared_->running.size() + shared_->finished.size();
}

size_t TaskGroup::running() const {
  std::lock_guard l(shared_->mu);
  return shared_->running.size();
}

}  // namespace qb
