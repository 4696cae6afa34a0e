// A bounded pool that runs the calls a link receives off its read loop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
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
  // Tasks posted with the same lane run one at a time, in the order they were posted; other
  // lanes and unlaned tasks go on beside them.
  void post(const std::string& lane, std::function<void()> task);

 private:
  void work();
  void runLane(const std::string& lane);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  // The tasks of each busy lane; the front one is running or about to.
  std::map<std::string, std::deque<std::function<void()>>> lanes_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace qb
