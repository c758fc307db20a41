// What the request layer sends and how it copes with the network: signing,
// region and body of bucket creation, retries, proxies from the environment
// and TLS. Runs against s3rver (and Ceph for proxies), through the fault-injecting proxy where the
// requests must be seen or disturbed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "pkg/s3/client.h"
#include "pkg/util/file.h"
#include "pkg/util/format.h"
#include "pkg/util/log.h"
#include "pkg/util/proc.h"
#include "test/support/fault_proxy.h"
#include "test/support/s3_servers.h"
#include "test/support/scoped_env.h"

namespace s3 {
namespace {

using s3test::RecordedRequest;
using testsupport::ScopedEnv;

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::Status s = s3test::FaultProxy::Start("127.0.0.1:4569", &proxy_);
    ASSERT_TRUE(s.ok()) << s.message();
    ASSERT_TRUE(proxy_->Configure("record 1\n").ok());
    bucket_ = s3test::UniqueBucketName("transport");
  }
  void TearDown() override {
    auto direct = s3test::ClientOf(s3test::S3rver());
    s3test::DeleteBucketAndObjects(direct->api(), bucket_);
  }
  Config ViaProxy() {
    Config config = s3test::S3rver().config();
    EXPECT_TRUE(ParseEndpoint(proxy_->endpoint(), &config.endpoint).ok());
    return config;
  }
  std::vector<RecordedRequest> Recorded() {
    std::vector<RecordedRequest> requests;
    util::Status s = proxy_->Recorded(&requests);
    EXPECT_TRUE(s.ok()) << s.message();
    return requests;
  }
  std::map<std::string, long> Stats() {
    std::map<std::string, long> stats;
    EXPECT_TRUE(proxy_->Stats(&stats).ok());
    return stats;
  }

  std::unique_ptr<s3test::FaultProxy> proxy_;
  std::string bucket_;
};

TEST_F(TransportTest, CreateBucketNamesItsRegion) {
  struct Case {
    const char* region;
    const char* body;
    const char* scope;
  };
  const Case cases[] = {
      {"", "", "/us-east-1/s3/aws4_request"},
      {"us-east-1", "", "/us-east-1/s3/aws4_request"},
      {"eu-west-1",
       "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
       "<LocationConstraint>eu-west-1</LocationConstraint></CreateBucketConfiguration>",
       "/eu-west-1/s3/aws4_request"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(proxy_->Reset().ok());
    Config config = ViaProxy();
    config.region = c.region;
    auto client = s3test::ClientOf(config);
    util::Status s = client->CreateBucket(bucket_);
    ASSERT_TRUE(s.ok()) << c.region << ": " << s.message();
    auto requests = Recorded();
    ASSERT_EQ(requests.size(), 1u) << c.region;
    const RecordedRequest& put = requests[0];
    EXPECT_EQ(put.method + " " + put.url, "PUT /" + bucket_);
    EXPECT_EQ(put.body, c.body) << c.region;
    EXPECT_EQ(put.headers.at("content-length"), std::to_string(put.body.size()));
    EXPECT_NE(put.headers.at("authorization").find(c.scope), std::string::npos)
        << put.headers.at("authorization");
    EXPECT_EQ(put.headers.count("x-amz-security-token"), 0u);
    EXPECT_EQ(put.headers.count("x-amz-bucket-object-lock-enabled"), 0u);
    ASSERT_TRUE(client->api().DeleteBucket(bucket_).ok());
  }
}

TEST_F(TransportTest, PrefixMarkerIsOneEmptyPut) {
  auto client = s3test::ClientOf(ViaProxy());
  ASSERT_TRUE(client->CreateBucket(bucket_).ok());
  ASSERT_TRUE(proxy_->Reset().ok());
  ASSERT_TRUE(client->CreatePrefix(bucket_, "").ok());
  EXPECT_TRUE(Recorded().empty());
  ASSERT_TRUE(client->CreatePrefix(bucket_, "pvc-1").ok());
  auto requests = Recorded();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method + " " + requests[0].url, "PUT /" + bucket_ + "/pvc-1/");
  EXPECT_EQ(requests[0].headers.at("content-length"), "0");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/octet-stream");
  for (const auto& [name, value] : requests[0].headers) {
    EXPECT_NE(name.rfind("x-amz-meta-", 0), 0u) << name;
    EXPECT_NE(name, "x-amz-tagging");
  }
}

