/*
 * Hands out one mutex per key and erases it with its last user.
 */
#include "chat/locks.h"

namespace qb {

ThreadLocks::Held ThreadLocks::Lock(const std::string& key) {
  Entry* e;
  {
    std::lock_guard l(mu_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_unique<Entry>();
    // Counted before waiting, so the entry outlives its waiters.
    ++slot->users;
    e = slot.get();
  }
  e->mu.lock();
  return Held(*this, key, e);
}

ThreadLocks::Held::~Held() {
  if (table_ == nullptr) return;
  // Unlocked first, because the erase may destroy this mutex.
  entry_->mu.unlock();
  std::lock_guard l(table_->mu_);
  if (--entry_->users == 0) table_->entries_.erase(key_);
}

size_t ThreadLocks::size() {
  std::lock_guard l(mu_);
  return entries_.size();
}

}  // namespace qb
