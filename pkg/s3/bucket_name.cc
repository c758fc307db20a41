#include "pkg/s3/bucket_name.h"

#include <arpa/inet.h>

#include <cctype>
#include <string>

namespace s3 {
namespace {

util::Status Check(std::string_view name, bool strict) {
  if (name.empty()) return util::Status::Error("Bucket name cannot be empty");
  if (name.size() < 3) return util::Status::Error("Bucket name cannot be shorter than 3 characters");
  if (name.size() > 63) return util::Status::Error("Bucket name cannot be longer than 63 characters");
  in_addr addr;
  if (inet_pton(AF_INET, std::string(name).c_str(), &addr) == 1) {
    return util::Status::Error("Bucket name cannot be an ip address");
  }
  if (name.find("..") != std::string_view::npos || name.find(".-") != std::string_view::npos ||
      name.find("-.") != std::string_view::npos) {
    return util::Status::Error("Bucket name contains invalid characters");
  }
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool edge = i == 0 || i + 1 == name.size();
    bool ok = std::islower(c) || std::isdigit(c) || (!strict && std::isupper(c));
    if (!edge) ok = ok || c == '.' || c == '-' || (!strict && c == '_');
    if (!ok) return util::Status::Error("Bucket name contains invalid characters");
  }
  return util::Status::OK();
}

}  // namespace

util::Status CheckBucketName(std::string_view name) { return Check(name, false); }

util::Status CheckNewBucketName(std::string_view name) { return Check(name, true); }

}  // namespace s3
