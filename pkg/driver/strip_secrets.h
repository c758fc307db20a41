// The rendering of CSI messages for the call log: JSON in which every field
// marked csi_secret is replaced, so that no credential reaches a log.
#ifndef DRIVER_STRIP_SECRETS_H_
#define DRIVER_STRIP_SECRETS_H_

#include <string>

namespace google::protobuf {
class Message;
}

namespace driver {

// One line of compact JSON for a CSI message: members sorted by name, the
// field names of the definitions, enums and integers as numbers, a oneof as
// {"GroupName":{"MemberName":...}} in upper camel case, and every field
// marked csi_secret that is set replaced by "***stripped***", at any depth.
std::string StripSecretsJSON(const google::protobuf::Message& message);

// Renders a message with StripSecretsJSON when formatted with %s or %v, so
// that a log line pays for the rendering only when it is actually written.
struct StripSecrets {
  const google::protobuf::Message& message;
};
void FormatValue(std::string* out, const StripSecrets& value, bool sharp);

}  // namespace driver

#endif  // DRIVER_STRIP_SECRETS_H_
