// Checks exposition text with Prometheus's own linter, `promtool check
// metrics` (Debian's package prometheus), so that tests judge our output by
// what Prometheus accepts rather than by what we think it accepts.
#ifndef METRICS_TESTING_PROMTOOL_H_
#define METRICS_TESTING_PROMTOOL_H_

#include <string>

#include "pkg/util/status.h"

namespace metrics::testing {

// OK when promtool finds nothing to say; otherwise its findings.
util::Status CheckWithPromtool(const std::string& text);

}  // namespace metrics::testing

#endif  // METRICS_TESTING_PROMTOOL_H_
