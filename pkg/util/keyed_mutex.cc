/*
 * Keeps the set of held names behind one mutex and one condition variable. LockUntil waits until
 * none of its names is in the set, adds them and passes them to a Guard; the Guard returns them
 * through unlock, which wakes the waiters to look again.
 */
#include "pkg/util/keyed_mutex.h"

#include <algorithm>

namespace util {

KeyedMutex::Guard& KeyedMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // Names this guard already holds go back first; overwriting keys_ would leave them held for
    // good.
    Release();
    owner_ = other.owner_;
    keys_ = std::move(other.keys_);
    other.owner_ = nullptr;
    other.keys_.clear();
  }
  return *this;
}

void KeyedMutex::Guard::Release() {
  if (owner_ != nullptr) owner_->unlock(keys_);
  owner_ = nullptr;
  keys_.clear();
}

bool KeyedMutex::anyHeld(const std::vector<std::string>& keys) const {
  return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return held_.count(k) > 0; });
}

bool KeyedMutex::LockUntil(const std::vector<std::string>& keys, Deadline deadline, Guard* guard) {
  std::unique_lock<std::mutex> lock(mu_);
  while (anyHeld(keys)) {
    if (deadline.never()) {
      released_.wait(lock);
    } else if (released_.wait_until(lock, deadline.when()) == std::cv_status::timeout &&
               anyHeld(keys)) {
      return false;
    }
  }
  held_.insert(keys.begin(), keys.end());
  // mu_ must be free before *guard is assigned: the assignment releases what the guard held
  // before, and that locks mu_ again in unlock.
  lock.unlock();
  Guard taken;
  taken.owner_ = this;
  taken.keys_ = keys;
  *guard = std::move(taken);
  return true;
}

void KeyedMutex::unlock(const std::vector<std::string>& keys) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::string& key : keys) held_.erase(key);
  }
  // Waiters want different names, so waking just one could pick a call that is still blocked while
  // another could go on.
  released_.notify_all();
}

}  // namespace util
