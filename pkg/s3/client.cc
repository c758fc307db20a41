#include "pkg/s3/client.h"

#include <utility>

#include "pkg/s3/region.h"

namespace s3 {

Client::Client(Config config, std::unique_ptr<ObjectClient> api)
    : config_(std::move(config)), api_(std::move(api)) {}

util::Status NewClient(const Config& config, std::unique_ptr<Client>* out,
                       util::Deadline deadline) {
  ObjectClientOptions options;
  options.host = config.endpoint.host;
  options.secure = config.endpoint.secure;
  options.access_key_id = config.access_key_id;
  options.secret_access_key = config.secret_access_key;
  // No region: the request layer derives it from the endpoint or asks the
  // store for each bucket; Config.region serves bucket creation.
  options.no_progress_timeout = kStoreNoProgress;
  options.deadline = deadline;
  std::unique_ptr<ObjectClient> api;
  util::Status s = ObjectClient::New(options, &api);
  if (!s.ok()) return s;
  out->reset(new Client(config, std::move(api)));
  return util::Status::OK();
}

util::Status ClientFactory::Open(const Config& config, util::Deadline deadline,
                                 std::unique_ptr<VolumeStore>* out) {
  std::unique_ptr<Client> client;
  util::Status s = NewClient(config, &client, deadline);
  if (s.ok()) *out = std::move(client);
  return s;
}

util::Status Client::BucketExists(const std::string& bucket, bool* exists) {
  *exists = false;
  util::Status s = api_->HeadBucket(bucket);
  if (s.ok()) {
    *exists = true;
    return s;
  }
  if (ErrorCode(s) == "NoSuchBucket") return util::Status::OK();
  return s;
}

util::Status Client::CreateBucket(const std::string& bucket) {
  std::string region = config_.region;
  if (region.empty()) region = RegionFromHost(api_->options().host);
  return api_->CreateBucket(bucket, region.empty() ? "us-east-1" : region);
}

util::Status Client::CreatePrefix(const std::string& bucket, const std::string& prefix) {
  if (prefix.empty()) return util::Status::OK();
  PutOptions options;
  options.content_type = "application/octet-stream";
  return api_->PutObject(bucket, prefix + "/", "", options, nullptr);
}

}  // namespace s3
