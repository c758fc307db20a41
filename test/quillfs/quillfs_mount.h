// Running the real quillfs executable of this build in tests: launching it
// (detached or in the foreground), finding its serving process, unmounting.
#ifndef TEST_QUILLFS_QUILLFS_MOUNT_H_
#define TEST_QUILLFS_QUILLFS_MOUNT_H_

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/status.h"
#include "test/support/s3_servers.h"

namespace quillfs_test {

// A fresh empty directory under the test's temporary directory.
std::string MakeTempDir(std::string_view stem);
// `size` bytes, the same for the same seed (the last size % 8 are zeros).
std::string RandomBytes(size_t size, unsigned seed);

// The arguments that connect quillfs to `server` (endpoint), and its
// credentials as environment entries.
std::vector<std::string> ServerArgs(const s3test::Server& server);
std::vector<std::string> ServerEnv(const s3test::Server& server);

struct Launch {
  int exit_status = -1;  // of the launched process (the detaching one)
  std::string stderr_text;
};
// Runs quillfs with `args` and `env` (NAME=value, added to ours) until the
// launched process exits. Its standard error goes to a file (a detached
// server keeps it), read back afterwards.
util::Status RunQuillfs(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        Launch* out);
// Starts quillfs in the foreground (the caller passes "-f") and returns its
// process id; standard error goes to `stderr_path`.
util::Status StartQuillfs(const std::vector<std::string>& args,
                          const std::vector<std::string>& env, const std::string& stderr_path,
                          pid_t* pid);

// The process that serves `mountpoint`: a "quillfs" whose last argument is
// it. 0 when there is none.
pid_t FindServer(const std::string& mountpoint);
// Whether `path` is a mount point in /proc/self/mountinfo.
bool IsMounted(const std::string& path);
// Waits up to `seconds` for `pid` to end (it need not be our child).
bool WaitGone(pid_t pid, double seconds);
// Makes the kernel forget every dentry and inode it can (those not in use),
// as memory pressure does: the file system gets FORGETs and later fresh
// lookups.
util::Status ForgetKernelInodes();

// A detached mount of `bucket`:`prefix` on a fresh directory. The
// destructor unmounts it if still mounted and waits for its server.
class Mount {
 public:
  static util::Status Start(const s3test::Server& server, const std::string& bucket,
                            const std::string& prefix, const std::vector<std::string>& options,
                            Mount* out);
  Mount() = default;
  Mount(Mount&& other) noexcept;
  Mount& operator=(Mount&& other) = delete;
  ~Mount();

  const std::string& path() const { return path_; }
  pid_t server() const { return server_; }
  // Unmounts and waits until the server has ended.
  util::Status Unmount();

 private:
  std::string path_;
  pid_t server_ = 0;
};

}  // namespace quillfs_test

#endif  // TEST_QUILLFS_QUILLFS_MOUNT_H_
