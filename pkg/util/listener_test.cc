#include "pkg/util/listener.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "pkg/util/format.h"

namespace util {
namespace {

TEST(ListenTest, Failures) {
  struct Case {
    std::string network, address, message;
  };
  const Case cases[] = {
      {"UNIX", "/tmp/x.sock", "listen UNIX: unknown network UNIX"},
      {"udp", "127.0.0.1:0", "listen udp: unknown network udp"},
      {"tcp", "127.0.0.1", "listen tcp 127.0.0.1: missing port in address"},
      {"tcp", "::1:0", "listen tcp ::1:0: too many colons in address"},
      {"tcp", "[::1:0", "listen tcp [::1:0: malformed address"},
      {"unix", "/no/such/dir/csi.sock", "listen unix /no/such/dir/csi.sock: bind: No such file or directory"},
      {"unix", "/" + std::string(200, 'x'), "listen unix /" + std::string(200, 'x') + ": bind: Invalid argument"},
      {"unix", "", "listen unix : bind: Invalid argument"},
  };
  for (const Case& c : cases) {
    int fd = -1;
    ListenAddress bound;
    util::Status status = Listen(c.network, c.address, &fd, &bound);
    EXPECT_EQ(status.message(), c.message) << c.network << " " << c.address;
    EXPECT_EQ(fd, -1);
  }
}

TEST(ListenTest, BoundAddresses) {
  char dir[] = "/tmp/listener-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string("/") + dir + "/csi.sock";  // a doubled slash, as the server makes it
  struct Case {
    std::string network, address;
    std::string literal_prefix;
  };
  const Case cases[] = {
      {"unix", path, "UnixAddr{Name:\"/" + std::string(dir) + "/csi.sock\", Net:\"unix\"}"},
      {"tcp", "127.0.0.1:0", "TCPAddr{IP:\"127.0.0.1\", Port:"},
      {"tcp", "localhost:0", "TCPAddr{IP:\""},
      // Every local address: "::", or "0.0.0.0" on a machine without IPv6.
      {"tcp", ":0", "TCPAddr{IP:\""},
  };
  for (const Case& c : cases) {
    int fd = -1;
    ListenAddress bound;
    util::Status status = Listen(c.network, c.address, &fd, &bound);
    ASSERT_TRUE(status.ok()) << c.address << ": " << status.message();
    std::string literal = util::Sprintf("%#v", bound);
    EXPECT_TRUE(literal.starts_with(c.literal_prefix)) << literal;
    if (c.address == ":0") {
      EXPECT_TRUE(bound.ip == "::" || bound.ip == "0.0.0.0") << bound.ip;
    }
    if (c.network == "tcp") {
      EXPECT_GT(bound.port, 0);
      EXPECT_TRUE(literal.ends_with(util::Sprintf("Port:%d, Zone:\"\", Net:\"tcp\"}", bound.port))) << literal;
    }
    close(fd);
  }
  unlink((std::string(dir) + "/csi.sock").c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace util
