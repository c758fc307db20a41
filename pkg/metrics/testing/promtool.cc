#include "pkg/metrics/testing/promtool.h"

#include <unistd.h>

#include <cstdlib>

#include "pkg/util/exec.h"
#include "pkg/util/file.h"
#include "pkg/util/format.h"

namespace metrics::testing {

util::Status CheckWithPromtool(const std::string& text) {
  char path[] = "/tmp/promtool-input.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return util::Status::FromErrno(errno, "mkstemp");
  util::Status status = util::WriteAll(fd, text, path);
  close(fd);
  std::string output;
  if (status.ok()) {
    status = util::RunCommandCombined(
        "sh", {"-c", util::Sprintf("promtool check metrics < '%s'", path)}, &output);
  }
  unlink(path);
  if (!status.ok()) return util::Errorf("promtool: %w: %s", status, output);
  return util::Status::OK();
}

}  // namespace metrics::testing
