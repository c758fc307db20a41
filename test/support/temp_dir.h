// A fresh directory below /tmp for one test scope.
#ifndef TEST_SUPPORT_TEMP_DIR_H_
#define TEST_SUPPORT_TEMP_DIR_H_

#include <cstdlib>
#include <string>

namespace testsupport {

// Makes /tmp/NAME.XXXXXX and removes it with all it holds when the scope
// ends. The removal stays on the directory's own file system, so a mount a
// failed test left inside is not emptied.
class TempDir {
 public:
  explicit TempDir(const std::string& name) {
    std::string pattern = "/tmp/" + name + ".XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf --one-file-system " + path_).c_str());
  }

  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testsupport

#endif  // TEST_SUPPORT_TEMP_DIR_H_
