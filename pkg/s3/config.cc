#include "pkg/s3/config.h"

namespace s3 {

Config ConfigFromSecrets(const std::map<std::string, std::string>& secrets) {
  auto field = [&secrets](const char* key) {
    auto it = secrets.find(key);
    return it == secrets.end() ? std::string() : it->second;
  };
  Config config;
  config.AccessKeyID = field("accessKeyID");
  config.SecretAccessKey = field("secretAccessKey");
  config.Region = field("region");
  config.Endpoint = field("endpoint");
  return config;
}

}  // namespace s3
