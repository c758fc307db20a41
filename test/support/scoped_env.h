// Setting an environment variable of the test process for one scope.
#ifndef TEST_SUPPORT_SCOPED_ENV_H_
#define TEST_SUPPORT_SCOPED_ENV_H_

#include <cstdlib>
#include <string>

namespace testsupport {

// Sets `name` to `value` and puts back the old value (or its absence) when
// the scope ends. Not for tests that run threads reading the environment.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace testsupport

#endif  // TEST_SUPPORT_SCOPED_ENV_H_
