// A real Prometheus server scrapes the real plugin, which serves its own
// series and those of two quillfs volumes it staged (direct mode, against
// s3rver): a query finds the bytes written through one volume and the
// store requests of the other under the right `volume` labels, and the
// mounts' counters carry on unchanged through a restart of the plugin.
// Runs as root in the loopback-only namespace of test/harness/isolated,
// whose private /csi holds the mounts' metrics sockets.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/metrics/testing/promtool.h"
#include "pkg/util/exec.h"
#include "pkg/util/format.h"
#include "pkg/util/mount.h"
#include "test/support/eventually.h"
#include "test/support/plugin.h"
#include "test/support/process.h"
#include "test/support/s3_servers.h"

namespace {

using metrics::testing::SumOf;
using std::chrono::seconds;

// A TCP port on loopback that nothing listens on just now.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// What curl gets from `url`, with `query` sent as a URL-encoded parameter.
std::string Get(const std::string& url, const std::string& query = "") {
  std::vector<std::string> args = {"-sS", "--max-time", "10"};
  if (!query.empty()) args.insert(args.end(), {"--get", "--data-urlencode", "query=" + query});
  args.push_back(url);
  std::string out;
  util::Status status = util::RunCommand("curl", args, {}, &out);
  return status.ok() ? out : "";
}

class PrometheusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STREQ(getenv("TEST_ISOLATED"), "1") << "run through test/harness/isolated";
    dir_ = testsupport::MakeTempDir("metrics_e2e");
    ASSERT_FALSE(dir_.empty());
    ASSERT_NO_FATAL_FAILURE(StartPlugin());
  }

  void TearDown() override {
    for (const std::string& staging : stagings_) umount2(staging.c_str(), MNT_DETACH);
    for (const std::string& bucket : buckets_) {
      s3test::DeleteBucketAndObjects(s3test::ClientOf(s3test::S3rver())->api(), bucket);
    }
    testsupport::RemoveTempDir(dir_);
  }

  void StartPlugin() {
    plugin_ = std::make_unique<testsupport::Plugin>();
    metrics_port_ = FreePort();
    const char* path = getenv("PATH");
    ASSERT_TRUE(plugin_
                    ->Start({util::Sprintf("--metrics-address=127.0.0.1:%d", metrics_port_)},
                            {std::string("PATH=") + QUILLFS_DIR + ":" + (path ? path : "")})
                    .ok());
    ASSERT_TRUE(plugin_->process().WaitForLine("Serving metrics on", seconds(10)).has_value());
  }

  std::string MetricsUrl() const {
    return util::Sprintf("http://127.0.0.1:%d/metrics", metrics_port_);
  }

  // Stages a fresh prefix-mode volume with quillfs as the plugin's child;
  // answers its id.
  std::string StageVolume(const std::string& name) {
    auto client = s3test::ClientOf(s3test::S3rver());
    std::string bucket = s3test::UniqueBucketName("metrics");
    EXPECT_TRUE(client->CreateBucket(bucket).ok());
    buckets_.push_back(bucket);
    EXPECT_TRUE(client->CreatePrefix(bucket, name).ok());
    const std::string volume_id = bucket + "/" + name;
    const std::string staging = dir_ + "/staging-" + name;
    csi::v1::NodeStageVolumeRequest req;
    req.set_volume_id(volume_id);
    req.set_staging_target_path(staging);
    req.mutable_volume_capability()->mutable_mount();
    for (const auto& [k, v] : s3test::S3rver().secrets()) (*req.mutable_secrets())[k] = v;
    (*req.mutable_volume_context())["options"] = "--no-systemd";
    csi::v1::NodeStageVolumeResponse resp;
    grpc::Status s = plugin_->Node()->NodeStageVolume(testsupport::Context().get(), req, &resp);
    EXPECT_TRUE(s.ok()) << s.error_message();
    stagings_.push_back(staging);
    return volume_id;
  }

  std::string dir_;
  std::unique_ptr<testsupport::Plugin> plugin_;
  int metrics_port_ = 0;
  std::vector<std::string> buckets_;
  std::vector<std::string> stagings_;
};

