// s3-csi-plugin: serves the CSI Identity, Controller and Node services of
// the S3 storage plugin on one endpoint.
#include <string>

#include "pkg/driver/driver.h"
#include "pkg/driver/plugin.h"
#include "pkg/util/flags.h"
#include "pkg/util/log.h"

int main(int argc, char** argv) {
  util::FlagSet flags(argv[0]);
  util::log::RegisterFlags(&flags);
  std::string endpoint, node_id;
  flags.String("endpoint", &endpoint, "unix://tmp/csi.sock", "CSI endpoint");
  flags.String("nodeid", &node_id, "", "node id");
  // Log to standard error unless the command line asks for files; the usage
  // text still shows the flag's registered default.
  (void)flags.Set("logtostderr", "true");

  flags.ParseOrExit(argc, argv);

  driver::Driver driver = driver::NewDriver(node_id, endpoint);
  return driver::RunPlugin(&driver);
}
