// The logger's files: one per severity, with a header, a symbolic link to
// the newest file, a 256 KiB write buffer, and rotation into a new file
// before the file would reach its size limit.
#ifndef UTIL_LOG_FILE_H_
#define UTIL_LOG_FILE_H_

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "pkg/util/status.h"

namespace util::log {

// What goes into the names of the files; fixed for the life of a file
// (a rotated file keeps its directory).
struct LogFileNaming {
  std::string directory;  // where files and links are made
  std::string program;    // base name of the program
  std::string host;       // host name up to its first dot
  std::string user;       // user name, non-alphanumerics as "_"
  int pid = 0;

  // Directory "log_dir", else $TMPDIR, else "/tmp"; the rest of this
  // process (defaults "unknownhost", "unknownuser").
  static LogFileNaming ForProcess(std::string_view log_dir);
};

class LogFile {
 public:
  static constexpr size_t kBufferSize = 256 * 1024;

  // `severity_name` is INFO, WARNING, ERROR or FATAL.
  LogFile(std::string severity_name, LogFileNaming naming);
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  // Flushes (ignoring errors) and closes.
  ~LogFile();

  // Makes the first file:
  //   PROGRAM.HOST.USER.log.SEVERITY.YYYYMMDD-hhmmss.PID
  // (mode 0666 less the umask, truncated) with its header, and points the
  // link PROGRAM.SEVERITY at it.
  Status Open(time_t now);

  // Appends `line`. When the bytes in the file plus the line would reach
  // `rotation_limit`, the file ends with "Next log: PATH\n" and
  // "CONTINUED IN NEXT FILE\n" and the line goes to a new file.
  Status Write(std::string_view line, uint64_t rotation_limit, time_t now);

  // Writes the buffer out.
  Status Flush();

  const std::string& path() const { return path_; }

 private:
  // Makes a file and its link; the file is still empty.
  Status Create(time_t now, std::string* path, int* fd);
  // Continues in the new file `fd` with the header.
  Status Start(int fd, std::string path, std::string_view previous, time_t now);
  // Buffers `bytes`, or writes them out at once when they do not fit.
  Status Append(std::string_view bytes);
  Status WriteOut(std::string_view bytes);

  const std::string severity_name_;
  const LogFileNaming naming_;
  int fd_ = -1;
  std::string path_;
  uint64_t bytes_ = 0;  // in the file, buffered bytes included
  std::string buffer_;
  // Rotations within one second would give the same name; they get ".1",
  // ".2", ... so that no file of ours is truncated.
  std::string last_plain_name_;
  int same_name_count_ = 0;
};

}  // namespace util::log

#endif  // UTIL_LOG_FILE_H_
