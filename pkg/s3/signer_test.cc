// Signature Version 4 against the published AWS test-suite vectors and the
// S3 examples of the AWS documentation.
#include "pkg/s3/signer.h"

#include <gtest/gtest.h>

namespace s3 {
namespace {

constexpr char kEmptyHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Vector {
  const char* name;
  Credentials creds;
  const char* date;
  const char* service;
  SigningInput input;
  const char* signature;
};

const Credentials kSuite{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
const Credentials kS3Docs{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};

HeaderList SuiteHeaders(HeaderList extra = {}) {
  extra.insert(extra.begin(), {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}});
  return extra;
}

std::vector<Vector> Vectors() {
  return {
      {"get-vanilla", kSuite, "20150830T123600Z", "service",
       {"GET", "/", {}, SuiteHeaders(), kEmptyHash},
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case", kSuite, "20150830T123600Z", "service",
       {"GET", "/", {{"Param2", "value2"}, {"Param1", "value1"}}, SuiteHeaders(), kEmptyHash},
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"post-vanilla", kSuite, "20150830T123600Z", "service",
       {"POST", "/", {}, SuiteHeaders(), kEmptyHash},
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"get-unreserved", kSuite, "20150830T123600Z", "service",
       {"GET", UriEncode("/-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", true),
        {}, SuiteHeaders(), kEmptyHash},
       "07ef7494c76fa4850883e2b006601f940f8a34d404d0cfa977f52a65bbf5f24f"},
      {"post-header-value-case", kSuite, "20150830T123600Z", "service",
       {"POST", "/", {}, SuiteHeaders({{"My-Header1", "VALUE1"}}), kEmptyHash},
       "cdbc9802e29d2942e5e10b5bccfdd67c5f22c7c4e8ae67b53629efa58b974b7d"},
      {"get-header-value-trim", kSuite, "20150830T123600Z", "service",
       {"GET", "/", {}, SuiteHeaders({{"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}}),
        kEmptyHash},
       "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
      {"post-x-www-form-urlencoded", kSuite, "20150830T123600Z", "service",
       {"POST", "/", {}, SuiteHeaders({{"Content-Type", "application/x-www-form-urlencoded"}}),
        Sha256Hex("Param1=value1")},
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
      {"s3-get-object-range", kS3Docs, "20130524T000000Z", "s3",
       {"GET", "/test.txt", {},
        {{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"},
         {"x-amz-content-sha256", kEmptyHash}, {"x-amz-date", "20130524T000000Z"}},
        kEmptyHash},
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"s3-put-object", kS3Docs, "20130524T000000Z", "s3",
       {"PUT", UriEncode("/test$file.text", true), {},
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"x-amz-date", "20130524T000000Z"},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
         {"x-amz-content-sha256", Sha256Hex("Welcome to Amazon S3.")}},
        Sha256Hex("Welcome to Amazon S3.")},
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"s3-get-bucket-lifecycle", kS3Docs, "20130524T000000Z", "s3",
       {"GET", "/", {{"lifecycle", ""}},
        {{"Host", "examplebucket.s3.amazonaws.com"}, {"x-amz-date", "20130524T000000Z"},
         {"x-amz-content-sha256", kEmptyHash}},
        kEmptyHash},
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"s3-list-objects", kS3Docs, "20130524T000000Z", "s3",
       {"GET", "/", {{"max-keys", "2"}, {"prefix", "J"}},
        {{"Host", "examplebucket.s3.amazonaws.com"}, {"x-amz-date", "20130524T000000Z"},
         {"x-amz-content-sha256", kEmptyHash}},
        kEmptyHash},
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
      // A key with a blank, a non-ASCII letter, '+' and '~' (reference
      // signature computed with botocore's S3 signer).
      {"s3-key-encoding", kS3Docs, "20240101T000000Z", "s3",
       {"PUT", UriEncode("/bucket/a b/\xc3\xbc+~.txt", true), {},
        {{"Host", "127.0.0.1:7480"}, {"X-Amz-Content-SHA256", kEmptyHash},
         {"X-Amz-Date", "20240101T000000Z"}},
        kEmptyHash},
       "0e760f35b9ae7c97e5f7337cc843c82d6151b42a76613855ebb317c1c3c47cc7"},
  };
}

TEST(SignerTest, PublishedVectors) {
  for (const Vector& v : Vectors()) {
    std::string header = Authorization(v.input, v.creds, v.date, "us-east-1", v.service);
    EXPECT_EQ(header.substr(header.find("Signature=") + 10), v.signature) << v.name;
    EXPECT_NE(header.find(std::string("Credential=") + v.creds.access_key_id + "/" +
                          std::string(v.date, 8) + "/us-east-1/" + v.service + "/aws4_request"),
              std::string::npos)
        << v.name << ": " << header;
  }
}

TEST(SignerTest, CanonicalRequestOfGetVanilla) {
  SigningInput input{"GET", "/", {}, SuiteHeaders(), kEmptyHash};
  EXPECT_EQ(CanonicalRequest(input),
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
            "host;x-amz-date\n" + std::string(kEmptyHash));
  EXPECT_EQ(StringToSign("20150830T123600Z", "us-east-1", "service", CanonicalRequest(input)),
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
}

TEST(SignerTest, UriEncoding) {
  struct Case {
    const char* in;
    bool keep_slash;
    const char* want;
  };
  const Case cases[] = {
      {"a b", true, "a%20b"},
      {"dir/file.txt", true, "dir/file.txt"},
      {"dir/file.txt", false, "dir%2Ffile.txt"},
      {"a+b=c&d", false, "a%2Bb%3Dc%26d"},
      {"-._~", false, "-._~"},
      {"\xc3\xbc", true, "%C3%BC"},
      {"100%", true, "100%25"},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UriEncode(c.in, c.keep_slash), c.want) << c.in;
    EXPECT_EQ(UriDecode(c.want), c.in) << c.want;
  }
  EXPECT_EQ(UriDecode("a+b%zz%4"), "a+b%zz%4");
}

TEST(SignerTest, CanonicalQuerySortsEncodedPairs) {
  EXPECT_EQ(CanonicalQuery({{"prefix", "a b/"}, {"delete", ""}, {"list-type", "2"}}),
            "delete=&list-type=2&prefix=a%20b%2F");
}

TEST(SignerTest, Digests) {
  EXPECT_EQ(Sha256Hex(""), kEmptyHash);
  // RFC 1321 test suite: MD5("abc") = 900150983cd24fb0d6963f7d28e17f72.
  EXPECT_EQ(Md5Base64("abc"), "kAFQmDzST7DWlj99KOF/cg==");
}

}  // namespace
}  // namespace s3
