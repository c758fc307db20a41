// Real programs on a quillfs mount (against the Ceph gateway): copying a
// tree, unpacking an archive (also while the kernel forgets inodes), a git
// repository with a commit, and sorting a file larger than the mount's
// write buffer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "pkg/util/exec.h"
#include "pkg/util/format.h"
#include "test/quillfs/quillfs_mount.h"
#include "test/support/s3_servers.h"

namespace quillfs_test {
namespace {

// Runs a shell command line; answers its exit status and fills *output.
int Shell(const std::string& command, std::string* output) {
  util::Status status = util::RunCommandCombined("sh", {"-c", command}, output);
  return status.ok() ? 0 : 1;
}

class WorkloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = s3test::ClientOf(s3test::Ceph());
    bucket_ = s3test::UniqueBucketName("qfswork");
    ASSERT_TRUE(client_->api().CreateBucket(bucket_, "").ok());
    // A small write buffer, so that large files go through the temporary
    // file and the streamed uploads.
    util::Status status = Mount::Start(s3test::Ceph(), bucket_, "w",
                                       {"--part-size", "5M", "--write-buffer", "10M"}, &mount_);
    ASSERT_TRUE(status.ok()) << status.message();
    scratch_ = MakeTempDir("work");
    // A source tree: nested directories, an empty file, a 7 MiB file.
    std::string out;
    ASSERT_EQ(Shell(util::Sprintf("set -e; cd %s; mkdir -p src/a/b src/c; "
                                  "for i in $(seq 1 40); do echo file $i > src/a/f$i; done; "
                                  "echo deep > src/a/b/deep; : > src/c/empty; "
                                  "head -c 7340033 /dev/urandom > src/c/large",
                                  scratch_),
                    &out),
              0)
        << out;
  }
  void TearDown() override {
    EXPECT_EQ(mount_.Unmount().message(), "");
    s3test::DeleteBucketAndObjects(client_->api(), bucket_);
  }

  std::unique_ptr<s3::Client> client_;
  std::string bucket_;
  Mount mount_;
  std::string scratch_;
};

TEST_F(WorkloadTest, CopyTreeAndUnpackArchive) {
  std::string out;
  ASSERT_EQ(Shell(util::Sprintf("cp -rp %s/src %s/copy && diff -r %s/src %s/copy", scratch_,
                                mount_.path(), scratch_, mount_.path()),
                  &out),
            0)
      << out;
  ASSERT_EQ(Shell(util::Sprintf("set -e; tar -C %s -cf %s/src.tar src; mkdir %s/unpacked; "
                                "tar -C %s/unpacked -xf %s/src.tar; "
                                "diff -r %s/src %s/unpacked/src",
                                scratch_, scratch_, mount_.path(), mount_.path(), scratch_,
                                scratch_, mount_.path()),
                  &out),
            0)
      << out;
  // And back out of the mount, through a second archive.
  ASSERT_EQ(Shell(util::Sprintf("set -e; tar -C %s/unpacked -cf %s/again.tar src; mkdir %s/back; "
                                "tar -C %s/back -xf %s/again.tar; diff -r %s/src %s/back/src",
                                mount_.path(), mount_.path(), scratch_, scratch_, mount_.path(),
                                scratch_, scratch_),
                  &out),
            0)
      << out;
}

// tar keeps the inode numbers of what it extracted: it sets a directory's
// mode only if the directory still has its number, and turns a placeholder
// file into a symbolic link (one whose target leaves the tree, as in
// /usr/include) only if the placeholder does. The kernel forgets inodes
// under memory pressure, here every 50 ms.
TEST_F(WorkloadTest, TarKeepsLinksAndModesWhileTheKernelForgetsInodes) {
  std::string out;
  ASSERT_EQ(Shell(util::Sprintf(
                      "set -e; mkdir %s/tree; cd %s/tree; mkdir -p t; cd t; "
                      "for d in a a/b c c/d e; do mkdir -p $d; "
                      "for i in $(seq 40); do echo $d $i > $d/f$i; done; done; "
                      "chmod 0750 c; chmod 0705 a/b; ln -s a la; ln -s ../t/c lc; "
                      "ln -s ../../t/a/f1 lf; ln -s missing dangling; ln -s ../d c/ld; "
                      "ln -s /usr/include abs; cd ..; tar --sort=name -cf %s/t.tar t",
                      scratch_, scratch_, scratch_),
                  &out),
            0)
      << out;
  const std::string mnt = mount_.path();
  ASSERT_EQ(Shell(util::Sprintf(
                      "(while :; do echo 2 > /proc/sys/vm/drop_caches; sleep 0.05; done) & "
                      "dropper=$!; mkdir %s/x; tar -C %s/x -xf %s/t.tar; status=$?; "
                      "kill $dropper; exit $status",
                      mnt, mnt, scratch_),
                  &out),
            0)
      << out;
  EXPECT_EQ(out, "");  // no warning either
  // And back out through tar c: the same tree, links, modes and all.
  ASSERT_EQ(Shell(util::Sprintf("set -e; mkdir %s/back; tar -C %s/x -c t | tar -C %s/back -x; "
                                "diff -r --no-dereference %s/tree/t %s/back/t; "
                                "cd %s/tree && find t -printf '%%m %%y %%l %%p\\n' | sort >../w; "
                                "cd %s/back && find t -printf '%%m %%y %%l %%p\\n' | sort >../g; "
                                "diff %s/w %s/g",
                                scratch_, mnt, scratch_, scratch_, scratch_, scratch_, scratch_,
                                scratch_, scratch_),
                  &out),
            0)
      << out;
}

TEST_F(WorkloadTest, GitInitAndCommit) {
  std::string out;
  std::string repo = mount_.path() + "/repo";
  ASSERT_EQ(Shell(util::Sprintf(
                      "set -e; export HOME=%s GIT_CONFIG_NOSYSTEM=1; git init -q %s; cd %s; "
                      "git config user.email t@example.com; git config user.name Tester; "
                      "cp -r %s/src/a .; git add -A; git commit -qm first; "
                      "echo change >> a/f1; git commit -qam second; "
                      "git log --oneline | wc -l; git fsck --no-progress; git status --porcelain",
                      scratch_, repo, repo, scratch_),
                  &out),
            0)
      << out;
  EXPECT_EQ(out, "2\n");
}

TEST_F(WorkloadTest, SortLargerThanTheWriteBuffer) {
  // 30 MiB of lines against a 10 MiB write buffer; sort's output and its
  // temporary files live on the mount.
  std::string out;
  ASSERT_EQ(Shell(util::Sprintf("set -e; cd %s; awk 'BEGIN { srand(7); for (i = 0; i < 700000; "
                                "i++) printf \"%%010d line %%d of the input\\n\", "
                                "int(rand() * 1e9), i }' > in.txt; "
                                "sort -S 4M -T %s -o %s/sorted.txt in.txt; "
                                "sort -S 4M in.txt | cmp - %s/sorted.txt; cp in.txt %s/in.txt; "
                                "sort -S 4M -T %s %s/in.txt | cmp - %s/sorted.txt",
                                scratch_, mount_.path(), mount_.path(), mount_.path(),
                                mount_.path(), mount_.path(), mount_.path(), mount_.path()),
                  &out),
            0)
      << out;
  struct stat st;
  ASSERT_EQ(stat((mount_.path() + "/sorted.txt").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 20 << 20);
}

}  // namespace
}  // namespace quillfs_test