TEST_F(TransportTest, AnonymousRequestsAreUnsigned) {
  const std::pair<const char*, const char*> keys[] = {{"", "S3RVER"}, {"S3RVER", ""}};
  for (const auto& [access_key, secret_key] : keys) {
    Config config = ViaProxy();
    config.access_key_id = access_key;
    config.secret_access_key = secret_key;
    ASSERT_TRUE(proxy_->Reset().ok());
    bool exists = false;
    s3test::ClientOf(config)->BucketExists(bucket_, &exists);
    auto requests = Recorded();
    EXPECT_FALSE(requests.empty());
    for (const RecordedRequest& r : requests) {
      EXPECT_EQ(r.headers.count("authorization"), 0u) << r.url;
      EXPECT_EQ(r.headers.count("x-amz-date"), 0u) << r.url;
    }
  }
}

TEST_F(TransportTest, RetriesTransientFailuresOnly) {
  auto client = s3test::ClientOf(ViaProxy());
  ASSERT_TRUE(client->CreateBucket(bucket_).ok());

  // Two SlowDown answers, then success.
  ASSERT_TRUE(proxy_->Configure("transientFailures 2\n").ok());
  ASSERT_TRUE(proxy_->Reset().ok());
  util::Status s = client->api().PutObject(bucket_, "k", "v", {}, nullptr);
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(Stats()["requests"], 3);

  // Persistent 5xx: a bounded number of attempts, then the store's error.
  ASSERT_TRUE(proxy_->Configure("transientFailures 100\n").ok());
  ASSERT_TRUE(proxy_->Reset().ok());
  s = client->api().PutObject(bucket_, "k", "v", {}, nullptr);
  EXPECT_EQ(s.message(), "Please reduce your request rate.");
  EXPECT_EQ(ErrorCode(s), "SlowDown");
  EXPECT_EQ(Stats()["requests"], 4);

  // Other 4xx answers are final.
  ASSERT_TRUE(proxy_->Configure("failKey ^k$\n").ok());
  ASSERT_TRUE(proxy_->Reset().ok());
  s = client->api().DeleteObject(bucket_, {"k", ""}, {});
  EXPECT_EQ(ErrorCode(s), "AccessDenied");
  EXPECT_EQ(Stats()["requests"], 1);
}

