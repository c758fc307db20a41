// (s3rver takes any host name but localhost and addresses for a bucket
// name, so the TLS store is "localhost".)
// The built quillfs needs nothing of the machine it runs on: copied alone
// into an otherwise empty directory used as the root file system (the
// binary, /dev/fuse, /proc, /etc/hosts, a CA file, a temporary directory),
// it mounts a bucket there, names resolve from that /etc/hosts, TLS trusts
// the roots at another distribution's location, and what it cannot do it
// says. Against the Ceph gateway of the harness and an s3rver with TLS
// started here; everything runs in a private mount namespace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/util/format.h"
#include "test/support/process.h"
#include "test/support/s3_servers.h"
#include "test/support/temp_dir.h"

namespace {

constexpr int kTlsPort = 4593;

class BareRootTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tls_ = new testsupport::TempDir("bare-root-tls");
    const std::string cmd = util::Sprintf(
        "set -e; cd %s && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 1 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null && "
        "%s %s/state %d --key key.pem --cert cert.pem >/dev/null && "
        "curl -fsS -k -X PUT --aws-sigv4 aws:amz:us-east-1:s3 --user S3RVER:S3RVER "
        "-H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' https://127.0.0.1:%d/bare-root-tls",
        tls_->path(), S3RVER_START, tls_->path(), kTlsPort, kTlsPort);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() {
    std::system(util::Sprintf("%s %s/state >/dev/null", S3RVER_STOP, tls_->path()).c_str());
    delete tls_;
  }

  void SetUp() override {
    client_ = s3test::ClientOf(s3test::Ceph());
    bucket_ = s3test::UniqueBucketName("bare-root");
    ASSERT_TRUE(client_->api().CreateBucket(bucket_, "").ok());
    ASSERT_FALSE(root_.path().empty());
    const std::string r = root_.path();
    ASSERT_EQ(std::system(util::Sprintf("set -e; cp %s %s/quillfs; mkdir -p %s/dev %s/proc %s/etc %s/tmp "
                                        "%s/mnt; mknod %s/dev/fuse c 10 229",
                                        QUILLFS_BINARY, r, r, r, r, r, r, r)
                              .c_str()),
              0);
    std::ofstream(r + "/etc/hosts") << "127.0.0.1 ceph.test localhost\n";
  }
  void TearDown() override { s3test::DeleteBucketAndObjects(client_->api(), bucket_); }

  void TrustAt(const std::string& path) {
    ASSERT_EQ(std::system(util::Sprintf("mkdir -p %s/$(dirname %s) && cp %s/cert.pem %s/%s", root_.path(),
                                        path, tls_->path(), root_.path(), path)
                              .c_str()),
              0);
  }

  // Mounts `source` at /mnt of the root with `args`, writes and reads back a
  // file and unmounts, in a mount namespace of its own. Answers what it
  // printed: "served: <content read back>", or quillfs's complaint (from
  // its log file, where --log-file sends its standard error too).
  std::string MountInRoot(const std::vector<std::string>& args, const s3test::Server& server,
                          const std::string& source) {
    std::string quoted = " --log-file /tmp/quillfs.log";
    for (const std::string& arg : args) quoted += " '" + arg + "'";
    const std::string r = root_.path();
    const std::string script = util::Sprintf(
        "rm -f %s/tmp/quillfs.log; mount -t proc proc %s/proc || exit 1; "
        "trap 'umount -l %s/mnt 2>/dev/null' EXIT; "
        "chroot=$(command -v chroot); "
        "env -i AWS_ACCESS_KEY_ID=%s AWS_SECRET_ACCESS_KEY=%s \"$chroot\" %s /quillfs%s %s /mnt || "
        "{ grep '^quillfs: ' %s/tmp/quillfs.log; exit 0; }; "
        "echo 'through the bare root' > %s/mnt/hello.txt && echo \"served: $(cat %s/mnt/hello.txt)\"; "
        "umount %s/mnt",
        r, r, r, server.access_key, server.secret_key, r, quoted, source, r, r, r, r);
    testsupport::CommandResult result =
        testsupport::RunCommand({"unshare", "--mount", "--propagation", "private", "sh", "-c", script});
    EXPECT_TRUE(result.exit.exited && result.exit.code == 0) << result.out << result.err;
    return result.out + result.err;
  }

