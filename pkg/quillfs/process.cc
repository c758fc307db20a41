/*
 * Looks up a mount's device number in the kernel's mount table, detaches that mount, and gives up
 * root. The device number given to Start is compared with a fresh reading of the table before each
 * detach. The watcher must be forked before privileges are dropped, because it keeps the rights
 * held at the fork. After that the pipe is the only channel from server to watcher.
 */
#include "pkg/quillfs/process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

#include "pkg/util/format.h"
#include "pkg/util/proc.h"

namespace quillfs {
namespace {

// Undoes the octal escapes of mountinfo ("\040" for a blank).
std::string Unescape(const std::string& field) {
  // A backslash not followed by three octal digits is copied as it is. For "\040" the value is 4 *
  // 8 = 32, a blank.
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      int value = 0;
      bool octal = true;
      for (size_t j = 1; j <= 3; ++j) {
        char c = field[i + j];
        if (c < '0' || c > '7') octal = false;
        value = value * 8 + (c - '0');
      }
      if (octal) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

}  // namespace

util::Status FindMountDevice(const std::string& mountpoint, dev_t* device) {
  std::string table;
  util::Status status = util::ReadFile("/proc/self/mountinfo", &table);
  if (!status.ok()) return status;
  std::istringstream lines(table);
  std::string line;
  bool found = false;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, path;
    if (!(fields >> id >> parent >> numbers >> root >> path)) continue;
    unsigned major_number = 0, minor_number = 0;
    // The match is on the exact text, so "/mnt/data/" does not find "/mnt/data". In "36 35 0:42 /
    // /mnt/data" the third field gives major 0 and minor 42.
    if (Unescape(path) != mountpoint ||
        std::sscanf(numbers.c_str(), "%u:%u", &major_number, &minor_number) != 2) {
      continue;
    }
    *device = makedev(major_number, minor_number);  // later lines are on top
    found = true;
  }
  if (!found) return util::Errorf("no mount on %s", mountpoint);
  return util::Status::OK();
}

util::Status UnmountIfOurs(const std::string& mountpoint, dev_t device) {
  dev_t current = 0;
  if (!FindMountDevice(mountpoint, &current).ok() || current != device) {
    return util::Status::OK();  // already gone, or someone else's now
  }
  // MNT_DETACH works even while files on the mount are open; UMOUNT_NOFOLLOW keeps a symbolic link
  // at the path from being followed.
  if (umount2(mountpoint.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0) {
    return util::Status::FromErrno(errno, util::Sprintf("cannot unmount %s", mountpoint));
  }
  return util::Status::OK();
}

util::Status DropPrivileges(std::optional<uid_t> uid, std::optional<gid_t> gid) {
  if (!uid.has_value() && !gid.has_value()) return util::Status::OK();
  // Without root there are no groups to give up (and no right to).
  if (geteuid() == 0 && setgroups(0, nullptr) != 0) {
    return util::Status::FromErrno(errno, "setgroups");
  }
  // The group goes before the user: once the uid is no longer root, the right to change the gid is
  // gone. Setting the real, effective and saved ids leaves no old one to switch back to.
  if (gid.has_value() && setresgid(*gid, *gid, *gid) != 0) {
    return util::Status::FromErrno(errno, util::Sprintf("setgid %d", *gid));
  }
  if (uid.has_value() && setresuid(*uid, *uid, *uid) != 0) {
    return util::Status::FromErrno(errno, util::Sprintf("setuid %d", *uid));
  }
  return util::Status::OK();
}

util::Status UnmountWatcher::Start(const std::string& mountpoint, dev_t device,
                                   UnmountWatcher* out) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return util::Status::FromErrno(errno, "pipe");
  pid_t pid = fork();
  if (pid < 0) {
    // close() may overwrite errno.
    int err = errno;
    close(fds[0]);
    close(fds[1]);
    return util::Status::FromErrno(err, "fork");
  }
  if (pid == 0) {
    // If the watcher kept its own copy of the write end, it would never see the pipe end when the
    // server dies.
    close(fds[1]);
    // Keep only the pipe and standard error; the FUSE device and the log
    // file stay with the server.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != fds[0]) close(fd);
    }
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    prctl(PR_SET_NAME, "quillfs-umount");
    char request;
    for (;;) {
      ssize_t n = read(fds[0], &request, 1);
      if (n < 0 && errno == EINTR) continue;
      util::Status status = UnmountIfOurs(mountpoint, device);
      if (!status.ok()) {
        std::string text = "quillfs: " + status.message() + "\n";
        ssize_t ignored = write(2, text.data(), text.size());
        (void)ignored;
      }
      // After a byte the loop goes on, so a failed detach is tried again at the next byte or the
      // pipe's end. _exit skips the exit handlers and stdio buffers copied from the server.
      if (n <= 0) _exit(0);
    }
  }
  close(fds[0]);
  out->fd_ = fds[1];
  return util::Status::OK();
}

// Does not wait for the detach. Before Start, fd_ is -1 and the write fails without effect.
void UnmountWatcher::Request() const {
  char request = 'U';
  ssize_t ignored = write(fd_, &request, 1);
  (void)ignored;
}

}  // namespace quillfs
