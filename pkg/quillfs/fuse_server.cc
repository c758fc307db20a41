#define FUSE_USE_VERSION FUSE_MAKE_VERSION(3, 12)
#include "pkg/quillfs/fuse_server.h"

#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "pkg/quillfs/mount_metrics.h"
#include "pkg/util/format.h"
#include "pkg/util/log.h"

namespace quillfs {

// The session's user data. libfuse keeps a bare pointer to it, so it lives on the heap and must
// outlast the session. `fs` is not owned and stays null until Serve sets it.
struct FuseServer::State {
  FileSystem* fs = nullptr;
  std::function<void()> on_ready;
};

namespace {

// Requests the kernel sends without waiting (reads of io_uring and of
// read-ahead, among others): its default of 12 would leave the store idle
// under deep queues. Each one holds a request thread while the store
// answers, so the loop keeps room for as many plus the foreground ones.
constexpr unsigned kMaxBackground = 64;
// 64 background requests plus 16 others make 80 threads.
constexpr int kMaxThreads = kMaxBackground + 16;

// Whether the operation this thread answers failed: set by ReplyError, read
// by Metered below.
thread_local bool t_failed = false;

int ReplyError(fuse_req_t req, int err) {
  t_failed = err != 0;
  return fuse_reply_err(req, err);
}

// Counts and times each call of `kHandler` as the operation `kOp`.
template <FuseOp kOp, auto kHandler>
struct Metered;
template <FuseOp kOp, typename... Args, void (*kHandler)(fuse_req_t, Args...)>
struct Metered<kOp, kHandler> {
  static void Call(fuse_req_t req, Args... args) {
    if constexpr (!metrics::kCounting) return kHandler(req, args...);
    t_failed = false;
    auto start = std::chrono::steady_clock::now();
    kHandler(req, args...);
    MountMetrics::Get().FuseOperation(kOp, std::chrono::steady_clock::now() - start, t_failed);
  }
};

// Serve sets `fs` before the loop starts, so callbacks can use the result without a null check.
FileSystem* FsOf(fuse_req_t req) {
  return static_cast<FuseServer::State*>(fuse_req_userdata(req))->fs;
}

void ReplyEntry(fuse_req_t req, int err, const Entry& entry) {
  FileSystem* fs = FsOf(req);
  fuse_entry_param param = {};
  if (err == ENOENT) {
    // A negative entry: the kernel remembers the missing name as long.
    param.entry_timeout = fs->attr_timeout();
    fuse_reply_entry(req, &param);
    return;
  }
  if (err != 0) {
    ReplyError(req, err);
    return;
  }
  param.ino = entry.ino;
  param.attr = entry.attr;
  param.attr_timeout = param.entry_timeout = fs->attr_timeout();
  fuse_reply_entry(req, &param);
}

// Runs once while the connection is negotiated, before other requests are served. Optional
// features are asked for only if the kernel offers them.
void OnInit(void* userdata, fuse_conn_info* conn) {
  auto* state = static_cast<FuseServer::State*>(userdata);
  // 1 << 20 is 1 MiB, for writes and for read-ahead alike.
  conn->max_write = 1 << 20;
  conn->max_readahead = 1 << 20;
  conn->max_background = kMaxBackground;
  // 64 * 3 / 4 = 48 pending background requests, at which the kernel starts to treat the mount as
  // congested.
  conn->congestion_threshold = kMaxBackground * 3 / 4;
  conn->want |= FUSE_CAP_ASYNC_READ;
  if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
  if (conn->capable & FUSE_CAP_READDIRPLUS_AUTO) conn->want |= FUSE_CAP_READDIRPLUS_AUTO;
  if (conn->capable & FUSE_CAP_PARALLEL_DIROPS) conn->want |= FUSE_CAP_PARALLEL_DIROPS;
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  // Writes must reach us in order and at once; the kernel's write-back
  // cache would hold them back from close.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  // Called from inside the init callback, before the kernel has its answer, so it must not wait
  // for an operation on this mount.
  if (state->on_ready) state->on_ready();
}

// The owner and group of what `req` creates.
Caller CallerOf(fuse_req_t req) {
  const fuse_ctx* ctx = fuse_req_ctx(req);
  return Caller{ctx->uid, ctx->gid};
}

void OnLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Entry entry;
  int err = FsOf(req)->Lookup(parent, name, &entry);
  ReplyEntry(req, err, entry);
}

// The kernel expects no answer to a forget; fuse_reply_none only releases the request.
void OnForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  FsOf(req)->Forget(ino, nlookup);
  fuse_reply_none(req);
}

void OnForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  // The request is needed by FsOf on each round, so it is released once, after the loop.
  for (size_t i = 0; i < count; ++i) FsOf(req)->Forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void OnGetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  struct stat attr;
  int err = FsOf(req)->GetAttr(ino, &attr);
  if (err != 0) {
    ReplyError(req, err);
  } else {
    fuse_reply_attr(req, &attr, FsOf(req)->attr_timeout());
  }
}

void OnSetAttr(fuse_req_t req, fuse_ino_t ino, struct stat* values, int to_set,
               fuse_file_info* fi) {
  int bits = 0;
  struct stat wanted = *values;
  if (to_set & FUSE_SET_ATTR_SIZE) bits |= FileSystem::kSetSize;
  if (to_set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) bits |= FileSystem::kSetMtime;
  if (to_set & FUSE_SET_ATTR_MTIME_NOW) clock_gettime(CLOCK_REALTIME, &wanted.st_mtim);
  if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW)) bits |= FileSystem::kSetAtime;
  if (to_set & FUSE_SET_ATTR_ATIME_NOW) clock_gettime(CLOCK_REALTIME, &wanted.st_atim);
  if (to_set & FUSE_SET_ATTR_MODE) bits |= FileSystem::kSetMode;
  if (to_set & FUSE_SET_ATTR_UID) bits |= FileSystem::kSetUid;
  if (to_set & FUSE_SET_ATTR_GID) bits |= FileSystem::kSetGid;
  struct stat attr;
  int err = FsOf(req)->SetAttr(ino, bits, wanted, &attr);
  if (err != 0) {
    ReplyError(req, err);
  } else {
    fuse_reply_attr(req, &attr, FsOf(req)->attr_timeout());
  }
  (void)fi;
}

void OnOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  uint64_t handle = 0;
  bool keep_cache = false;
  int err = FsOf(req)->Open(ino, fi->flags, &handle, &keep_cache);
  if (err != 0) {
    ReplyError(req, err);
    return;
  }
  fi->fh = handle;
  fi->keep_cache = keep_cache;
  // Reads asked to bypass the page cache come straight here, one request
  // each: the kernel's own O_DIRECT path would queue even a read that waits
  // as background work (for async_dio), which costs a read that the node
  // cache answers about a fifth of its time. (A shared mapping of such a
  // file is refused; asking for one with O_DIRECT is rare.)
  if ((fi->flags & O_DIRECT) != 0 && (fi->flags & O_ACCMODE) == O_RDONLY) fi->direct_io = 1;
  if (fuse_reply_open(req, fi) == -ENOENT) FsOf(req)->Release(handle);  // interrupted
}

void OnCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
              fuse_file_info* fi) {
  Entry entry;
  uint64_t handle = 0;
  int err = FsOf(req)->Create(parent, name, fi->flags, mode, CallerOf(req), &entry, &handle);
  if (err != 0) {
    ReplyError(req, err);
    return;
  }
  fi->fh = handle;
  fuse_entry_param param = {};
  param.ino = entry.ino;
  param.attr = entry.attr;
  param.attr_timeout = param.entry_timeout = FsOf(req)->attr_timeout();
  // Interrupted: the kernel never learns of the new file or its handle.
  if (fuse_reply_create(req, &param, fi) == -ENOENT) FsOf(req)->AbandonCreate(entry.ino, handle);
}