  static testsupport::TempDir* tls_;
  testsupport::TempDir root_{"bare-root"};
  std::unique_ptr<s3::Client> client_;
  std::string bucket_;
};

testsupport::TempDir* BareRootTest::tls_ = nullptr;

TEST_F(BareRootTest, MountsACephBucketWithNothingButItself) {
  const s3test::Server& ceph = s3test::Ceph();
  std::string output = MountInRoot({"--endpoint", "http://ceph.test:7480"}, ceph, bucket_ + ":p");
  EXPECT_EQ(output, "served: through the bare root\n");
  s3::ObjectInfo info;
  EXPECT_TRUE(client_->api().HeadObject(bucket_, "p/hello.txt", &info).ok()) << "uploaded to the store";
}

TEST_F(BareRootTest, NamesAddressesAndRoots) {
  const std::string endpoint = util::Sprintf("https://localhost:%d", kTlsPort);
  const std::string elsewhere = util::Sprintf("https://unknown.test:%d", kTlsPort);
  const std::string searched =
      "SSL_CERT_FILE and SSL_CERT_DIR are not set, and none of /etc/ssl/certs/ca-certificates.crt, "
      "/etc/pki/tls/certs/ca-bundle.crt, /etc/ssl/ca-bundle.pem, /etc/pki/tls/cacert.pem, "
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem, /etc/ssl/cert.pem exists";
  struct Case {
    const char* label;
    std::vector<std::string> args;
    const char* trust_at;  // where the CA file lies in the root, or nullptr
    std::string want;      // the whole output, or (with quillfs: ...) a part of it
  } cases[] = {
      {"no roots at all", {"--endpoint", endpoint}, nullptr,
       "quillfs: cannot use bucket bare-root-tls at " + endpoint +
           ": no root certificates to check the store's TLS certificate with: " + searched + "\n"},
      {"Fedora's location", {"--endpoint", endpoint}, "/etc/pki/tls/certs/ca-bundle.crt",
       "served: through the bare root\n"},
      {"Alpine's location", {"--endpoint", endpoint}, "/etc/ssl/cert.pem", "served: through the bare root\n"},
      // The address stands in for the name, but the certificate is still
      // checked against the name.
      {"the address resolved elsewhere", {"--endpoint", elsewhere, "--endpoint-address", "127.0.0.1"},
       "/etc/ssl/cert.pem", "quillfs: cannot use bucket bare-root-tls at " + elsewhere + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    unlink((root_.path() + "/etc/pki/tls/certs/ca-bundle.crt").c_str());
    unlink((root_.path() + "/etc/ssl/cert.pem").c_str());
    if (c.trust_at != nullptr) TrustAt(c.trust_at);
    std::string output = MountInRoot(c.args, s3test::S3rver(), "bare-root-tls:");
    if (c.want.starts_with("served")) {
      EXPECT_EQ(output, c.want);
    } else {
      EXPECT_TRUE(output.starts_with(c.want)) << output;
    }
  }
}

TEST_F(BareRootTest, AddressResolvedElsewhereServesAnUnknownName) {
  // The plugin's cluster DNS knows the name, the host's resolver does not.
  const s3test::Server& ceph = s3test::Ceph();
  const std::string endpoint = "http://ceph.cluster.internal:7480";
  std::string output = MountInRoot({"--endpoint", endpoint}, ceph, bucket_ + ":");
  EXPECT_NE(output.find("Could not resolve host: ceph.cluster.internal"), std::string::npos) << output;
  output = MountInRoot({"--endpoint", endpoint, "--endpoint-address", "127.0.0.1"}, ceph, bucket_ + ":");
  EXPECT_EQ(output, "served: through the bare root\n");
}

}  // namespace
