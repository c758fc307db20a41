// Measures, in one run and against the same S3 server:
//   - the FUSE tool alone: launched by hand with the plugin's own argument
//     list, from launch until its mount point shows up (polled every 1 ms),
//     and until the launched process has exited, handing the mount over to
//     its daemon (the plugin must wait for that exit to learn the outcome);
//   - NodeStageVolume through the plugin's socket with the same tool;
//   - NodeUnstageVolume, which unmounts and waits for the tool to end.
// and prints a table. The plugin's overhead is the difference of the
// medians of the first two.
//
// Usage: bench_node_stage TOOL ENDPOINT ACCESS_KEY SECRET_KEY [OPTIONS]
//   TOOL is s3fs or rclone; OPTIONS the volume's "options" text. The
//   plugin binary is found as the tests find it (S3_CSI_PLUGIN or the build
//   tree's). Bounded: ITERATIONS (default 10) rounds, at most 120 s.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/mounter/mounter.h"
#include "pkg/mounter/rclone.h"
#include "pkg/mounter/s3fs.h"
#include "pkg/s3/client.h"
#include "pkg/util/exec.h"
#include "pkg/util/mount.h"
#include "test/support/plugin.h"

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

[[noreturn]] void Die(const std::string& what) {
  fprintf(stderr, "bench_node_stage: %s\n", what.c_str());
  exit(1);
}

bool Mounted(const std::string& path) {
  bool not_mount = true;
  return util::MountUtil().IsNotMountPoint(path, &not_mount).ok() && !not_mount;
}

