#include "pkg/rpc/endpoint.h"

#include <gtest/gtest.h>

namespace rpc {
namespace {

TEST(ParseEndpointTest, Grammar) {
  struct Case {
    std::string endpoint;
    bool ok;
    std::string scheme;
    std::string address;
  };
  const Case cases[] = {
      {"unix://tmp/csi.sock", true, "unix", "tmp/csi.sock"},
      {"unix:///csi/csi.sock", true, "unix", "/csi/csi.sock"},
      {"UNIX://tmp/csi.sock", true, "UNIX", "tmp/csi.sock"},
      {"tcp://:10000", true, "tcp", ":10000"},
      {"Tcp://127.0.0.1:0", true, "Tcp", "127.0.0.1:0"},
      {"unix://a://b", true, "unix", "a://b"},
      {"unix://", false, "", ""},
      {"tcp://", false, "", ""},
      {"tmp/csi.sock", false, "", ""},
      {"http://localhost:80", false, "", ""},
      {"unix:/tmp/csi.sock", false, "", ""},
      {"://tmp", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string scheme = "unset", address = "unset";
    util::Status status = ParseEndpoint(c.endpoint, &scheme, &address);
    EXPECT_EQ(status.ok(), c.ok) << c.endpoint;
    if (c.ok) {
      EXPECT_EQ(scheme, c.scheme) << c.endpoint;
      EXPECT_EQ(address, c.address) << c.endpoint;
    } else {
      EXPECT_EQ(status.message(), "Invalid endpoint: " + c.endpoint);
      EXPECT_EQ(scheme, "unset") << "outputs untouched on error";
    }
  }
}

}  // namespace
}  // namespace rpc
