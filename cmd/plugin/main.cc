// s3-csi-plugin: serves the CSI Identity, Controller and Node services of
// the S3 storage plugin on one endpoint.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pkg/driver/driver.h"
#include "pkg/driver/plugin.h"
#include "pkg/util/flags.h"
#include "pkg/util/format.h"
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
  if (!flags.Args().empty()) {
    // A stray word would otherwise silently end the flags before it, so
    // that a flag after it ("word -nodeid=n1") changed nothing.
    std::fprintf(stderr, "%s\n%s",
                 util::Sprintf("unexpected argument %q: the plugin takes flags only", flags.Args()[0]).c_str(),
                 flags.Usage().c_str());
    return 2;
  }

  driver::Driver driver = driver::NewDriver(node_id, endpoint);
  int code = driver::RunPlugin(&driver);
  // Handlers that ignored their cancellation may still run: end without
  // the destructors of what they use.
  util::log::Flush();
  std::_Exit(code);
}
