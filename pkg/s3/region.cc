/*
 * Reads a host name as text, with no lookup, to find an AWS region and to choose request
 * addressing. Both host functions first drop the port and lower the case, then match on the domain
 * suffix. RegionFromHost goes on to split what precedes the suffix into labels and searches them
 * from the left.
 */
#include "pkg/s3/region.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace s3 {
namespace {

std::string_view WithoutPort(std::string_view host) {
  // A bracketed IPv6 literal contains colons itself, so it is cut after ']' instead. With no ']',
  // npos + 1 wraps to 0 and the result is empty.
  if (!host.empty() && host.front() == '[') return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string RegionFromHost(std::string_view host) {
  std::string name = Lower(WithoutPort(host));
  std::string_view rest;
  if (EndsWith(name, ".amazonaws.com")) {
    rest = std::string_view(name).substr(0, name.size() - std::string_view(".amazonaws.com").size());
  } else if (EndsWith(name, ".amazonaws.com.cn")) {
    rest = std::string_view(name).substr(0, name.size() - std::string_view(".amazonaws.com.cn").size());
  } else {
    return "";
  }
  // rest: "s3", "s3.<region>", "s3-<region>", "s3.dualstack.<region>",
  // "s3-fips.<region>", possibly after a bucket's labels.
  std::vector<std::string_view> labels;
  // The labels are views into name, hence the string copies on return. The <= lets an empty rest
  // yield one empty label.
  for (size_t start = 0; start <= rest.size();) {
    size_t dot = std::min(rest.find('.', start), rest.size());
    labels.push_back(rest.substr(start, dot - start));
    start = dot + 1;
  }
  for (size_t i = 0; i < labels.size(); ++i) {
    std::string_view label = labels[i];
    if (label == "s3-external-1") return "us-east-1";
    if (label == "s3" || label == "s3-fips") {
      size_t next = i + 1;
      if (next < labels.size() && labels[next] == "dualstack") ++next;
      // The region must be the last label: "s3.dualstack.ap-south-1" moves next from 1 to 2, and 2
      // + 1 equals the three labels.
      if (next + 1 == labels.size()) return std::string(labels[next]);
      // The global "s3.amazonaws.com" serves buckets of every region: ask.
      return "";
    }
    // Requiring the last label keeps a bucket such as "s3-logs" in front of "s3.us-west-2" from
    // being read as a region.
    if (label.substr(0, 3) == "s3-" && i + 1 == labels.size()) {
      return std::string(label.substr(3));
    }
  }
  return "";
}

bool IsVirtualHostEndpoint(std::string_view host) {
  std::string name = Lower(WithoutPort(host));
  return EndsWith(name, ".amazonaws.com") || EndsWith(name, ".amazonaws.com.cn") ||
         name == "storage.googleapis.com" || EndsWith(name, ".aliyuncs.com");
}

bool IsDnsCompatibleBucket(std::string_view bucket, bool secure) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  if (bucket.find("..") != std::string_view::npos) return false;
  if (secure && bucket.find('.') != std::string_view::npos) return false;
  for (char c : bucket) {
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) ||
          c == '-' || c == '.')) {
      return false;
    }
  }
  return true;
}

std::string NormalizeLocation(std::string_view location) {
  if (location.empty() || location == "default") return "us-east-1";
  if (location == "EU") return "eu-west-1";
  return std::string(location);
}

}  // namespace s3
