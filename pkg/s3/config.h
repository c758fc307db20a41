// The store settings of a CSI call (Config): a plain record shared by the S3
// client, the node service and the mounters. Kept apart from the client so
// that code which only reads the settings links no request layer.
#ifndef S3_CONFIG_H_
#define S3_CONFIG_H_

#include <map>
#include <string>

namespace s3 {

// Connection settings, taken from the secrets of a CSI request.
struct Config {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string Region;    // empty: none given
  std::string Endpoint;  // URL: scheme, host, optional port
};

// The Config of the secret keys "accessKeyID", "secretAccessKey", "region"
// and "endpoint"; absent keys give empty fields, no other key is read.
// Nothing is validated.
Config ConfigFromSecrets(const std::map<std::string, std::string>& secrets);

}  // namespace s3

#endif  // S3_CONFIG_H_
