// One exclusive lock per chat thread, kept only while someone holds or waits for it: the bot
// answers in ever more threads, and a table that only grew would grow without end.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace qb {

class ThreadLocks {
  struct Entry {
    std::mutex mu;
    int users = 0;  // holders and waiters; guarded by the table's lock
  };

 public:
  // Holds the key's lock for its life.
  class Held {
   public:
    Held(ThreadLocks& table, std::string key, Entry* entry)
        : table_(&table), key_(std::move(key)), entry_(entry) {}
    ~Held();
    Held(Held&& o) noexcept
        : table_(std::exchange(o.table_, nullptr)), key_(std::move(o.key_)), entry_(o.entry_) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;

   private:
    ThreadLocks* table_;
    std::string key_;
    Entry* entry_;
  };

  [[nodiscard]] Held Lock(const std::string& key);
  // Keys held or waited for now.
  size_t size();

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Entry>> entries_;
};

}  // namespace qb
