// Fills a bucket for the benchmarks quickly, straight through our S3
// client: creates the bucket, then writes COUNT small objects named
// PREFIX + a formatted index, 64 requests in flight. Each object carries a
// mode, owner, group and modification time in the user metadata layout of
// s3fs, so that the tools that show them have something to show.
//   populate ENDPOINT BUCKET PREFIX COUNT [PER_DIR]
// With PER_DIR, the objects are spread over directories of PER_DIR files
// ("PREFIX/d0001/f00001"); otherwise they share one ("PREFIX/f00001").
//   populate ENDPOINT BUCKET PREFIX count
//   populate ENDPOINT BUCKET KEY size
// print instead how many files (objects that are not directory markers)
// the bucket lists under PREFIX, or the size of KEY (nothing when it is
// missing): what a benchmark waits for when a tool uploads after close.
//   populate ENDPOINT BUCKET PREFIX remove
// deletes every object under PREFIX, a thousand a request: a benchmark's
// cleanup where a tool's own removal would cost minutes and measure nothing.
// Credentials come from AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/s3/endpoint.h"
#include "pkg/s3/object_api.h"
#include "pkg/util/format.h"

namespace {

int Failed(const util::Status& status) {
  std::fprintf(stderr, "populate: %s\n", status.message().c_str());
  return 1;
}

// Calls `each` with every page the bucket lists under `prefix`.
template <typename Each>
util::Status ForEachPage(s3::ObjectClient& client, const std::string& bucket,
                         const std::string& prefix, Each each) {
  s3::ListRequest request;
  request.prefix = prefix;
  for (;;) {
    s3::ListPage page;
    util::Status status = client.ListObjectsV2(bucket, request, &page);
    if (status.ok()) status = each(page);
    if (!status.ok() || !page.truncated) return status;
    request.continuation_token = page.next_continuation_token;
  }
}

int Count(s3::ObjectClient& client, const std::string& bucket, const std::string& prefix) {
  long files = 0;
  util::Status status = ForEachPage(client, bucket, prefix, [&](const s3::ListPage& page) {
    for (const s3::ObjectInfo& object : page.objects) files += object.key.back() != '/';
    return util::Status::OK();
  });
  if (!status.ok()) return Failed(status);
  std::printf("%ld\n", files);
  return 0;
}

// A page holds at most 1,000 keys, as many as one DeleteObjects takes.
int Remove(s3::ObjectClient& client, const std::string& bucket, const std::string& prefix) {
  long failed = 0;
  util::Status status = ForEachPage(client, bucket, prefix, [&](const s3::ListPage& page) {
    if (page.objects.empty()) return util::Status::OK();
    std::vector<s3::ObjectId> ids;
    for (const s3::ObjectInfo& object : page.objects) ids.push_back({object.key, ""});
    std::vector<s3::DeleteFailure> failures;
    util::Status deleted = client.DeleteObjects(bucket, ids, s3::DeleteOptions(), &failures);
    failed += failures.size();
    return deleted;
  });
  if (!status.ok()) return Failed(status);
  if (failed > 0) {
    std::fprintf(stderr, "populate: %ld objects under %s were not deleted\n", failed, prefix.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: populate ENDPOINT BUCKET PREFIX COUNT [PER_DIR]\n");
    return 2;
  }
  s3::Endpoint endpoint;
  if (!s3::ParseEndpoint(argv[1], &endpoint).ok()) return 2;
  s3::ObjectClientOptions options;
  options.host = endpoint.host;
  options.secure = endpoint.secure;
  const char* key = getenv("AWS_ACCESS_KEY_ID");
  const char* secret = getenv("AWS_SECRET_ACCESS_KEY");
  options.access_key_id = key != nullptr ? key : "";
  options.secret_access_key = secret != nullptr ? secret : "";
  std::unique_ptr<s3::ObjectClient> client;
  util::Status status = s3::ObjectClient::New(options, &client);
  if (!status.ok()) return Failed(status);
  const std::string bucket = argv[2];
  const std::string prefix = argv[3];
  if (std::string(argv[4]) == "count") return Count(*client, bucket, prefix);
  if (std::string(argv[4]) == "remove") return Remove(*client, bucket, prefix);
  if (std::string(argv[4]) == "size") {
    s3::ObjectInfo info;
    if (client->HeadObject(bucket, prefix, &info).ok()) {
      std::printf("%lld\n", static_cast<long long>(info.size));
    }
    return 0;
  }
  const int count = std::atoi(argv[4]);
  const int per_dir = argc == 6 ? std::atoi(argv[5]) : 0;
  client->CreateBucket(bucket, "");  // may exist already
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  const std::string body(4096, 'x');
  s3::PutOptions put;
  put.metadata = {{"mode", "33188"}, {"uid", "1000"}, {"gid", "1000"}, {"mtime", "1700000000"}};
  for (int t = 0; t < 64; ++t) {
    workers.emplace_back([&] {
      for (int i = next++; i < count; i = next++) {
        std::string name = per_dir > 0 ? util::Sprintf("%s/d%04d/f%05d", prefix, i / per_dir, i)
                                       : util::Sprintf("%s/f%05d", prefix, i);
        if (!client->PutObject(bucket, name, body, put, nullptr).ok()) failures++;
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  if (failures > 0) {
    std::fprintf(stderr, "populate: %d of %d objects failed\n", failures.load(), count);
    return 1;
  }
  return 0;
}
