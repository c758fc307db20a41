#include "pkg/metrics/testing/promtool.h"

#include <unistd.h>

#include <cstdlib>

#include "pkg/metrics/exposition.h"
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

double SumOf(const std::string& text, const std::string& name,
             const std::map<std::string, std::string>& labels) {
  std::vector<ParsedFamily> families;
  if (!ParseExposition(text, &families).ok()) return -1;
  double sum = 0;
  bool found = false;
  for (const ParsedFamily& family : families) {
    for (const Sample& sample : family.samples) {
      if (sample.name != name) continue;
      size_t matched = 0;
      for (size_t i = 0; i < sample.label_names.size(); ++i) {
        auto wanted = labels.find(sample.label_names[i]);
        if (wanted != labels.end() && wanted->second == sample.label_values[i]) ++matched;
      }
      if (matched != labels.size()) continue;
      sum += sample.value;
      found = true;
    }
  }
  return found ? sum : -1;
}

}  // namespace metrics::testing
