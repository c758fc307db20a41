// Installing this build's quillfs where the quillfs mounter expects it, for
// tests of systemd mode: the tool as /usr/bin/quillfs, the directory /csi,
// PLUGIN_DIR=/csi (on a test machine the plugin and "the host" are one).
// These are host paths: the tests run only through test/harness/isolated
// (as scripts/test.sh runs them), which gives them private copies of /usr/bin
// and /csi. What was there before is put back afterwards all the same. Tests
// using it take the ctest RESOURCE_LOCK quillfs_install and get
// QUILLFS_BINARY (the built tool) in their environment.
//
//   ::testing::AddGlobalTestEnvironment(new testsupport::QuillfsInstallation);
#ifndef TEST_SUPPORT_QUILLFS_INSTALL_H_
#define TEST_SUPPORT_QUILLFS_INSTALL_H_

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "pkg/mounter/quillfs.h"
#include "pkg/util/proc.h"

namespace testsupport {

// Moves what is at `path` aside for the life of the object and puts it back
// afterwards.
class Aside {
 public:
  explicit Aside(std::string path) : path_(std::move(path)), backup_(path_ + ".test-backup") {
    moved_ = rename(path_.c_str(), backup_.c_str()) == 0;
  }
  Aside(const Aside&) = delete;
  Aside& operator=(const Aside&) = delete;
  ~Aside() {
    if (moved_) rename(backup_.c_str(), path_.c_str());
  }

 private:
  std::string path_;
  std::string backup_;
  bool moved_ = false;
};

class QuillfsInstallation : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* built = getenv("QUILLFS_BINARY");
    ASSERT_NE(built, nullptr) << "run through ctest";
    ASSERT_STREQ(getenv("TEST_ISOLATED"), "1")
        << "run through test/harness/isolated, which keeps /usr/bin and /csi private";
    tool_aside_ = std::make_unique<Aside>(mounter::kQuillfsExecutable);
    std::string content;
    ASSERT_TRUE(util::ReadFile(built, &content).ok());
    std::ofstream(mounter::kQuillfsExecutable, std::ios::binary) << content;
    ASSERT_EQ(chmod(mounter::kQuillfsExecutable, 0755), 0);
    copy_aside_ = std::make_unique<Aside>(mounter::kQuillfsCopy);
    made_csi_ = mkdir(mounter::kPluginDirInside, 0755) == 0;
    setenv("PLUGIN_DIR", mounter::kPluginDirInside, 1);
  }
  void TearDown() override {
    unlink(mounter::kQuillfsCopy);
    copy_aside_.reset();
    if (made_csi_) rmdir(mounter::kPluginDirInside);
    unlink(mounter::kQuillfsExecutable);
    tool_aside_.reset();
  }

 private:
  std::unique_ptr<Aside> tool_aside_;
  std::unique_ptr<Aside> copy_aside_;
  bool made_csi_ = false;
};

}  // namespace testsupport

#endif  // TEST_SUPPORT_QUILLFS_INSTALL_H_