TEST_F(PrometheusTest, OneScrapeShowsEveryMountUnderItsVolume) {
  const std::string written = StageVolume("pvc-written");
  const std::string listed = StageVolume("pvc-listed");
  const std::string data(12345, 'w');
  {
    std::ofstream out(stagings_[0] + "/file", std::ios::binary);
    out << data;
  }
  ASSERT_EQ(access((stagings_[0] + "/file").c_str(), F_OK), 0);
  struct stat st;
  EXPECT_NE(stat((stagings_[1] + "/nothing-here").c_str(), &st), 0);

  // What the plugin serves passes Prometheus's own check.
  std::string text = Get(MetricsUrl());
  util::Status lint = metrics::testing::CheckWithPromtool(text);
  EXPECT_TRUE(lint.ok()) << lint.message() << text;
  EXPECT_EQ(SumOf(text, "s3csi_stages_total", {{"tool", "quillfs"}, {"mode", "direct"}, {"result", "ok"}}), 2);
  EXPECT_GE(SumOf(text, "s3csi_csi_calls_total", {{"method", "NodeStageVolume"}, {"code", "OK"}}), 2);
  EXPECT_GE(SumOf(text, "s3csi_fuse_mounts", {{"tool", "quillfs"}}), 2);

  // A real Prometheus scrapes it every second.
  const int prometheus_port = FreePort();
  const std::string config = dir_ + "/prometheus.yml";
  std::ofstream(config) << util::Sprintf(
      "global:\n  scrape_interval: 1s\n"
      "scrape_configs:\n  - job_name: plugin\n    static_configs:\n"
      "      - targets: ['127.0.0.1:%d']\n",
      metrics_port_);
  testsupport::Process prometheus;
  ASSERT_TRUE(prometheus
                  .Start({"prometheus", "--config.file=" + config,
                          "--storage.tsdb.path=" + dir_ + "/tsdb",
                          util::Sprintf("--web.listen-address=127.0.0.1:%d", prometheus_port)})
                  .ok());
  const std::string api = util::Sprintf("http://127.0.0.1:%d/api/v1/query", prometheus_port);
  std::string answer;
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        answer = Get(api, util::Sprintf("quillfs_written_bytes_total{volume=\"%s\"}", written));
        return answer.find("\"12345\"]") != std::string::npos;
      },
      seconds(60)))
      << answer << prometheus.Stderr();
  answer = Get(api, util::Sprintf("sum(quillfs_store_requests_total{volume=\"%s\"}) > 0", listed));
  EXPECT_NE(answer.find("\"result\":[{"), std::string::npos) << answer;
  // Each volume's series carry its own label, and only its own.
  answer = Get(api, "count by (volume) (quillfs_mount_info)");
  EXPECT_NE(answer.find("\"volume\":\"" + written + "\""), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"volume\":\"" + listed + "\""), std::string::npos) << answer;
  answer = Get(api, util::Sprintf("quillfs_written_bytes_total{volume=\"%s\"}", listed));
  EXPECT_NE(answer.find("\"0\"]"), std::string::npos) << answer;
  prometheus.Signal(SIGTERM);
  EXPECT_TRUE(prometheus.Wait(seconds(30)).has_value());
}

// Connects to the plugin's metrics port; -1 on failure.
int ConnectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(PrometheusTest, WhatTheEndpointIsSentCannotHarmThePlugin) {
  // Silent clients beyond the endpoint's limit, garbage, a head that never
  // ends: the CSI services answer meanwhile, and once the clients are gone
  // a scrape is answered again.
  std::vector<int> clients;
  for (int i = 0; i < 40; ++i) {
    int fd = ConnectTo(metrics_port_);
    ASSERT_GE(fd, 0);
    if (i % 3 == 0) {
      const std::string garbage = i % 2 == 0 ? std::string(100000, '\xff') : "GET /metrics HTTP/1.1\r\nX: ";
      send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL);
    }
    clients.push_back(fd);
  }
  csi::v1::NodeGetInfoRequest req;
  csi::v1::NodeGetInfoResponse resp;
  EXPECT_TRUE(plugin_->Node()->NodeGetInfo(testsupport::Context().get(), req, &resp).ok());
  for (int fd : clients) close(fd);
  std::string text;
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        text = Get(MetricsUrl());
        return SumOf(text, "s3csi_build_info") == 1;
      },
      seconds(30)))
      << text;
  EXPECT_TRUE(plugin_->process().Wait(std::chrono::milliseconds(1)) == std::nullopt)
      << "the plugin is still running";
}

TEST_F(PrometheusTest, MountCountersCarryOnThroughAPluginRestart) {
  const std::string volume = StageVolume("pvc-restart");
  {
    std::ofstream out(stagings_[0] + "/file", std::ios::binary);
    out << std::string(777, 'r');
  }
  const std::map<std::string, std::string> labels = {{"volume", volume}};
  std::string before = Get(MetricsUrl());
  ASSERT_EQ(SumOf(before, "quillfs_written_bytes_total", labels), 777);
  const double requests = SumOf(before, "quillfs_store_requests_total", labels);

  // The plugin goes, as in an upgrade; its direct-mode quillfs stays.
  plugin_->process().Kill();
  ASSERT_NO_FATAL_FAILURE(StartPlugin());
  std::string after = Get(MetricsUrl());
  EXPECT_EQ(SumOf(after, "quillfs_written_bytes_total", labels), 777);
  EXPECT_EQ(SumOf(after, "quillfs_store_requests_total", labels), requests);
  // The plugin's own counters start anew.
  EXPECT_EQ(SumOf(after, "s3csi_stages_total"), -1);
}

}  // namespace