// Room for a reply of `size` bytes: one buffer per request thread, reused
// (fresh, zeroed pages for every read or listing would cost more than the
// copy), valid until the thread's next request.
char* ReplyBuffer(size_t size) {
  thread_local std::vector<char> buffer;
  // The buffer only grows. A smaller request reuses the larger one and may find old bytes in it,
  // so replies must send only the part that was filled.
  if (buffer.size() < size) buffer.resize(size);
  return buffer.data();
}

void OnRead(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
  char* buffer = ReplyBuffer(size);
  size_t read = 0;
  int err = FsOf(req)->Read(fi->fh, static_cast<uint64_t>(offset), size, buffer, &read);
  if (err != 0) {
    ReplyError(req, err);
  } else {
    MountMetrics::Get().read_bytes->Add(read);
    fuse_reply_buf(req, buffer, read);
  }
}

void OnWrite(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t offset,
             fuse_file_info* fi) {
  int err = FsOf(req)->Write(fi->fh, static_cast<uint64_t>(offset), data, size);
  if (err != 0) {
    ReplyError(req, err);
  } else {
    MountMetrics::Get().written_bytes->Add(size);
    fuse_reply_write(req, size);
  }
}

void OnFlush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  ReplyError(req, FsOf(req)->Flush(fi->fh));
}

void OnFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
  ReplyError(req, FsOf(req)->Fsync(fi->fh));
}

void OnRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  ReplyError(req, FsOf(req)->Release(fi->fh));
}

void OnMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  Entry entry;
  int err = FsOf(req)->Mkdir(parent, name, mode, CallerOf(req), &entry);
  // ReplyEntry would send ENOENT as a successful negative entry, and a failed mkdir would not be
  // reported as a failure. EIO keeps it an error.
  ReplyEntry(req, err == ENOENT ? EIO : err, entry);
}

void OnSymlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  Entry entry;
  int err = FsOf(req)->Symlink(parent, name, target, CallerOf(req), &entry);
  // Mapped for the same reason as in OnMkdir.
  ReplyEntry(req, err == ENOENT ? EIO : err, entry);
}

void OnMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  Entry entry;
  int err = FsOf(req)->Mknod(parent, name, mode, rdev, CallerOf(req), &entry);
  ReplyEntry(req, err == ENOENT ? EIO : err, entry);
}

void OnReadLink(fuse_req_t req, fuse_ino_t ino) {
  std::string target;
  int err = FsOf(req)->ReadLink(ino, &target);
  if (err != 0) {
    ReplyError(req, err);
  } else {
    fuse_reply_readlink(req, target.c_str());
  }
}

void OnUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  ReplyError(req, FsOf(req)->Unlink(parent, name));
}

void OnRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  ReplyError(req, FsOf(req)->Rmdir(parent, name));
}

void OnRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent,
              const char* new_name, unsigned int flags) {
  if (flags & ~RENAME_NOREPLACE) {
    ReplyError(req, EINVAL);  // RENAME_EXCHANGE cannot be done on a store
    return;
  }
  ReplyError(req, FsOf(req)->Rename(parent, name, new_parent, new_name,
                                        (flags & RENAME_NOREPLACE) != 0));
}

void OnOpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  uint64_t handle = 0;
  int err = FsOf(req)->OpenDir(ino, &handle);
  if (err != 0) {
    ReplyError(req, err);
    return;
  }
  fi->fh = handle;
  fuse_reply_open(req, fi);
}

void ReadDirReply(fuse_req_t req, size_t size, off_t offset, fuse_file_info* fi, bool plus) {
  char* buffer = ReplyBuffer(size);
  size_t used = 0;
  FileSystem* fs = FsOf(req);
  int err = fs->ReadDir(
      fi->fh, static_cast<uint64_t>(offset), plus,
      [&](const DirEntry& entry, uint64_t next) {
        size_t need;
        if (plus) {
          fuse_entry_param param = {};
          param.ino = entry.ino;
          param.attr = entry.attr;
          param.attr_timeout = param.entry_timeout = fs->attr_timeout();
          need = fuse_add_direntry_plus(req, buffer + used, size - used,
                                        entry.name.c_str(), &param, static_cast<off_t>(next));
        } else {
          need = fuse_add_direntry(req, buffer + used, size - used, entry.name.c_str(),
                                   &entry.attr, static_cast<off_t>(next));
        }
        if (need > size - used) return false;
        used += need;
        return true;
      });
  if (err != 0 && used == 0) {
    ReplyError(req, err);
  } else {
    fuse_reply_buf(req, buffer, used);
  }
}

