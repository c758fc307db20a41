// Fills a prefix of a bucket with many small objects, 32 PUTs in flight,
// for the deletion benchmark.
//
//   bench_fill_objects ENDPOINT BUCKET PREFIX COUNT
//
// Keys are PREFIX/NNNNN. Credentials come from AWS_ACCESS_KEY_ID and
// AWS_SECRET_ACCESS_KEY; the bucket must exist. Exits non-zero when a PUT
// fails.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "pkg/s3/client.h"
#include "test/support/s3_servers.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s ENDPOINT BUCKET PREFIX COUNT\n", argv[0]);
    return 2;
  }
  s3::Config config;
  if (util::Status parsed = s3::ParseEndpoint(argv[1], &config.endpoint); !parsed.ok()) {
    std::fprintf(stderr, "%s\n", parsed.message().c_str());
    return 2;
  }
  const char* access_key = std::getenv("AWS_ACCESS_KEY_ID");
  const char* secret_key = std::getenv("AWS_SECRET_ACCESS_KEY");
  config.access_key_id = access_key != nullptr ? access_key : "";
  config.secret_access_key = secret_key != nullptr ? secret_key : "";
  const int count = std::atoi(argv[4]);
  if (count <= 0) {
    std::fprintf(stderr, "COUNT must be positive\n");
    return 2;
  }
  std::unique_ptr<s3::Client> client;
  util::Status status = s3::NewClient(config, &client);
  if (status.ok()) status = s3test::PutNumberedObjects(client->api(), argv[2], std::string(argv[3]) + "/", count);
  if (!status.ok()) {
    std::fprintf(stderr, "%s\n", status.message().c_str());
    return 1;
  }
  return 0;
}
