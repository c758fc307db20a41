// KeyedMutex serialises work on named things (a staging path, a volume id)
// without a lock per name kept forever: a name is held while some call
// holds it and forgotten when the last holder lets go.
//
//   util::KeyedMutex locks;
//   util::KeyedMutex::Guard guard;
//   if (!locks.LockUntil({"volume:" + id, "path:" + path}, deadline, &guard)) ...
//
// The names of one LockUntil are taken together, all or none, so two calls
// that name the same things in another order cannot deadlock. Thread-safe.
#ifndef UTIL_KEYED_MUTEX_H_
#define UTIL_KEYED_MUTEX_H_

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pkg/util/deadline.h"

namespace util {

class KeyedMutex {
 public:
  // Holds names until it is destroyed or reassigned.
  class Guard {
   public:
    Guard() = default;
    ~Guard() { Release(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard(Guard&& other) noexcept { *this = std::move(other); }
    Guard& operator=(Guard&& other) noexcept;

   private:
    friend class KeyedMutex;
    void Release();
    KeyedMutex* owner_ = nullptr;
    std::vector<std::string> keys_;
  };

  // Waits until no other guard holds any of `keys`, then takes them all
  // into *guard. Answers false, holding nothing, when `deadline` passes
  // first.
  bool LockUntil(const std::vector<std::string>& keys, Deadline deadline, Guard* guard);

 private:
  bool anyHeld(const std::vector<std::string>& keys) const;
  void unlock(const std::vector<std::string>& keys);

  std::mutex mu_;
  std::condition_variable released_;
  std::set<std::string> held_;
};

}  // namespace util

#endif  // UTIL_KEYED_MUTEX_H_