// Unmounts `path` and waits until its tool has ended, so that rounds do not
// overlap.
void TakeDown(const std::string& path) {
  if (util::Status s = mounter::FuseUnmount(mounter::SystemHost(), path); !s.ok()) Die(s.message());
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Max(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) Die("usage: bench_node_stage TOOL ENDPOINT ACCESS_KEY SECRET_KEY [OPTIONS]");
  const std::string tool = argv[1];
  s3::Config cfg;
  if (util::Status parsed = s3::ParseEndpoint(argv[2], &cfg.endpoint); !parsed.ok()) Die(parsed.message());
  cfg.access_key_id = argv[3];
  cfg.secret_access_key = argv[4];
  const std::string options = argc > 5 ? argv[5] : "";
  const char* iterations_env = getenv("ITERATIONS");
  const int iterations = iterations_env != nullptr ? atoi(iterations_env) : 10;
  const auto deadline = Clock::now() + std::chrono::seconds(120);

  unsetenv("AWS_CA_BUNDLE");  // makes rclone fail at start
  const std::string work = testsupport::MakeTempDir("bench_node");
  if (work.empty()) Die("no temporary directory");
  setenv("HOME", work.c_str(), 1);  // s3fs's password file, here and in the plugin

  std::unique_ptr<s3::Client> client;
  if (util::Status s = s3::NewClient(cfg, &client); !s.ok()) Die(s.message());
  const std::string bucket = "bench-node-" + tool + "-" + std::to_string(getpid());
  if (util::Status s = client->CreateBucket(bucket); !s.ok()) Die(s.message());

  mounter::FSMeta meta;
  meta.bucket_name = bucket;
  std::istringstream words(options);
  for (std::string w; words >> w;) meta.mount_options.push_back(w);
  const mounter::S3fsMounter s3fs(meta, cfg, mounter::SystemHost());
  const mounter::RcloneMounter rclone(meta, cfg, mounter::SystemHost());

  testsupport::Plugin plugin;
  if (util::Status s = plugin.Start({"--nodeid=bench"}, {"HOME=" + work}); !s.ok()) Die(s.message());
  auto node = plugin.Node();

  std::vector<double> alone, handover, stage, unstage;
  for (int i = 0; i < iterations && Clock::now() < deadline; ++i) {
    // The tool alone.
    const std::string dir = work + "/alone" + std::to_string(i);
    mkdir(dir.c_str(), 0750);
    std::vector<std::string> args;
    std::vector<std::string> env;
    if (tool == "s3fs") {
      if (util::Status s = mounter::WriteS3fsPassword(cfg.access_key_id + ":" + cfg.secret_access_key); !s.ok()) {
        Die(s.message());
      }
      args = s3fs.Args(dir);
    } else {
      args = rclone.Args(dir);
      env = rclone.CredentialEnvironment();
    }
    auto start = Clock::now();
    std::thread launch([&] {
      std::string output;
      if (util::Status s = util::RunCommand(tool, args, env, &output); !s.ok()) Die(s.message() + output);
      handover.push_back(Millis(Clock::now() - start).count());
    });
    while (!Mounted(dir)) {
      if (Clock::now() - start > std::chrono::seconds(10)) Die("the tool did not mount " + dir);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    alone.push_back(Millis(Clock::now() - start).count());
    launch.join();
    TakeDown(dir);

    // Through the plugin.
    const std::string staging = work + "/staging/pv" + std::to_string(i);
    const std::string volume_id = bucket;
    csi::v1::NodeStageVolumeRequest req;
    req.set_volume_id(volume_id);
    req.set_staging_target_path(staging);
    req.mutable_volume_capability()->mutable_mount();
    (*req.mutable_secrets())["accessKeyID"] = cfg.access_key_id;
    (*req.mutable_secrets())["secretAccessKey"] = cfg.secret_access_key;
    (*req.mutable_secrets())["endpoint"] = cfg.endpoint.url;
    (*req.mutable_volume_context())["mounter"] = tool;
    if (!options.empty()) (*req.mutable_volume_context())["options"] = options;
    csi::v1::NodeStageVolumeResponse resp;
    start = Clock::now();
    grpc::Status s = node->NodeStageVolume(testsupport::Context().get(), req, &resp);
    stage.push_back(Millis(Clock::now() - start).count());
    if (!s.ok()) Die("NodeStageVolume: " + s.error_message());

    csi::v1::NodeUnstageVolumeRequest unreq;
    unreq.set_volume_id(volume_id);
    unreq.set_staging_target_path(staging);
    csi::v1::NodeUnstageVolumeResponse unresp;
    start = Clock::now();
    s = node->NodeUnstageVolume(testsupport::Context().get(), unreq, &unresp);
    unstage.push_back(Millis(Clock::now() - start).count());
    if (!s.ok()) Die("NodeUnstageVolume: " + s.error_message());
  }

  (void)client->RemoveBucket(bucket);
  testsupport::RemoveTempDir(work);

  const double overhead = Median(stage) - Median(alone);
  const double overhead_handover = Median(stage) - Median(handover);
  printf("%-8s %-34s %8s %8s %6s\n", "tool", "measure", "median", "max", "runs");
  printf("%-8s %-34s %7.1fms %7.1fms %6zu\n", tool.c_str(), "tool alone: launch to mount point",
         Median(alone), Max(alone), alone.size());
  printf("%-8s %-34s %7.1fms %7.1fms %6zu\n", tool.c_str(), "tool alone: launch to its exit",
         Median(handover), Max(handover), handover.size());
  printf("%-8s %-34s %7.1fms %7.1fms %6zu\n", tool.c_str(), "NodeStageVolume", Median(stage),
         Max(stage), stage.size());
  printf("%-8s %-34s %7.1fms %8s %6s   (goal <= 15 ms: %s)\n", tool.c_str(),
         "overhead over mount point", overhead, "", "", overhead <= 15 ? "met" : "MISSED");
  printf("%-8s %-34s %7.1fms\n", tool.c_str(), "overhead over the tool's exit", overhead_handover);
  printf("%-8s %-34s %7.1fms %7.1fms %6zu\n", tool.c_str(), "NodeUnstageVolume (waits for exit)",
         Median(unstage), Max(unstage), unstage.size());
  return 0;
}
