#include "pkg/s3/client.h"

#include <utility>

#include "pkg/s3/endpoint.h"
#include "pkg/s3/region.h"

namespace s3 {

s3Client::s3Client(Config config, std::unique_ptr<ObjectClient> api)
    : Config_(std::move(config)), api_(std::move(api)) {}

util::Status NewClientFromSecret(const std::map<std::string, std::string>& secrets,
                                 std::unique_ptr<s3Client>* out, util::Deadline deadline) {
  return NewClient(ConfigFromSecrets(secrets), out, deadline);
}

namespace {

util::Status OptionsOf(const Config& config, ObjectClientOptions* options) {
  Endpoint endpoint;
  util::Status s = ParseEndpoint(config.Endpoint, &endpoint);
  if (!s.ok()) return s;
  options->host = endpoint.host;
  options->secure = endpoint.secure;
  options->access_key_id = config.AccessKeyID;
  options->secret_access_key = config.SecretAccessKey;
  // No region: the request layer derives it from the endpoint or asks the
  // store for each bucket; Config.Region serves bucket creation.
  return ObjectClient::CheckOptions(*options);
}

}  // namespace

util::Status ValidateConfig(const Config& config) {
  ObjectClientOptions options;
  return OptionsOf(config, &options);
}

util::Status NewClient(const Config& config, std::unique_ptr<s3Client>* out,
                       util::Deadline deadline) {
  ObjectClientOptions options;
  util::Status s = OptionsOf(config, &options);
  if (!s.ok()) return s;
  options.no_progress_timeout = kStoreNoProgress;
  options.deadline = deadline;
  std::unique_ptr<ObjectClient> api;
  s = ObjectClient::New(options, &api);
  if (!s.ok()) return s;
  out->reset(new s3Client(config, std::move(api)));
  return util::Status::OK();
}

util::Status s3Client::BucketExists(const std::string& bucket, bool* exists) {
  *exists = false;
  util::Status s = api_->HeadBucket(bucket);
  if (s.ok()) {
    *exists = true;
    return s;
  }
  if (ErrorCode(s) == "NoSuchBucket") return util::Status::OK();
  return s;
}

util::Status s3Client::CreateBucket(const std::string& bucket) {
  std::string region = Config_.Region;
  if (region.empty()) region = RegionFromHost(api_->options().host);
  return api_->CreateBucket(bucket, region.empty() ? "us-east-1" : region);
}

util::Status s3Client::CreatePrefix(const std::string& bucket, const std::string& prefix) {
  if (prefix.empty()) return util::Status::OK();
  PutOptions options;
  options.content_type = "application/octet-stream";
  return api_->PutObject(bucket, prefix + "/", "", options, nullptr);
}

}  // namespace s3
