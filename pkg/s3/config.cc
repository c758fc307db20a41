#include "pkg/s3/config.h"

#include "pkg/util/format.h"

namespace s3 {

util::Status ConfigFromSecrets(const std::map<std::string, std::string>& secrets, Config* out) {
  if (secrets.empty()) {
    // What a provisioner sends once the storage class's Secret is gone.
    return util::Status::WithCode(
        util::Code::kInvalidArgument,
        "the call carried no secrets: the store's \"endpoint\" and credentials come from the "
        "Secret the storage class names");
  }
  auto field = [&secrets](const char* key) {
    auto it = secrets.find(key);
    return it == secrets.end() ? std::string() : it->second;
  };
  const std::string endpoint = field("endpoint");
  if (endpoint.empty()) {
    return util::Status::WithCode(util::Code::kInvalidArgument,
                                  "the call's secrets have no \"endpoint\": the store's URL, such as \"https://host:port\"");
  }
  Config config;
  if (util::Status s = ParseEndpoint(endpoint, &config.endpoint); !s.ok()) {
    return util::Status::WithCode(util::Code::kInvalidArgument, s.message());
  }
  config.access_key_id = field("accessKeyID");
  config.secret_access_key = field("secretAccessKey");
  config.region = field("region");
  *out = std::move(config);
  return util::Status::OK();
}

}  // namespace s3
