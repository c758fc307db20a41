#include "test/support/s3_servers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "pkg/s3/bulk_delete.h"
#include "pkg/util/format.h"

namespace s3test {

s3::Config Server::config() const {
  s3::Config config;
  config.access_key_id = access_key;
  config.secret_access_key = secret_key;
  // The harness's endpoints are fixed URLs that always parse.
  (void)s3::ParseEndpoint(endpoint, &config.endpoint);
  return config;
}

std::map<std::string, std::string> Server::secrets() const {
  return {{"accessKeyID", access_key}, {"secretAccessKey", secret_key}, {"endpoint", endpoint}};
}

const Server& Ceph() {
  static const Server server{"ceph", "http://127.0.0.1:7480", "TESTKEY", "TESTSECRET"};
  return server;
}

const Server& S3rver() {
  static const Server server{"s3rver", "http://127.0.0.1:4569", "S3RVER", "S3RVER"};
  return server;
}

const Server& S3rverLoose() {
  static const Server server{"s3rver_loose", "http://127.0.0.1:4570", "S3RVER", "S3RVER"};
  return server;
}

std::vector<Server> StoreServers() { return {Ceph(), S3rver()}; }

// The generator is shared by all callers, hence the mutex. The mask keeps 40 bits, at most ten hex
// digits.
std::string UniqueBucketName(std::string_view stem) {
  static std::mutex mu;
  static std::mt19937_64 random(std::random_device{}());
  std::lock_guard<std::mutex> lock(mu);
  return util::Sprintf("%s-%x", stem, random() & 0xffffffffffULL);
}

std::unique_ptr<s3::Client> ClientOf(const Server& server) { return ClientOf(server.config()); }

std::unique_ptr<s3::Client> ClientOf(const s3::Config& config) {
  std::unique_ptr<s3::Client> client;
  util::Status s = s3::NewClient(config, &client);
  EXPECT_TRUE(s.ok()) << s.message();
  return client;
}

util::Status PutNumberedObjects(s3::ObjectClient& api, const std::string& bucket,
                                const std::string& prefix, int count) {
  std::atomic<int> next{0};
  std::mutex mu;
  util::Status first_error;
  std::vector<std::thread> writers;
  for (int w = 0; w < 32; ++w) {
    writers.emplace_back([&] {
      // Each thread claims an index by incrementing `next`, so none is written twice. With count
      // 3, indexes 0 to 2 are written and `next` ends at 35, as each of the 32 threads overshoots
      // once.
      for (int i = next++; i < count; i = next++) {
        util::Status s = api.PutObject(bucket, util::Sprintf("%s%05d", prefix, i), "x", {}, nullptr);
        if (!s.ok()) {
          std::lock_guard<std::mutex> lock(mu);
          // Later errors are dropped, and the writers carry on with the remaining objects.
          if (first_error.ok()) first_error = s;
        }
      }
    });
  }
  // Joining first makes it possible to read first_error without the lock.
  for (std::thread& writer : writers) writer.join();
  return first_error;
}

util::Status ListKeys(s3::ObjectClient& api, const std::string& bucket, const std::string& prefix,
                      std::vector<std::string>* keys) {
  keys->clear();
  return s3::ListAllObjects(api, bucket, prefix,
                            [keys](s3::ObjectId object) { keys->push_back(object.key); });
}

void DeleteBucketAndObjects(s3::ObjectClient& api, const std::string& bucket) {
  std::vector<std::string> keys;
  if (!ListKeys(api, bucket, "", &keys).ok()) return;
  // S3 refuses to delete a bucket that still holds objects, so they go first.
  for (const std::string& key : keys) api.DeleteObject(bucket, {key, ""}, {});
  api.DeleteBucket(bucket);
}

}  // namespace s3test
