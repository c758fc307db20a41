#include "pkg/s3/signer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <map>

namespace s3 {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

std::string Hex(const unsigned char* data, size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHexLower[data[i] >> 4]);
    out.push_back(kHexLower[data[i] & 15]);
  }
  return out;
}

// Returns the raw 32 digest bytes, not hex, because SigningKey feeds each result in as the next
// key. The bytes may include zeros, so the length is passed on explicitly.
std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &len);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Trims the value and folds runs of blanks into one, as the signature wants.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank is only remembered here and written once another character follows, which drops
      // trailing blanks; the test on out drops leading ones. "  a   b " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Header names in signing order, each with its values joined by ','.
std::map<std::string, std::string> CanonicalHeaderMap(const HeaderList& headers) {
  // The map sorts by lower-cased name, and names that differ only in case share one entry, with
  // values joined in the order given.
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) {
    std::string& joined = out[Lower(name)];
    if (!joined.empty()) joined.push_back(',');
    joined += CanonicalValue(value);
  }
  return out;
}

}  // namespace

// Works byte by byte, so a two-byte UTF-8 character becomes two escapes: C3 BC gives "%C3%BC". The
// hex digits must be upper case for the signature. keep_slash is for paths, where '/' separates
// segments; CanonicalQuery passes false.
std::string UriEncode(std::string_view s, bool keep_slash) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 15]);
    }
  }
  return out;
}

std::string UriDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The bounds test comes first so both digits exist before they are read. A '%' without two hex
    // digits after it is copied as it stands, and '+' is not turned into a space. For "%41", 4 *
    // 16 + 1 gives 65, 'A'.
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return Hex(digest, sizeof digest);
}

std::string Md5Base64(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  // The 16 MD5 bytes encode to 24 characters plus the terminating NUL that EVP_EncodeBlock writes
  // but leaves out of n.
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<const char*>(b64), static_cast<size_t>(n));
}

std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query) {
    encoded.emplace_back(UriEncode(name, false), UriEncode(value, false));
  }
  // Sorting must follow encoding, since escapes change the order: '-' sorts before '/', but "%2F"
  // sorts before "-". Equal names are ordered by value.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out.push_back('&');
    out += name;
    out.push_back('=');
    out += value;
  }
  return out;
}

// Takes canonical_uri and payload_hash as given, so the caller must have encoded the path and
// hashed the body already.
std::string CanonicalRequest(const SigningInput& in) {
  auto headers = CanonicalHeaderMap(in.headers);
  std::string out = in.method + "\n" + in.canonical_uri + "\n" + CanonicalQuery(in.query) + "\n";
  std::string signed_names;
  for (const auto& [name, value] : headers) {
    out += name + ":" + value + "\n";
    if (!signed_names.empty()) signed_names.push_back(';');
    signed_names += name;
  }
  // Every header line ends with its own newline, so this extra one forms the blank line that
  // closes the header block.
  out += "\n" + signed_names + "\n" + in.payload_hash;
  return out;
}

std::string StringToSign(std::string_view amz_date, std::string_view region,
                         std::string_view service, std::string_view canonical_request) {
  std::string scope = std::string(amz_date.substr(0, 8)) + "/" + std::string(region) + "/" +
                      std::string(service) + "/aws4_request";
  return "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + scope + "\n" +
         Sha256Hex(canonical_request);
}

// Each HMAC is the key of the next, so the result is bound to one day, region and service. The
// date must be the same eight characters that StringToSign puts in the scope.
std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service) {
  std::string key = HmacSha256("AWS4" + std::string(secret), date);
  key = HmacSha256(key, region);
  key = HmacSha256(key, service);
  return HmacSha256(key, "aws4_request");
}

std::string Authorization(const SigningInput& in, const Credentials& creds,
                          std::string_view amz_date, std::string_view region,
                          std::string_view service) {
  std::string date(amz_date.substr(0, 8));
  std::string to_sign = StringToSign(amz_date, region, service, CanonicalRequest(in));
  std::string raw = HmacSha256(SigningKey(creds.secret_access_key, date, region, service), to_sign);
  std::string signature = Hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  // This list has to equal the one inside the canonical request, so both are built from
  // CanonicalHeaderMap in its sorted order.
  std::string signed_names;
  for (const auto& [name, value] : CanonicalHeaderMap(in.headers)) {
    if (!signed_names.empty()) signed_names.push_back(';');
    signed_names += name;
  }
  return "AWS4-HMAC-SHA256 Credential=" + creds.access_key_id + "/" + date + "/" +
         std::string(region) + "/" + std::string(service) +
         "/aws4_request, SignedHeaders=" + signed_names + ", Signature=" + signature;
}

}  // namespace s3
