// s3-csi-plugin: serves the CSI Identity, Controller and Node services of
// the S3 storage plugin on one endpoint.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pkg/driver/driver.h"
#include "pkg/driver/plugin.h"
#include "pkg/mounter/node_settings.h"
#include "pkg/mounter/quillfs.h"
#include "pkg/util/flags.h"
#include "pkg/util/format.h"
#include "pkg/util/log.h"

namespace {

// The node's settings, checked: "" on success, else why not.
std::string CheckNodeSettings(const mounter::NodeSettings& settings,
                              const std::string& inline_staging_dir) {
  const std::string& dir = settings.quillfs_cache_dir;
  if (!dir.empty() && dir[0] != '/') {
    return util::Sprintf("invalid value %q for flag -quillfs-cache-dir: not an absolute path", dir);
  }
  if (inline_staging_dir[0] != '/') {
    return util::Sprintf("invalid value %q for flag -inline-staging-dir: not an absolute path",
                         inline_staging_dir);
  }
  if (settings.quillfs_cache_size != 0 && settings.quillfs_cache_size < (1 << 20)) {
    return util::Sprintf("invalid value %d for flag -quillfs-cache-size: less than 1M",
                         settings.quillfs_cache_size);
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  util::FlagSet flags(argv[0]);
  util::log::RegisterFlags(&flags);
  std::string endpoint, node_id, metrics_address, inline_staging_dir;
  mounter::NodeSettings node_settings;
  flags.String("endpoint", &endpoint, "unix://tmp/csi.sock", "CSI endpoint");
  flags.String("nodeid", &node_id, "", "node id");
  flags.String("metrics-address", &metrics_address, "",
               "serve Prometheus metrics at /metrics on this address (host:port, or unix:PATH); "
               "empty: none");
  flags.String("quillfs-cache-dir", &node_settings.quillfs_cache_dir, "",
               "node cache of every quillfs volume: an absolute path on the node's disk, the "
               "same on the host and in the plugin (empty: no cache)");
  flags.Size("quillfs-cache-size", &node_settings.quillfs_cache_size, 0,
             "disk space of the node cache, for all volumes together (e.g. 20G; 0: quillfs's "
             "default, 1G)");
  flags.String("inline-staging-dir", &inline_staging_dir, "",
               "where inline volumes of pods are mounted before they are bound into the pod: an "
               "absolute path, the same on the host and in the plugin (empty: PLUGIN_DIR/inline)");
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
  if (inline_staging_dir.empty()) inline_staging_dir = mounter::PluginDir() + "/inline";
  if (std::string error = CheckNodeSettings(node_settings, inline_staging_dir); !error.empty()) {
    std::fprintf(stderr, "%s\n%s", error.c_str(), flags.Usage().c_str());
    return 2;
  }

  driver::Driver driver = driver::NewDriver(node_id, endpoint);
  driver.node_settings = node_settings;
  driver.inline_staging_dir = inline_staging_dir;
  int code = driver::RunPlugin(&driver, metrics_address);
  // Handlers that ignored their cancellation may still run: end without
  // the destructors of what they use.
  util::log::Flush();
  std::_Exit(code);
}