// The lines the process's logger writes while it lives.
class CapturedLog {
 public:
  CapturedLog() : path_(::testing::TempDir() + "/log-" + std::to_string(getpid())) {
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    util::log::Default().SetStderrForTest(fd_);
  }
  ~CapturedLog() {
    util::log::Default().SetStderrForTest(2);
    close(fd_);
    unlink(path_.c_str());
  }
  // The lines so far that contain `part`.
  std::vector<std::string> Lines(const std::string& part) {
    std::string text;
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(util::ReadToEnd(fd, path_, &text).ok());
    close(fd);
    std::vector<std::string> lines;
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
      end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (line.find(part) != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST_F(TransportTest, FirstFailedOrStalledTryIsLoggedOnce) {
  auto client = s3test::ClientOf(ViaProxy());
  ASSERT_TRUE(client->CreateBucket(bucket_).ok());
  CapturedLog log;

  ASSERT_TRUE(proxy_->Configure("transientFailures 2\n").ok());
  ASSERT_TRUE(client->api().PutObject(bucket_, "k", "v", {}, nullptr).ok());
  std::vector<std::string> lines = log.Lines(bucket_ + "/k");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(0, 1), "W");
  EXPECT_NE(lines[0].find("] PUT " + bucket_ +
                          "/k failed (try 1 of 4), trying again: Please reduce your request rate."),
            std::string::npos)
      << lines[0];

  // A store that takes the request and never answers.
  ASSERT_TRUE(proxy_->Configure("neverAnswer 1\n").ok());
  ObjectClientOptions options;
  options.host = proxy_->endpoint().substr(std::string("http://").size());
  options.region = "us-east-1";
  options.max_attempts = 2;
  options.stall_notice = std::chrono::seconds(1);
  options.no_progress_timeout = std::chrono::seconds(3);
  std::unique_ptr<ObjectClient> stalling;
  ASSERT_TRUE(ObjectClient::New(options, &stalling).ok());
  ObjectInfo info;
  EXPECT_FALSE(stalling->HeadObject(bucket_, "stuck", &info).ok());
  lines = log.Lines(bucket_ + "/stuck");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("] HEAD " + bucket_ +
                          "/stuck: no answer for 1 s, still waiting (try 1 of 2, given up after 3 s "
                          "without a byte)"),
            std::string::npos)
      << lines[0];
}

TEST_F(TransportTest, OneClientKeepsItsConnection) {
  ASSERT_TRUE(s3test::ClientOf(ViaProxy())->CreateBucket(bucket_).ok());
  ASSERT_TRUE(proxy_->Reset().ok());
  auto client = s3test::ClientOf(ViaProxy());
  for (int i = 0; i < 20; ++i) {
    util::Status s = client->api().PutObject(bucket_, util::Sprintf("k%d", i), "v", {}, nullptr);
    ASSERT_TRUE(s.ok()) << s.message();
  }
  auto stats = Stats();
  EXPECT_EQ(stats["requests"], 21);  // the region lookup, then the writes
  EXPECT_EQ(stats["connections"], 1);
}

// One client serves many threads at once, as quillfs's listings do with a
// HEAD per entry: none of them may break another's connection, and the
// connections are reused, one per request in flight.
TEST_F(TransportTest, ThreadsShareOneClient) {
  ASSERT_TRUE(s3test::ClientOf(ViaProxy())->CreateBucket(bucket_).ok());
  ASSERT_TRUE(s3test::ClientOf(ViaProxy())->api().PutObject(bucket_, "k", "v", {}, nullptr).ok());
  ASSERT_TRUE(proxy_->Configure("").ok());  // nothing recorded: many requests
  auto client = s3test::ClientOf(ViaProxy());
  ObjectInfo first;
  ASSERT_TRUE(client->api().HeadObject(bucket_, "k", &first).ok());  // and the region known
  ASSERT_TRUE(proxy_->Reset().ok());
  constexpr int kThreads = 32, kRequests = 60;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRequests; ++i) {
        ObjectInfo info;
        if (!client->api().HeadObject(bucket_, "k", &info).ok() || info.size != 1) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  auto stats = Stats();
  EXPECT_EQ(stats["requests"], kThreads * kRequests);
  EXPECT_LE(stats["connections"], kThreads);
}

TEST_F(TransportTest, NetworkFailureIsAnError) {
  Config config = s3test::S3rver().config();
  ASSERT_TRUE(ParseEndpoint("http://127.0.0.1:9", &config.endpoint).ok());  // discard: nothing listens
  bool exists = true;
  util::Status s = s3test::ClientOf(config)->BucketExists(bucket_, &exists);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(HttpStatus(s), 0);
  EXPECT_NE(s.message().find("127.0.0.1"), std::string::npos) << s.message();
}

TEST_F(TransportTest, ProxyFromTheEnvironment) {
  // In front of Ceph, which (unlike s3rver) reads any host name as
  // path-style addressing.
  std::unique_ptr<s3test::FaultProxy> ceph_proxy;
  ASSERT_TRUE(s3test::FaultProxy::Start("127.0.0.1:7480", &ceph_proxy).ok());
  auto absolute_form_requests = [&] {
    std::map<std::string, long> stats;
    EXPECT_TRUE(ceph_proxy->Stats(&stats).ok());
    return stats["absoluteForm"];
  };
  // A name that resolves nowhere: only the proxy can reach it.
  Config config = s3test::Ceph().config();
  ASSERT_TRUE(ParseEndpoint("http://store.invalid:7480", &config.endpoint).ok());
  {
    ScopedEnv proxy("HTTP_PROXY", ceph_proxy->endpoint());
    ScopedEnv lower("http_proxy", "");
    bool exists = true;
    util::Status s = s3test::ClientOf(config)->BucketExists(bucket_, &exists);
    EXPECT_TRUE(s.ok()) << s.message();
    EXPECT_FALSE(exists);
    EXPECT_GE(absolute_form_requests(), 1);
  }
  {
    ScopedEnv proxy("http_proxy", ceph_proxy->endpoint());
    ScopedEnv no_proxy("NO_PROXY", "store.invalid");
    bool exists = true;
    EXPECT_FALSE(s3test::ClientOf(config)->BucketExists(bucket_, &exists).ok()) << "NO_PROXY is honoured";
  }
  {
    // HTTPS_PROXY serves https endpoints only.
    ScopedEnv proxy("HTTPS_PROXY", ceph_proxy->endpoint());
    bool exists = true;
    EXPECT_FALSE(s3test::ClientOf(config)->BucketExists(bucket_, &exists).ok());
  }
  {
    // Loopback is never proxied.
    ScopedEnv proxy("HTTP_PROXY", "http://127.0.0.1:9");
    bool exists = true;
    util::Status s = s3test::ClientOf(s3test::Ceph().config())->BucketExists(bucket_, &exists);
    EXPECT_TRUE(s.ok()) << s.message();
  }
}

TEST_F(TransportTest, PublicCloudEndpointsUseVirtualHostsAndTheirRegion) {
  // Nothing leaves loopback: the proxy answers from the local server, and
  // we only look at what was sent.
  ScopedEnv proxy("HTTP_PROXY", proxy_->endpoint());
  Config config = s3test::S3rver().config();
  ASSERT_TRUE(ParseEndpoint("http://s3.eu-west-1.amazonaws.com", &config.endpoint).ok());
  auto client = s3test::ClientOf(config);
  EXPECT_EQ(client->api().options().host, "s3.eu-west-1.amazonaws.com");
  std::string body;
  client->api().GetObject("my-bucket", "dir/key", 0, 0, &body);
  auto requests = Recorded();
  ASSERT_EQ(requests.size(), 1u) << "the region comes from the host: no location lookup";
  EXPECT_EQ(requests[0].url, "/dir/key");
  EXPECT_EQ(requests[0].headers.at("host"), "my-bucket.s3.eu-west-1.amazonaws.com");
  EXPECT_NE(requests[0].headers.at("authorization").find("/eu-west-1/s3/aws4_request"),
            std::string::npos);
}

TEST_F(TransportTest, ARegionLearnedByOneClientSparesAnotherTheLookup) {
  auto direct = s3test::ClientOf(s3test::S3rver());
  ASSERT_TRUE(direct->api().CreateBucket(bucket_, "").ok());
  auto learner = s3test::ClientOf(ViaProxy());
  std::string region;
  ASSERT_TRUE(learner->api().RegionOf(bucket_, &region).ok());
  EXPECT_EQ(region, "us-east-1");
  ASSERT_EQ(Recorded().size(), 1u) << "asked the store once";
  ASSERT_TRUE(learner->api().RegionOf(bucket_, &region).ok());
  ASSERT_EQ(Recorded().size(), 1u) << "then remembered";

  ASSERT_TRUE(proxy_->Reset().ok());
  auto adopter = s3test::ClientOf(ViaProxy());
  adopter->api().RememberRegion(bucket_, region);
  ASSERT_TRUE(adopter->api().HeadBucket(bucket_).ok());
  auto requests = Recorded();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method + " " + requests[0].url, "HEAD /" + bucket_);
}

