// The S3 servers of the test harness (test/harness/README.md) and helpers for
// tests that talk to them.
#ifndef TEST_SUPPORT_S3_SERVERS_H_
#define TEST_SUPPORT_S3_SERVERS_H_

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/s3/client.h"

namespace s3test {

struct Server {
  std::string name;  // the ctest fixture: "ceph", "s3rver", "s3rver_loose"
  std::string endpoint;
  std::string access_key;
  std::string secret_key;

  s3::Config config() const;
  std::map<std::string, std::string> secrets() const;
};

const Server& Ceph();
const Server& S3rver();
const Server& S3rverLoose();
// The servers store-facing tests run against: Ceph and s3rver.
std::vector<Server> StoreServers();

// A fresh bucket name: `stem` (lower case, short) and a random suffix.
std::string UniqueBucketName(std::string_view stem);

// A client of `server`, or of a store that `config` describes (fails the
// test on error, answering nullptr).
std::unique_ptr<s3::Client> ClientOf(const Server& server);
std::unique_ptr<s3::Client> ClientOf(const s3::Config& config);

// Writes `count` small objects named `<prefix><index, 5 digits>` with up to
// 32 requests in flight.
util::Status PutNumberedObjects(s3::ObjectClient& api, const std::string& bucket,
                                const std::string& prefix, int count);
// Every key of the bucket under `prefix`, in listing order.
util::Status ListKeys(s3::ObjectClient& api, const std::string& bucket, const std::string& prefix,
                      std::vector<std::string>* keys);
// Deletes every object and the bucket; quietly ignores a missing bucket.
void DeleteBucketAndObjects(s3::ObjectClient& api, const std::string& bucket);

inline void PrintTo(const Server& server, std::ostream* out) { *out << server.name; }

// Names parameterized tests after the server:
//   INSTANTIATE_TEST_SUITE_P(Servers, T, ValuesIn(StoreServers()), ServerName);
template <typename Info>
std::string ServerName(const Info& info) {
  return info.param.name;
}

}  // namespace s3test

#endif  // TEST_SUPPORT_S3_SERVERS_H_