void OnReadDir(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
  ReadDirReply(req, size, offset, fi, false);
}

void OnReadDirPlus(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
  ReadDirReply(req, size, offset, fi, true);
}

void OnReleaseDir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  ReplyError(req, FsOf(req)->ReleaseDir(fi->fh));
}

void OnFsyncDir(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
  ReplyError(req, FsOf(req)->FsyncDir(ino));
}

// Answers what getxattr and listxattr ask for: the size alone when the
// caller gave none, ERANGE when its buffer is too small.
void ReplyXattr(fuse_req_t req, int err, size_t size, const std::string& value) {
  if (err != 0) {
    ReplyError(req, err);
  } else if (size == 0) {
    fuse_reply_xattr(req, value.size());
  } else if (size < value.size()) {
    ReplyError(req, ERANGE);
  } else {
    fuse_reply_buf(req, value.data(), value.size());
  }
}

void OnSetXattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size,
                int flags) {
  ReplyError(req, FsOf(req)->SetXattr(ino, name, std::string_view(value, size), flags));
}

void OnGetXattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  std::string value;
  int err = FsOf(req)->GetXattr(ino, name, &value);
  ReplyXattr(req, err, size, value);
}

void OnListXattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  std::vector<std::string> names;
  int err = FsOf(req)->ListXattr(ino, &names);
  std::string list;
  for (const std::string& name : names) list.append(name).push_back('\0');
  ReplyXattr(req, err, size, list);
}

void OnRemoveXattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  ReplyError(req, FsOf(req)->RemoveXattr(ino, name));
}

// A store has no hard links; "Operation not supported", as s3fs answers.
void OnLink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { ReplyError(req, ENOTSUP); }

void OnStatFs(fuse_req_t req, fuse_ino_t) {
  struct statvfs out;
  FsOf(req)->StatFs(&out);
  fuse_reply_statfs(req, &out);
}

const fuse_lowlevel_ops kOperations = [] {
  fuse_lowlevel_ops ops = {};
  ops.init = OnInit;
  ops.lookup = Metered<FuseOp::kLookup, OnLookup>::Call;
  ops.forget = Metered<FuseOp::kForget, OnForget>::Call;
  ops.forget_multi = Metered<FuseOp::kForget, OnForgetMulti>::Call;
  ops.getattr = Metered<FuseOp::kGetAttr, OnGetAttr>::Call;
  ops.setattr = Metered<FuseOp::kSetAttr, OnSetAttr>::Call;
  ops.open = Metered<FuseOp::kOpen, OnOpen>::Call;
  ops.create = Metered<FuseOp::kCreate, OnCreate>::Call;
  ops.read = Metered<FuseOp::kRead, OnRead>::Call;
  ops.write = Metered<FuseOp::kWrite, OnWrite>::Call;
  ops.flush = Metered<FuseOp::kFlush, OnFlush>::Call;
  ops.fsync = Metered<FuseOp::kFsync, OnFsync>::Call;
  ops.release = Metered<FuseOp::kRelease, OnRelease>::Call;
  ops.mkdir = Metered<FuseOp::kMkdir, OnMkdir>::Call;
  ops.symlink = Metered<FuseOp::kSymlink, OnSymlink>::Call;
  ops.readlink = Metered<FuseOp::kReadLink, OnReadLink>::Call;
  ops.unlink = Metered<FuseOp::kUnlink, OnUnlink>::Call;
  ops.rmdir = Metered<FuseOp::kRmdir, OnRmdir>::Call;
  ops.rename = Metered<FuseOp::kRename, OnRename>::Call;
  ops.opendir = Metered<FuseOp::kOpenDir, OnOpenDir>::Call;
  ops.readdir = Metered<FuseOp::kReadDir, OnReadDir>::Call;
  ops.readdirplus = Metered<FuseOp::kReadDirPlus, OnReadDirPlus>::Call;
  ops.releasedir = Metered<FuseOp::kReleaseDir, OnReleaseDir>::Call;
  ops.fsyncdir = Metered<FuseOp::kFsyncDir, OnFsyncDir>::Call;
  ops.statfs = Metered<FuseOp::kStatFs, OnStatFs>::Call;
  ops.setxattr = Metered<FuseOp::kSetXattr, OnSetXattr>::Call;
  ops.getxattr = Metered<FuseOp::kGetXattr, OnGetXattr>::Call;
  ops.listxattr = Metered<FuseOp::kListXattr, OnListXattr>::Call;
  ops.removexattr = Metered<FuseOp::kRemoveXattr, OnRemoveXattr>::Call;
  ops.link = Metered<FuseOp::kLink, OnLink>::Call;
  ops.mknod = Metered<FuseOp::kMknod, OnMknod>::Call;
  return ops;
}();

}  // namespace

