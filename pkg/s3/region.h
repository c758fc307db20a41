// What the endpoint's host name tells about region and addressing: public
// clouds name the region in their S3 host names and want virtual-host style
// requests; every other store gets path-style requests and is asked for a
// bucket's region with GetBucketLocation.
#ifndef S3_REGION_H_
#define S3_REGION_H_

#include <string>
#include <string_view>

namespace s3 {

// The region named by an AWS S3 endpoint host ("s3.eu-west-1.amazonaws.com",
// "s3-eu-west-1.amazonaws.com", "s3.dualstack.eu-west-1.amazonaws.com"), or
// "" for any other host, including the global "s3.amazonaws.com" whose
// buckets live in any region. A port is ignored.
std::string RegionFromHost(std::string_view host);

// Whether the host is a public cloud's own S3 endpoint (AWS, Google Cloud
// Storage, Alibaba OSS), which is addressed virtual-host style.
bool IsVirtualHostEndpoint(std::string_view host);

// Whether the bucket can be the first label(s) of a host name: lower case,
// no '_', no "..", and no '.' over TLS (the certificate would not match).
bool IsDnsCompatibleBucket(std::string_view bucket, bool secure);

// The signing region for a LocationConstraint answer: "" and "default" are
// us-east-1, "EU" is eu-west-1, anything else is itself.
std::string NormalizeLocation(std::string_view location);

}  // namespace s3

#endif  // S3_REGION_H_
