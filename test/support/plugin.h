// The real s3-csi-plugin binary as a child process, for process-level tests
// of the whole plugin.
//
//   testsupport::Plugin plugin;                       // private temp dir
//   ASSERT_TRUE(plugin.Start({"-v=5"}).ok());         // adds --endpoint
//   auto identity = plugin.Identity();                // typed stubs
//   ... plugin.process().WaitForLine("GRPC call: ...", 5s) ...
//
// The binary is $S3_CSI_PLUGIN if set, else the one this build tree made.
// Each Plugin has a private directory (under $TMPDIR or /tmp) that holds its
// socket and is removed by the destructor, which also kills the plugin; the
// removal never crosses into a mounted file system (an entry on another
// device is left alone, with everything on the way to it).
#ifndef TEST_SUPPORT_PLUGIN_H_
#define TEST_SUPPORT_PLUGIN_H_

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <vector>

#include "proto/csi/v1/csi.grpc.pb.h"
#include "test/support/process.h"

namespace testsupport {

// The plugin binary and the csi-call client of this build tree (or of the
// environment variables S3_CSI_PLUGIN and CSI_CALL).
std::string PluginPath();
std::string CsiCallPath();

// Makes a fresh private directory; empty on failure.
std::string MakeTempDir(const std::string& prefix);
// Removes `dir` and its contents, staying on the file system of `dir`.
void RemoveTempDir(const std::string& dir);

class Plugin {
 public:
  Plugin();
  ~Plugin();

  // The private directory, the socket path in it, and the endpoint for it.
  const std::string& dir() const { return dir_; }
  std::string socket_path() const { return dir_ + "/csi.sock"; }
  std::string endpoint() const { return "unix://" + socket_path(); }

  // Starts the plugin with "--endpoint=<endpoint()>" followed by `args`,
  // `extra_env` added to its environment, and waits until it accepts a
  // connection (no call is made, so nothing is logged for it).
  util::Status Start(const std::vector<std::string>& args = {}, const std::vector<std::string>& extra_env = {},
                     Duration timeout = std::chrono::seconds(30));

  // Starts the plugin with exactly `args`, working in the private
  // directory; does not wait.
  util::Status StartRaw(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {});

  // Waits for the listening line and connects to the address it names
  // (unix path, or tcp IP and port).
  util::Status WaitReady(Duration timeout = std::chrono::seconds(30));

  // The gRPC target of the listening plugin (after WaitReady).
  const std::string& target() const { return target_; }
  std::shared_ptr<grpc::Channel> channel() const { return channel_; }
  std::unique_ptr<csi::v1::Identity::Stub> Identity() const { return csi::v1::Identity::NewStub(channel_); }
  std::unique_ptr<csi::v1::Controller::Stub> Controller() const { return csi::v1::Controller::NewStub(channel_); }
  std::unique_ptr<csi::v1::Node::Stub> Node() const { return csi::v1::Node::NewStub(channel_); }

  Process& process() { return process_; }

 private:
  std::string dir_;
  Process process_;
  std::string target_;
  std::shared_ptr<grpc::Channel> channel_;
};

// A client context whose deadline is `timeout` from now.
std::unique_ptr<grpc::ClientContext> Context(Duration timeout = std::chrono::seconds(30));

}  // namespace testsupport

#endif  // TEST_SUPPORT_PLUGIN_H_
