// Building clients from the secrets of a CSI request; nothing is sent.
#include <gtest/gtest.h>

#include "pkg/s3/client.h"
#include "pkg/s3/endpoint.h"

namespace s3 {
namespace {

TEST(EndpointTest, Parse) {
  struct Case {
    const char* url;
    bool ok;
    bool secure = false;
    const char* host = "";
    const char* error = "";
  };
  const Case cases[] = {
      {"http://127.0.0.1:7480", true, false, "127.0.0.1:7480"},
      {"https://s3.example.com", true, true, "s3.example.com"},
      {"HTTPS://s3.example.com:8443", true, true, "s3.example.com:8443"},
      {"HtTpS://s3.example.com", true, true, "s3.example.com"},
      {"http://s3.example.com/some/path?x=1#frag", true, false, "s3.example.com"},
      {"http://user:pw@s3.example.com:9000/", true, false, "s3.example.com:9000"},
      {"ftp://s3.example.com", true, false, "s3.example.com"},
      {"http://[::1]:9000", true, false, "[::1]:9000"},
      {"http://s3.example.com:", true, false, "s3.example.com"},
      {"", false, false, "", "Endpoint \"\" has no host: it must be a URL such as \"https://host:port\""},
      {"127.0.0.1:9000", false, false, "",
       "parse \"127.0.0.1:9000\": first path segment in URL cannot contain colon"},
      {"localhost:9000", false, false, "",
       "Endpoint \"localhost:9000\" has no host: it must be a URL such as \"https://host:port\""},
      {"s3.example.com", false, false, "",
       "Endpoint \"s3.example.com\" has no host: it must be a URL such as \"https://host:port\""},
      {"http://", false},
      {"http://host:port", false, false, "", "parse \"http://host:port\": invalid port \":port\" after host"},
      {"http://host:99999", false},
      {"http://ho st", false},
      {"http://host\n", false, false, "", "parse \"http://host\\n\": net/url: invalid control character in URL"},
      {"://host", false, false, "", "parse \"://host\": missing protocol scheme"},
      {"http://[::1", false},
      // A password in the URL never reaches an error text.
      {"http://user:s3cret@host:port/", false, false, "",
       "parse \"http://user:xxxxx@host:port/\": invalid port \":port\" after host"},
      {"http://user:s3cret@bad host/", false, false, "",
       "Endpoint \"http://user:xxxxx@bad host/\": host \"bad host\" is not a valid domain name or IP address"},
  };
  for (const Case& c : cases) {
    Endpoint endpoint;
    util::Status s = ParseEndpoint(c.url, &endpoint);
    EXPECT_EQ(s.ok(), c.ok) << c.url << ": " << s.message();
    if (c.ok) {
      EXPECT_EQ(endpoint.secure, c.secure) << c.url;
      EXPECT_EQ(endpoint.host, c.host) << c.url;
    } else if (c.error[0] != '\0') {
      EXPECT_EQ(s.message(), c.error) << c.url;
    }
  }
}

TEST(EndpointTest, WithoutUserInfo) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:pw@s3.example.com:9000/p", "http://s3.example.com:9000/p"},
      {"https://user@s3.example.com", "https://s3.example.com"},
      {"http://u%40x:p@ss@host", "http://host"},
      {"http://host/path@not-user-info", "http://host/path@not-user-info"},
      {"http://host?q=a@b", "http://host?q=a@b"},
      {"https://s3.example.com", "https://s3.example.com"},
      {"user:pw@host", "user:pw@host"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(WithoutUserInfo(url), shown) << url;
}

// Builds the client of a call's secrets, as the services do.
util::Status ClientOfSecrets(const std::map<std::string, std::string>& secrets, std::unique_ptr<Client>* client) {
  Config config;
  util::Status s = ConfigFromSecrets(secrets, &config);
  return s.ok() ? NewClient(config, client) : s;
}

TEST(ClientConfigTest, SecretsFillConfig) {
  std::unique_ptr<Client> client;
  util::Status s = ClientOfSecrets({{"accessKeyID", "AK"},
                                    {"secretAccessKey", "SK"},
                                    {"region", "eu-west-1"},
                                    {"endpoint", "https://user:pw@s3.example.com:8443/path"},
                                    {"AccessKeyID", "ignored: keys are case-sensitive"},
                                    {"mounter", "ignored: not a secret key"}},
                                   &client);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(client->config().access_key_id, "AK");
  EXPECT_EQ(client->config().secret_access_key, "SK");
  EXPECT_EQ(client->config().region, "eu-west-1");
  EXPECT_EQ(client->config().endpoint.url, "https://s3.example.com:8443/path");
  EXPECT_EQ(client->api().options().host, "s3.example.com:8443");
  EXPECT_TRUE(client->api().options().secure);
  // The request layer is given no region: it finds the bucket's own.
  EXPECT_EQ(client->api().options().region, "");
}

TEST(ClientConfigTest, MissingKeysGiveAnonymousClient) {
  std::unique_ptr<Client> client;
  util::Status s = ClientOfSecrets({{"endpoint", "http://127.0.0.1:9000"}}, &client);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(client->api().options().access_key_id, "");
  EXPECT_EQ(client->api().options().secret_access_key, "");
}

// Secrets that name no store are the caller's fault, and the message says
// what is missing.
TEST(ClientConfigTest, SecretsWithoutAStoreAreInvalidArguments) {
  struct Case {
    std::map<std::string, std::string> secrets;
    std::string message;
  };
  const Case cases[] = {
      {{}, "the call carried no secrets: the store's \"endpoint\" and credentials come from the Secret the storage class names"},
      {{{"accessKeyID", "AK"}, {"secretAccessKey", "SK"}},
       "the call's secrets have no \"endpoint\": the store's URL, such as \"https://host:port\""},
      {{{"endpoint", ""}}, "the call's secrets have no \"endpoint\": the store's URL, such as \"https://host:port\""},
      {{{"endpoint", "127.0.0.1:9000"}}, "parse \"127.0.0.1:9000\": first path segment in URL cannot contain colon"},
      {{{"endpoint", "s3.example.com"}},
       "Endpoint \"s3.example.com\" has no host: it must be a URL such as \"https://host:port\""},
      {{{"endpoint", "http://user:s3cret@bad host/"}},
       "Endpoint \"http://user:xxxxx@bad host/\": host \"bad host\" is not a valid domain name or IP address"},
  };
  for (const Case& c : cases) {
    Config config;
    util::Status s = ConfigFromSecrets(c.secrets, &config);
    EXPECT_EQ(s.code(), util::Code::kInvalidArgument) << ::testing::PrintToString(c.secrets);
    EXPECT_EQ(s.message(), c.message);
  }
}

// The limit of one DeleteObjects request holds in every build: more keys
// are refused before anything is sent (nothing listens on this port).
TEST(ClientConfigTest, DeleteObjectsRefusesMoreKeysThanOneRequestTakes) {
  std::unique_ptr<Client> client;
  ASSERT_TRUE(ClientOfSecrets({{"endpoint", "http://127.0.0.1:1"}}, &client).ok());
  std::vector<ObjectId> objects(ObjectClient::kMaxDeleteKeys + 1, ObjectId{"k", ""});
  std::vector<DeleteFailure> failures;
  util::Status s = client->api().DeleteObjects("bucket", objects, {}, &failures);
  EXPECT_EQ(s.code(), util::Code::kInvalidArgument) << s.message();
  EXPECT_EQ(s.message(), "DeleteObjects takes at most 1000 keys, not 1001");
}

}  // namespace
}  // namespace s3
