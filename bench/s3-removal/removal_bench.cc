// Helper of bench/s3-removal/run.sh: fills a prefix with small objects,
// removes it in-process with s3Client::RemovePrefix (the same code
// DeleteVolume runs) and counts what is left.
//
//   bench_s3_removal fill   ENDPOINT ACCESS SECRET BUCKET PREFIX COUNT
//   bench_s3_removal remove ENDPOINT ACCESS SECRET BUCKET PREFIX
//       prints "seconds <elapsed> peak_rss_kib <VmHWM>"
//   bench_s3_removal count  ENDPOINT ACCESS SECRET BUCKET PREFIX
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/s3/client.h"
#include "test/support/s3_servers.h"

namespace {

long PeakRssKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int Fail(const util::Status& s) {
  std::fprintf(stderr, "bench_s3_removal: %s\n", s.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s fill|remove|count ENDPOINT ACCESS SECRET BUCKET PREFIX [COUNT]\n",
                 argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  s3::Config config;
  config.Endpoint = argv[2];
  config.AccessKeyID = argv[3];
  config.SecretAccessKey = argv[4];
  std::string bucket = argv[5];
  std::string prefix = argv[6];
  std::unique_ptr<s3::s3Client> client;
  util::Status s = s3::NewClient(config, &client);
  if (!s.ok()) return Fail(s);

  if (mode == "fill" && argc == 8) {
    bool exists = false;
    s = client->BucketExists(bucket, &exists);
    if (s.ok() && !exists) s = client->CreateBucket(bucket);
    if (s.ok()) s = s3test::PutNumberedObjects(client->api(), bucket, prefix + "/obj-", std::atoi(argv[7]));
    return s.ok() ? 0 : Fail(s);
  }
  if (mode == "remove") {
    auto start = std::chrono::steady_clock::now();
    s = client->RemovePrefix(bucket, prefix);
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!s.ok()) return Fail(s);
    std::printf("seconds %.3f peak_rss_kib %ld\n", elapsed.count(), PeakRssKib());
    return 0;
  }
  if (mode == "count") {
    std::vector<std::string> keys;
    s = s3test::ListKeys(client->api(), bucket, prefix + "/", &keys);
    if (!s.ok()) return Fail(s);
    std::printf("%zu\n", keys.size());
    return 0;
  }
  std::fprintf(stderr, "bench_s3_removal: unknown mode %s\n", mode.c_str());
  return 2;
}
