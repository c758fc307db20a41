#include "test/support/plugin.h"

#include <ftw.h>
#include <stdlib.h>

#include <cstdio>
#include <regex>

#include "pkg/util/format.h"

namespace testsupport {

namespace {

std::string FromEnv(const char* name, const char* fallback) {
  const char* value = getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// "unix:/path" for a socket path that may begin with several slashes.
std::string UnixTarget(const std::string& path) {
  size_t start = path.find_first_not_of('/');
  return "unix:/" + (start == std::string::npos ? "" : path.substr(start));
}

util::Status TargetFromListeningLine(const std::string& line, std::string* target) {
  std::smatch m;
  if (std::regex_search(line, m, std::regex(R"re(UnixAddr\{Name:"([^"]*)")re"))) {
    *target = UnixTarget(m[1]);
    return util::Status::OK();
  }
  if (std::regex_search(line, m, std::regex(R"re(TCPAddr\{IP:"([^"]*)", Port:(\d+))re"))) {
    std::string ip = m[1];
    if (ip == "::" || ip == "0.0.0.0") ip = "127.0.0.1";
    *target = ip.find(':') != std::string::npos ? util::Sprintf("[%s]:%s", ip, m[2].str())
                                                : util::Sprintf("%s:%s", ip, m[2].str());
    return util::Status::OK();
  }
  return util::Errorf("no address in the listening line %q", line);
}

}  // namespace

std::string PluginPath() { return FromEnv("S3_CSI_PLUGIN", S3_CSI_PLUGIN_BUILT); }
std::string CsiCallPath() { return FromEnv("CSI_CALL", CSI_CALL_BUILT); }

std::string MakeTempDir(const std::string& prefix) {
  std::string pattern = FromEnv("TMPDIR", "/tmp") + "/" + prefix + "-XXXXXX";
  return mkdtemp(pattern.data()) != nullptr ? pattern : "";
}

void RemoveTempDir(const std::string& dir) {
  if (dir.empty()) return;
  // FTW_MOUNT keeps the walk on the directory's own file system, so a
  // mount left inside is never emptied; FTW_PHYS never follows links.
  auto remove_entry = [](const char* path, const struct stat*, int, FTW*) {
    remove(path);  // what cannot be removed stays; the walk goes on
    return 0;
  };
  nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

Plugin::Plugin() : dir_(MakeTempDir("plugin-test")) {}

Plugin::~Plugin() {
  process_.Kill();
  RemoveTempDir(dir_);
}

util::Status Plugin::StartRaw(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
  if (dir_.empty()) return util::Status::Error("no private directory");
  std::vector<std::string> argv = {PluginPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return process_.Start(argv, extra_env, dir_);
}

util::Status Plugin::Start(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                           Duration timeout) {
  std::vector<std::string> all = {"--endpoint=" + endpoint()};
  all.insert(all.end(), args.begin(), args.end());
  util::Status status = StartRaw(all, extra_env);
  if (!status.ok()) return status;
  return WaitReady(timeout);
}

util::Status Plugin::WaitReady(Duration timeout) {
  auto deadline = std::chrono::system_clock::now() + timeout;
  std::optional<std::string> line = process_.WaitForLine("Listening for connections on address:", timeout);
  if (!line) return util::Errorf("the plugin did not start listening; its output:\n%s", process_.Stderr());
  util::Status status = TargetFromListeningLine(*line, &target_);
  if (!status.ok()) return status;
  channel_ = grpc::CreateChannel(target_, grpc::InsecureChannelCredentials());
  // A connection is enough: the plugin serves once it accepts one, and no
  // call is made, so the plugin logs nothing that a test did not cause.
  if (!channel_->WaitForConnected(deadline)) {
    return util::Errorf("cannot connect to %s; the plugin's output:\n%s", target_, process_.Stderr());
  }
  return util::Status::OK();
}

std::unique_ptr<grpc::ClientContext> Context(Duration timeout) {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + timeout);
  return context;
}

}  // namespace testsupport
