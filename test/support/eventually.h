// Waiting in tests for something another process does after answering
// (systemd carries out jobs after the call that queued them; a FUSE mount
// goes away after its daemon stops).
#ifndef TEST_SUPPORT_EVENTUALLY_H_
#define TEST_SUPPORT_EVENTUALLY_H_

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Polls `done` every 20 ms until it answers true or `patience` has passed;
// answers its last answer.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds patience = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace testsupport

#endif  // TEST_SUPPORT_EVENTUALLY_H_