// Forwards every TCP connection to an ephemeral loopback port on to
// `upstream_port` and counts them. Written by hand for this test: no relay
// tool is installed here.
class CountingRelay {
 public:
  explicit CountingRelay(int upstream_port) : upstream_port_(upstream_port) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(listen(listener_, 16), 0);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  // Every connection must have been closed by its client.
  ~CountingRelay() {
    shutdown(listener_, SHUT_RDWR);  // wakes the acceptor
    acceptor_.join();
    close(listener_);
    for (std::thread& pump : pumps_) pump.join();
  }
  int port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
  }
  void Accept() {
    for (int client; (client = accept(listener_, nullptr, nullptr)) >= 0;) {
      ++connections_;
      int upstream = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr = Loopback(upstream_port_);
      if (connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(client);
        close(upstream);
        continue;
      }
      pumps_.emplace_back([client, upstream] { Pump(client, upstream); });
    }
  }
  // Copies bytes both ways until either side closes.
  static void Pump(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buffer[16384];
    bool open = true;
    while (open && poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2 && open; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        open = n > 0 && util::WriteAll(fds[1 - i].fd, std::string_view(buffer, n), "relay").ok();
      }
    }
    close(a);
    close(b);
  }

  int upstream_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;
};

// s3rver with TLS on a spare port, its certificate made for this test.
class TlsTest : public ::testing::Test {
 protected:
  static constexpr int kPort = 4591;
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/tls-" + std::to_string(getpid());
    std::string cmd = util::Sprintf(
        "set -e; mkdir -p %s && cd %s && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 1 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null && "
        "%s %s/state %d --key key.pem --cert cert.pem >/dev/null",
        dir_, dir_, S3RVER_START, dir_, kPort);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  void TearDown() override {
    std::system(util::Sprintf("%s %s/state >/dev/null; rm -rf %s", S3RVER_STOP, dir_, dir_).c_str());
  }
  util::Status Probe(const std::string& endpoint) {
    Config config = s3test::S3rver().config();
    EXPECT_TRUE(ParseEndpoint(endpoint, &config.endpoint).ok());
    std::unique_ptr<Client> client;
    util::Status s = NewClient(config, &client);
    if (!s.ok()) return s;
    bool exists = true;
    s = client->BucketExists("tls-probe", &exists);
    if (s.ok() && exists) return util::Status::Error("the probe bucket should not exist");
    return s;
  }
  std::string dir_;
};

