// The store settings of a CSI call (Config): a plain record shared by the S3
// client, the node service and the mounters. Kept apart from the client so
// that code which only reads the settings links no request layer.
#ifndef S3_CONFIG_H_
#define S3_CONFIG_H_

#include <map>
#include <string>

#include "pkg/s3/endpoint.h"
#include "pkg/util/status.h"

namespace s3 {

// Connection settings, taken from the secrets of a CSI request.
struct Config {
  std::string access_key_id;      // empty: anonymous requests
  std::string secret_access_key;  // empty: anonymous requests
  std::string region;             // empty: none given
  Endpoint endpoint;              // parsed once, here
};

// The Config of the secret keys "accessKeyID", "secretAccessKey", "region"
// and "endpoint"; no other key is read, and absent keys give empty fields
// except "endpoint", which is parsed (endpoint.h). Fails with
// kInvalidArgument when the call carried no secrets at all, no "endpoint",
// or one that is not a URL with a host; the message says which.
util::Status ConfigFromSecrets(const std::map<std::string, std::string>& secrets, Config* out);

}  // namespace s3

#endif  // S3_CONFIG_H_
