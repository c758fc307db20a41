// AWS Signature Version 4: canonical request, string to sign, signing key and
// the Authorization header. Written by hand: no C++ S3 SDK is packaged for
// Debian.
#ifndef S3_SIGNER_H_
#define S3_SIGNER_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace s3 {

// Percent-encodes as S3 expects: unreserved characters (A-Z a-z 0-9 - . _ ~)
// stay, everything else becomes %XX (upper-case hex); '/' stays when
// `keep_slash` (object key paths).
std::string UriEncode(std::string_view s, bool keep_slash);
// Reverses %XX escapes ('+' stays '+'). Malformed escapes are kept as they
// are.
std::string UriDecode(std::string_view s);

// Hex SHA-256 of `data` (lower case).
std::string Sha256Hex(std::string_view data);
// Base64 of the MD5 digest of `data`, as the Content-MD5 header wants it.
std::string Md5Base64(std::string_view data);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SigningInput {
  std::string method;
  // Already encoded path ("/bucket/a%20key").
  std::string canonical_uri;
  // Raw (not yet encoded) query parameters, in any order; a parameter
  // without a value (the "delete" sub-resource) has an empty value.
  std::vector<std::pair<std::string, std::string>> query;
  // Headers to sign, including host and x-amz-date; names in any case.
  HeaderList headers;
  // Hex SHA-256 of the payload, or "UNSIGNED-PAYLOAD".
  std::string payload_hash;
};

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
};

// The canonical query string: encoded names and values, sorted, joined by &.
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);
std::string CanonicalRequest(const SigningInput& in);
// `amz_date` as 20150830T123600Z.
std::string StringToSign(std::string_view amz_date, std::string_view region,
                         std::string_view service, std::string_view canonical_request);
// The raw (binary) signing key.
std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service);
// The value of the Authorization header.
std::string Authorization(const SigningInput& in, const Credentials& creds,
                          std::string_view amz_date, std::string_view region,
                          std::string_view service);

}  // namespace s3

#endif  // S3_SIGNER_H_