TEST_F(TlsTest, HttpsInAnyCaseSpeaksTlsAndTrustsSslCertFile) {
  std::string url = util::Sprintf("HTTPS://localhost:%d", kPort);
  util::Status untrusted = Probe(url);
  EXPECT_FALSE(untrusted.ok()) << "a self-signed certificate is not trusted by default";
  EXPECT_EQ(HttpStatus(untrusted), 0);
  {
    ScopedEnv roots("SSL_CERT_FILE", dir_ + "/cert.pem");
    util::Status s = Probe(url);
    EXPECT_TRUE(s.ok()) << s.message();
    EXPECT_TRUE(Probe(util::Sprintf("https://127.0.0.1:%d/ignored/path", kPort)).ok());
    // Plain HTTP to the TLS port does not get an S3 answer.
    EXPECT_FALSE(Probe(util::Sprintf("http://localhost:%d", kPort)).ok());
  }
  {
    ScopedEnv roots("SSL_CERT_FILE", dir_ + "/missing.pem");
    util::Status s = Probe(url);
    EXPECT_NE(s.message().find("cannot read SSL_CERT_FILE: " + dir_ + "/missing.pem"), std::string::npos)
        << s.message();
  }
  // Readable, but without a certificate: refused as well, never skipped.
  for (const std::string& unusable : {dir_, dir_ + "/key.pem"}) {
    ScopedEnv roots("SSL_CERT_FILE", unusable);
    util::Status s = Probe(url);
    EXPECT_NE(s.message().find("cannot load the certificates of SSL_CERT_FILE " + unusable),
              std::string::npos)
        << s.message();
  }
}

TEST_F(TlsTest, RefusedCertificateIsNotRetried) {
  CountingRelay relay(kPort);
  util::Status s = Probe(util::Sprintf("https://127.0.0.1:%d", relay.port()));
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(HttpStatus(s), 0);
  EXPECT_EQ(relay.connections(), 1) << s.message();
}

}  // namespace
}  // namespace s3
