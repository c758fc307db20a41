#include "pkg/quillfs/process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "pkg/util/format.h"
#include "pkg/util/proc.h"

namespace quillfs {
namespace {

// mountinfo is read a line at a time into a buffer of this size; longer
// lines are mounts on paths no caller can name.
constexpr size_t kLineMax = 64 << 10;

// The watcher's buffer. The watcher is a child forked from a threaded
// process, where nothing may allocate (a thread that is not there may hold
// the allocator's lock): its buffer is made before.
char watcher_buffer[kLineMax];

// Undoes mountinfo's octal escapes ("\040" for a blank) of `field` in
// place; returns the new length.
size_t UnescapeInPlace(char* field, size_t size) {
  size_t out = 0;
  for (size_t i = 0; i < size; ++i) {
    if (field[i] == '\\' && i + 3 < size) {
      int value = 0;
      bool octal = true;
      for (size_t j = 1; j <= 3; ++j) {
        char c = field[i + j];
        if (c < '0' || c > '7') octal = false;
        value = value * 8 + (c - '0');
      }
      if (octal) {
        field[out++] = static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    field[out++] = field[i];
  }
  return out;
}

// Parses "MAJOR:MINOR".
bool ParseDevice(const char* field, size_t size, dev_t* device) {
  unsigned numbers[2] = {0, 0};
  int at = 0;
  bool digits = false;
  for (size_t i = 0; i < size; ++i) {
    if (field[i] == ':' && at == 0 && digits) {
      at = 1;
      digits = false;
    } else if (field[i] >= '0' && field[i] <= '9') {
      numbers[at] = numbers[at] * 10 + static_cast<unsigned>(field[i] - '0');
      digits = true;
    } else {
      return false;
    }
  }
  if (at != 1 || !digits) return false;
  *device = makedev(numbers[0], numbers[1]);
  return true;
}

// Whether the mountinfo `line` ("ID PARENT MAJOR:MINOR ROOT MOUNTPOINT
// ...") is a mount on `mountpoint`, and its device.
bool ParseLine(char* line, size_t size, const char* mountpoint, size_t mountpoint_size,
               dev_t* device) {
  char* fields[5];
  size_t sizes[5];
  size_t i = 0;
  for (int field = 0; field < 5; ++field) {
    while (i < size && line[i] == ' ') ++i;
    if (i == size) return false;
    fields[field] = line + i;
    while (i < size && line[i] != ' ') ++i;
    sizes[field] = static_cast<size_t>(line + i - fields[field]);
  }
  size_t path_size = UnescapeInPlace(fields[4], sizes[4]);
  return path_size == mountpoint_size && memcmp(fields[4], mountpoint, path_size) == 0 &&
         ParseDevice(fields[2], sizes[2], device);
}

// FindMountDevice without allocating, reading into `line_buffer` (kLineMax
// bytes): 0, ENOENT when nothing is mounted there, or the errno of reading
// the table.
int FindMountDeviceRaw(const char* mountpoint, char* line_buffer, dev_t* device) {
  int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const size_t mountpoint_size = strlen(mountpoint);
  bool found = false;
  bool skipping = false;  // the rest of a line longer than the buffer
  size_t used = 0;
  for (;;) {
    ssize_t n = read(fd, line_buffer + used, kLineMax - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return err;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    size_t begin = 0;
    for (size_t i = 0; i < used; ++i) {
      if (line_buffer[i] != '\n') continue;
      dev_t line_device = 0;
      if (!skipping &&
          ParseLine(line_buffer + begin, i - begin, mountpoint, mountpoint_size, &line_device)) {
        *device = line_device;  // later lines are on top
        found = true;
      }
      skipping = false;
      begin = i + 1;
    }
    if (begin == 0 && used == kLineMax) {
      skipping = true;
      used = 0;
      continue;
    }
    memmove(line_buffer, line_buffer + begin, used - begin);
    used -= begin;
  }
  close(fd);
  return found ? 0 : ENOENT;
}

// UnmountIfOurs without allocating: 0 or the errno of the unmount.
int UnmountIfOursRaw(const char* mountpoint, char* line_buffer, dev_t device) {
  dev_t current = 0;
  if (FindMountDeviceRaw(mountpoint, line_buffer, &current) != 0 || current != device) {
    return 0;  // already gone, or someone else's now
  }
  return umount2(mountpoint, MNT_DETACH | UMOUNT_NOFOLLOW) == 0 ? 0 : errno;
}

}  // namespace

util::Status FindMountDevice(const std::string& mountpoint, dev_t* device) {
  std::vector<char> buffer(kLineMax);
  int err = FindMountDeviceRaw(mountpoint.c_str(), buffer.data(), device);
  if (err == ENOENT) return util::Errorf("no mount on %s", mountpoint);
  if (err != 0) return util::Status::FromErrno(err, "/proc/self/mountinfo");
  return util::Status::OK();
}

util::Status UnmountIfOurs(const std::string& mountpoint, dev_t device) {
  std::vector<char> buffer(kLineMax);
  int err = UnmountIfOursRaw(mountpoint.c_str(), buffer.data(), device);
  if (err != 0) return util::Status::FromErrno(err, util::Sprintf("cannot unmount %s", mountpoint));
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
    int err = errno;
    close(fds[0]);
    close(fds[1]);
    return util::Status::FromErrno(err, "fork");
  }
  if (pid == 0) {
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
      // Nothing here allocates: see watcher_buffer.
      int err = UnmountIfOursRaw(mountpoint.c_str(), watcher_buffer, device);
      if (err != 0) {
        const char* reason = strerrordesc_np(err);
        if (reason == nullptr) reason = "error";
        for (const char* part : {"quillfs: cannot unmount ", mountpoint.c_str(), ": ", reason, "\n"}) {
          ssize_t ignored = write(2, part, strlen(part));
          (void)ignored;
        }
      }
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
