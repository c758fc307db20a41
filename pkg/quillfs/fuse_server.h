// FuseServer mounts a FileSystem with libfuse's low-level API and serves it
// with the multi-threaded loop.
//   1. Mount() makes the kernel mount (needs CAP_SYS_ADMIN or fusermount3);
//   2. the caller may then drop privileges and builds the FileSystem;
//   3. Serve() answers requests until the mount goes away.
#ifndef QUILLFS_FUSE_SERVER_H_
#define QUILLFS_FUSE_SERVER_H_

#include <functional>
#include <memory>
#include <string>

#include "pkg/quillfs/file_system.h"
#include "pkg/quillfs/options.h"
#include "pkg/util/status.h"

struct fuse_session;

namespace quillfs {

class FuseServer {
 public:
  static util::Status Mount(const Options& options, std::unique_ptr<FuseServer>* out);
  ~FuseServer();
  FuseServer(const FuseServer&) = delete;
  FuseServer& operator=(const FuseServer&) = delete;

  // Serves `fs` until the file system is unmounted. `on_ready` runs once
  // the kernel's first request (INIT) is answered.
  util::Status Serve(FileSystem* fs, std::function<void()> on_ready);
  // Unmounts through libfuse (fusermount3 when not root).
  void Unmount();

  struct State;

 private:
  FuseServer(fuse_session* session, std::unique_ptr<State> state);
  fuse_session* session_;
  std::unique_ptr<State> state_;
};

}  // namespace quillfs

#endif  // QUILLFS_FUSE_SERVER_H_
