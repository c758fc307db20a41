/*
 * Writes the log of one severity to disk through a memory buffer and moves on to a new file as the
 * size limit nears. Open and Write both switch files in two steps: Create opens the file and
 * repoints the link, then Start adopts the descriptor and writes the header. Lines pass from Write
 * through Append into buffer_, or past it when large, and reach the descriptor through WriteOut.
 * Open must succeed before Write. The class takes no lock, so callers have to serialize their
 * calls on one object.
 */
#include "pkg/util/log_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "pkg/util/file.h"
#include "pkg/util/format.h"

namespace util::log {
namespace {

std::string HostName() {
  char buf[256] = {};
  // The last byte stays zero even if the name fills the buffer, so buf remains a terminated
  // string.
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknownhost";
  std::string host = buf;
  return host.substr(0, host.find('.'));
}

std::string UserName() {
  std::string user;
  passwd entry;
  passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &entry, buf, sizeof buf, &found) == 0 && found != nullptr) user = found->pw_name;
  if (user.empty()) return "unknownuser";
  for (char& c : user) {
    // Dots separate the fields of a log file name, so "build.bot" becomes "build_bot". The cast
    // keeps bytes above 127 from reaching isalnum as negative values, which is undefined.
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return user;
}

// The tool chain line of the header.
std::string BuildLine() {
#if defined(__clang__)
  const char* compiler = "clang " __clang_version__;
#elif defined(__GNUC__)
  const char* compiler = "gcc " __VERSION__;
#else
  const char* compiler = "an unknown compiler";
#endif
#if defined(__x86_64__)
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#else
  const char* arch = "unknown";
#endif
  return Sprintf("Binary: Built with %s for linux/%s\n", compiler, arch);
}

}  // namespace

LogFileNaming LogFileNaming::ForProcess(std::string_view log_dir) {
  LogFileNaming naming;
  if (!log_dir.empty()) {
    naming.directory = log_dir;
  } else if (const char* tmp = getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
    naming.directory = tmp;
  } else {
    naming.directory = "/tmp";
  }
  naming.program = program_invocation_short_name;
  naming.host = HostName();
  naming.user = UserName();
  naming.pid = getpid();
  return naming;
}

LogFile::LogFile(std::string severity_name, LogFileNaming naming)
    : severity_name_(std::move(severity_name)), naming_(std::move(naming)) {}

LogFile::~LogFile() {
  Flush();
  if (fd_ >= 0) close(fd_);
}

Status LogFile::Create(time_t now, std::string* path, int* fd) {
  tm t;
  localtime_r(&now, &t);
  std::string name = Sprintf("%s.%s.%s.log.%s.%04d%02d%02d-%02d%02d%02d.%d", naming_.program, naming_.host,
                             naming_.user, severity_name_, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                             t.tm_min, t.tm_sec, naming_.pid);
  // Compares names without their suffix: three files in one second end in "PID", "PID.1" and
  // "PID.2". A new second starts the count over.
  if (name == last_plain_name_) {
    name += Sprintf(".%d", ++same_name_count_);
  } else {
    last_plain_name_ = name;
    same_name_count_ = 0;
  }
  *path = naming_.directory + "/" + name;
  // The names are predictable and the directory is often the shared /tmp:
  // never follow a link planted there onto another file.
  *fd = open(path->c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (*fd < 0) return Status::FromErrno(errno, Sprintf("cannot create log file %s", *path));
  std::string link = naming_.directory + "/" + naming_.program + "." + severity_name_;
  // symlink fails when the name exists, so the old link goes first. The target is the bare file
  // name, resolved in the link's own directory.
  unlink(link.c_str());
  (void)!symlink(name.c_str(), link.c_str());  // the link is a convenience only
  return Status::OK();
}

Status LogFile::Open(time_t now) {
  assert(fd_ < 0);
  int fd;
  std::string path;
  if (Status s = Create(now, &path, &fd); !s.ok()) return s;
  return Start(fd, std::move(path), "<none>", now);
}

Status LogFile::Start(int fd, std::string path, std::string_view previous, time_t now) {
  fd_ = fd;
  path_ = std::move(path);
  buffer_.reserve(kBufferSize);
  tm t;
  localtime_r(&now, &t);
  std::string header =
      Sprintf("Log file created at: %04d/%02d/%02d %02d:%02d:%02d\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
              t.tm_hour, t.tm_min, t.tm_sec) +
      Sprintf("Running on machine: %s\n", naming_.host) + BuildLine() + Sprintf("Previous log: %s\n", previous) +
      "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n";
  // The header goes out at once, so that a new file shows what it is.
  bytes_ = header.size();
  return WriteOut(header);
}

Status LogFile::Write(std::string_view line, uint64_t rotation_limit, time_t now) {
  assert(fd_ >= 0);
  // With a limit of 2000 and 1900 bytes so far, a line of 99 bytes stays and one of 100 rotates.
  if (bytes_ + line.size() >= rotation_limit) {
    // The old file names its successor, so the new one is made first.
    if (Status s = Flush(); !s.ok()) return s;
    std::string next_path;
    int next_fd;
    if (Status s = Create(now, &next_path, &next_fd); !s.ok()) return s;
    // Bypasses the buffer, which the Flush above has emptied, and comes before Start, while fd_
    // and path_ still mean the old file. It is not counted in bytes_.
    Status trailer = WriteOut("Next log: " + next_path + "\nCONTINUED IN NEXT FILE\n");
    close(fd_);
    std::string previous = std::move(path_);
    if (Status s = Start(next_fd, std::move(next_path), previous, now); !s.ok()) return s;
    if (!trailer.ok()) return trailer;
  }
  return Append(line);
}

Status LogFile::Append(std::string_view bytes) {
  bytes_ += bytes.size();
  if (buffer_.size() + bytes.size() > kBufferSize) {
    if (Status s = Flush(); !s.ok()) return s;
  }
  // A nonempty buffer was flushed just above, since this size alone fills kBufferSize, so writing
  // directly keeps the lines in order.
  if (bytes.size() >= kBufferSize) return WriteOut(bytes);
  buffer_.append(bytes);
  return Status::OK();
}

Status LogFile::Flush() {
  if (buffer_.empty() || fd_ < 0) return Status::OK();
  Status status = WriteOut(buffer_);
  buffer_.clear();
  return status;
}

Status LogFile::WriteOut(std::string_view bytes) { return WriteAll(fd_, bytes, path_); }

}  // namespace util::log