FuseServer::FuseServer(fuse_session* session, std::unique_ptr<State> state)
    : session_(session), state_(std::move(state)) {}

// The destructor body runs before the members are destroyed, so the session is gone before the
// State it points to.
FuseServer::~FuseServer() { fuse_session_destroy(session_); }

// Creates the session and mounts it, but answers no requests; until Serve runs, access to the
// mount point waits. `out` is set only on success.
util::Status FuseServer::Mount(const Options& options, std::unique_ptr<FuseServer>* out) {
  std::string mount_options = "fsname=quillfs,subtype=quillfs";
  if (options.read_only) mount_options += ",ro";
  // Options are joined by commas: read-only plus allow_other gives
  // fsname=quillfs,subtype=quillfs,ro,allow_other.
  for (const std::string& option : options.mount_options) mount_options += "," + option;
  std::vector<std::string> arguments = {"quillfs", "-o", mount_options};
  std::vector<char*> argv;
  // argv points into the strings of `arguments`, so it is filled only when that vector is
  // complete; adding to it later could move them.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  auto state = std::make_unique<State>();
  fuse_session* session = fuse_session_new(&args, &kOperations, sizeof(kOperations), state.get());
  if (session == nullptr) {
    return util::Errorf("cannot start a FUSE session with options %q", mount_options);
  }
  if (fuse_session_mount(session, options.mountpoint.c_str()) != 0) {
    // The session is destroyed explicitly because no FuseServer owns it yet; `state` frees itself
    // afterwards.
    fuse_session_destroy(session);
    return util::Errorf("cannot mount on %s (is it an existing directory, and is /dev/fuse "
                        "usable?)",
                        options.mountpoint);
  }
  // Moving the unique_ptr leaves the State at the same address, so the pointer held by the session
  // stays valid.
  out->reset(new FuseServer(session, std::move(state)));
  return util::Status::OK();
}

void FuseServer::Unmount() { fuse_session_unmount(session_); }

// Blocks until the session ends, so `fs` must live at least that long. Both fields are set before
// the loop starts, since its threads read them without a lock.
util::Status FuseServer::Serve(FileSystem* fs, std::function<void()> on_ready) {
  state_->fs = fs;
  state_->on_ready = std::move(on_ready);
  fuse_loop_config* config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(config, kMaxThreads);
  // After a burst, up to 16 idle threads are kept for the next one instead of being ended.
  fuse_loop_cfg_set_idle_threads(config, 16);
  int result = fuse_session_loop_mt(session_, config);
  fuse_loop_cfg_destroy(config);
  // A negative result is a negated errno. A positive one is the signal that stopped the loop and
  // counts as a normal end.
  if (result < 0) return util::Status::FromErrno(-result, "FUSE session failed");
  return util::Status::OK();
}

}  // namespace quillfs
