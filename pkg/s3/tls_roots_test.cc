// Finding the root certificates on hosts of any distribution: a fake
// environment and bundle paths in a temporary directory.
#include "pkg/s3/tls_roots.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "test/support/temp_dir.h"

namespace s3 {
namespace {

std::map<std::string, std::string> fake_env;

const char* FakeEnv(const char* name) {
  auto it = fake_env.find(name);
  return it == fake_env.end() ? nullptr : it->second.c_str();
}

TEST(TlsRootsTest, SearchOrderAndVariables) {
  testsupport::TempDir dir("tls-roots");
  ASSERT_FALSE(dir.path().empty());
  const std::string d = dir.path();
  std::ofstream(d + "/fedora.crt") << "PEM";
  std::ofstream(d + "/alpine.pem") << "PEM";
  std::ofstream(d + "/mine.pem") << "PEM";
  const std::vector<std::string> bundles = {d + "/debian.crt", d + "/fedora.crt", d + "/alpine.pem"};
  const std::vector<std::string> none = {d + "/debian.crt"};

  struct Case {
    const char* label;
    std::map<std::string, std::string> env;
    std::vector<std::string> bundles;
    TlsRoots want;
    std::string error;
  } cases[] = {
      {"first bundle that exists", {}, bundles, {d + "/fedora.crt", "", ""}, ""},
      {"SSL_CERT_FILE adds to the bundle",
       {{"SSL_CERT_FILE", d + "/mine.pem"}},
       bundles,
       {d + "/fedora.crt", "", d + "/mine.pem"},
       ""},
      {"SSL_CERT_FILE alone", {{"SSL_CERT_FILE", d + "/mine.pem"}}, none, {"", "", d + "/mine.pem"}, ""},
      {"SSL_CERT_DIR alone", {{"SSL_CERT_DIR", d}}, none, {"", d, ""}, ""},
      {"empty variables count as unset", {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}}, bundles,
       {d + "/fedora.crt", "", ""}, ""},
      {"unreadable SSL_CERT_FILE",
       {{"SSL_CERT_FILE", d + "/missing.pem"}},
       bundles,
       {},
       "cannot read SSL_CERT_FILE: " + d + "/missing.pem: No such file or directory"},
      {"SSL_CERT_DIR not a directory",
       {{"SSL_CERT_DIR", d + "/mine.pem"}},
       bundles,
       {},
       "cannot read SSL_CERT_DIR: " + d + "/mine.pem: Not a directory"},
      {"no roots at all",
       {},
       {d + "/a.crt", d + "/b.pem"},
       {},
       "no root certificates to check the store's TLS certificate with: SSL_CERT_FILE and "
       "SSL_CERT_DIR are not set, and none of " +
           d + "/a.crt, " + d + "/b.pem exists"},
  };
  for (const Case& c : cases) {
    fake_env = c.env;
    TlsRoots roots;
    util::Status status = FindTlsRoots(FakeEnv, c.bundles, &roots);
    EXPECT_EQ(status.message(), c.error) << c.label;
    if (!c.error.empty()) continue;
    EXPECT_EQ(roots.bundle, c.want.bundle) << c.label;
    EXPECT_EQ(roots.directory, c.want.directory) << c.label;
    EXPECT_EQ(roots.extra, c.want.extra) << c.label;
  }
}

TEST(TlsRootsTest, WellKnownBundlesStartWithDebiansAndCoverOtherDistributions) {
  const std::vector<std::string>& bundles = WellKnownBundles();
  ASSERT_FALSE(bundles.empty());
  EXPECT_EQ(bundles.front(), "/etc/ssl/certs/ca-certificates.crt");
  for (const char* path : {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"}) {
    EXPECT_NE(std::find(bundles.begin(), bundles.end(), path), bundles.end()) << path;
  }
}

}  // namespace
}  // namespace s3
