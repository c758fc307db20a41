// What tests need to judge exposition text: Prometheus's own linter,
// `promtool check metrics` (Debian's package prometheus), so that our output
// is judged by what Prometheus accepts rather than by what we think it
// accepts; and the values of chosen series.
#ifndef METRICS_TESTING_PROMTOOL_H_
#define METRICS_TESTING_PROMTOOL_H_

#include <map>
#include <string>

#include "pkg/util/status.h"

namespace metrics::testing {

// OK when promtool finds nothing to say; otherwise its findings.
util::Status CheckWithPromtool(const std::string& text);

// The sum of the samples named `name` in the exposition `text` whose labels
// include `labels`; -1 when the text does not parse or none matches.
double SumOf(const std::string& text, const std::string& name,
             const std::map<std::string, std::string>& labels = {});

}  // namespace metrics::testing

#endif  // METRICS_TESTING_PROMTOOL_H_
