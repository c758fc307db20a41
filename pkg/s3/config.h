// The store settings of a CSI call (Config) and the mount description of one
// volume (FSMeta): plain records shared by the S3 client, the node service
// and the mounters. Kept apart from the client so that code which only
// reads the settings links no request layer.
#ifndef S3_CONFIG_H_
#define S3_CONFIG_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace s3 {

// Connection settings, taken from the secrets of a CSI request.
struct Config {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string Region;    // empty: none given
  std::string Endpoint;  // URL: scheme, host, optional port
  std::string Mounter;   // FUSE tool when a volume names none
};

// The mount description of one volume.
struct FSMeta {
  std::string BucketName;
  std::string Prefix;
  std::string Mounter;
  std::vector<std::string> MountOptions;
  int64_t CapacityBytes = 0;
};

// The Config of the secret keys "accessKeyID", "secretAccessKey", "region"
// and "endpoint"; absent keys give empty fields, Mounter stays empty, no
// other key is read. Nothing is validated.
Config ConfigFromSecrets(const std::map<std::string, std::string>& secrets);

}  // namespace s3

#endif  // S3_CONFIG_H_
