// Reading the Prometheus text exposition (version 0.0.4), so that the
// plugin can serve the metrics of its quillfs mounts as its own with a label
// added. Written by hand like the writer (metrics.h).
//
// The reader is strict: the text comes from another process, and what the
// plugin serves must stay well-formed whatever that process sends. Every
// sample must follow the "# TYPE" line of its family (for a histogram or
// summary, its _bucket, _sum and _count series too); "# HELP" is optional;
// other comments are skipped; timestamps are dropped.
#ifndef METRICS_EXPOSITION_H_
#define METRICS_EXPOSITION_H_

#include <string>
#include <string_view>
#include <vector>

#include "pkg/metrics/metrics.h"
#include "pkg/util/status.h"

namespace metrics {

struct Sample {
  std::string name;  // the family's name, or it with a histogram's suffix
  Labels label_names;
  Labels label_values;
  double value = 0;
};

struct ParsedFamily {
  std::string name;
  std::string help;
  std::string type;  // counter, gauge, histogram, summary, untyped
  std::vector<Sample> samples;
};

// Parses `text`; an error names the first line that does not parse.
util::Status ParseExposition(std::string_view text, std::vector<ParsedFamily>* out);

// Appends `family` as exposition text: its help and type lines unless
// `header` is false, then its samples.
void WriteFamily(const ParsedFamily& family, bool header, std::string* out);

}  // namespace metrics

#endif  // METRICS_EXPOSITION_H_
