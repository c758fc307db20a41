// The node's metrics without a node: the merging of mounts' texts, and the
// counting of FUSE mounts in a mount table.
#include "pkg/mounter/node_metrics.h"

#include <gtest/gtest.h>

#include "pkg/metrics/testing/promtool.h"
#include "pkg/mounter/quillfs_metrics.h"

namespace mounter {
namespace {

using metrics::testing::SumOf;

std::string MountText(const std::string& bucket, const std::string& prefix, int written,
                      const std::string& extra = "") {
  return "# HELP quillfs_mount_info The mount.\n# TYPE quillfs_mount_info gauge\n"
         "quillfs_mount_info{bucket=\"" + bucket + "\",prefix=\"" + prefix + "\"} 1\n"
         "# HELP quillfs_written_bytes_total Written.\n# TYPE quillfs_written_bytes_total counter\n"
         "quillfs_written_bytes_total " + std::to_string(written) + "\n" + extra;
}

TEST(MergeMountMetricsTest, EachMountsSeriesGetItsVolume) {
  const std::vector<std::string> texts = {
      MountText("shared", "pvc-1", 10,
                "# HELP quillfs_store_requests_total Requests.\n"
                "# TYPE quillfs_store_requests_total counter\n"
                "quillfs_store_requests_total{volume=\"forged\",method=\"get\"} 4\n"
                "# HELP s3csi_stages_total Not a mount's to say.\n"
                "# TYPE s3csi_stages_total counter\ns3csi_stages_total 99\n"),
      MountText("whole-bucket", "", 20,
                "# HELP quillfs_store_requests_total Requests.\n"
                "# TYPE quillfs_store_requests_total gauge\n"  // disagrees: dropped
                "quillfs_store_requests_total{method=\"get\"} 7\n"),
      "not an exposition\n",
      "# TYPE quillfs_written_bytes_total counter\nquillfs_written_bytes_total 5\n",  // no mount
  };
  std::string out;
  int refused = 0;
  MergeMountMetrics(texts, &out, &refused);
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(SumOf(out, "quillfs_written_bytes_total", {{"volume", "shared/pvc-1"}}), 10);
  EXPECT_EQ(SumOf(out, "quillfs_written_bytes_total", {{"volume", "whole-bucket"}}), 20);
  EXPECT_EQ(SumOf(out, "quillfs_written_bytes_total"), 30);
  EXPECT_EQ(SumOf(out, "quillfs_store_requests_total", {{"volume", "shared/pvc-1"}}), 4);
  EXPECT_EQ(SumOf(out, "quillfs_store_requests_total", {{"volume", "forged"}}), -1);
  EXPECT_EQ(SumOf(out, "quillfs_store_requests_total"), 4);
  EXPECT_EQ(SumOf(out, "s3csi_stages_total"), -1);
  // One family header for both mounts, as Prometheus wants it.
  EXPECT_EQ(out.find("# TYPE quillfs_written_bytes_total"),
            out.rfind("# TYPE quillfs_written_bytes_total"));
  util::Status lint = metrics::testing::CheckWithPromtool(out);
  EXPECT_TRUE(lint.ok()) << lint.message() << out;
}

TEST(CountFuseMountsTest, OneServerPerConnectionWhateverItsBinds) {
  auto mount = [](unsigned minor, const char* type, const char* path) {
    util::MountInfo info;
    info.major = 0;
    info.minor = minor;
    info.fs_type = type;
    info.mount_point = path;
    return info;
  };
  const std::vector<util::MountInfo> table = {
      mount(40, "fuse.quillfs", "/staging/a"),
      mount(40, "fuse.quillfs", "/pods/1/volumes/a"),  // a bind of the same
      mount(41, "fuse.quillfs", "/staging/b"),
      mount(42, "fuse.s3fs", "/staging/c"),
      mount(43, "fuse.sshfs", "/elsewhere"),
      mount(44, "tmpfs", "/tmp"),
  };
  std::map<std::string, double> counted;
  CountFuseMounts(table, [&](const metrics::Labels& tool, double value) { counted[tool[0]] = value; });
  EXPECT_EQ(counted, (std::map<std::string, double>{{"quillfs", 2}, {"rclone", 0}, {"s3fs", 1}}));
}

}  // namespace
}  // namespace mounter
