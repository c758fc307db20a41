#include "pkg/s3/client.h"

#include <utility>

#include "pkg/s3/endpoint.h"
#include "pkg/s3/region.h"

namespace s3 {

s3Client::s3Client(Config config, std::unique_ptr<ObjectClient> api)
    : Config_(std::move(config)), api_(std::move(api)) {}

util::Status NewClientFromSecret(const std::map<std::string, std::string>& secrets,
                                 std::unique_ptr<s3Client>* out) {
  auto field = [&secrets](const char* key) {
    auto it = secrets.find(key);
    return it == secrets.end() ? std::string() : it->second;
  };
  Config config;
  config.AccessKeyID = field("accessKeyID");
  config.SecretAccessKey = field("secretAccessKey");
  config.Region = field("region");
  config.Endpoint = field("endpoint");
  return NewClient(config, out);
}

util::Status NewClient(const Config& config, std::unique_ptr<s3Client>* out) {
  Endpoint endpoint;
  util::Status s = ParseEndpoint(config.Endpoint, &endpoint);
  if (!s.ok()) return s;
  ObjectClientOptions options;
  options.host = endpoint.host;
  options.secure = endpoint.secure;
  options.access_key_id = config.AccessKeyID;
  options.secret_access_key = config.SecretAccessKey;
  // No region: the request layer derives it from the endpoint or asks the
  // store for each bucket; Config.Region serves bucket creation.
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
