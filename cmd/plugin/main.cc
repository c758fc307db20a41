// s3-csi-plugin: serves the CSI Identity, Controller and Node services of
// the S3 storage plugin on one endpoint.
#include <cstdio>
#include <string>
#include <vector>

#include "pkg/driver/driver.h"
#include "pkg/util/flags.h"
#include "pkg/util/log.h"

int main(int argc, char** argv) {
  util::FlagSet flags(argv[0]);
  util::log::RegisterFlags(&flags);
  std::string endpoint, nodeID;
  flags.String("endpoint", &endpoint, "unix://tmp/csi.sock", "CSI endpoint");
  flags.String("nodeid", &nodeID, "", "node id");
  // Log to standard error unless the command line asks for files; the usage
  // text still shows the flag's registered default.
  (void)flags.Set("logtostderr", "true");

  std::string diagnostics;
  switch (flags.Parse(std::vector<std::string>(argv + 1, argv + argc), &diagnostics)) {
    case util::FlagSet::Outcome::kError:
      fputs(diagnostics.c_str(), stderr);
      return 2;
    case util::FlagSet::Outcome::kHelp:
      fputs(diagnostics.c_str(), stderr);
      return 0;
    case util::FlagSet::Outcome::kOk:
      break;
  }

  driver::New(nodeID, endpoint)->Run();
  return 0;
}
