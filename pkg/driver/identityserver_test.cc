#include "pkg/driver/identityserver.h"

#include <gtest/gtest.h>

#include "pkg/driver/driver.h"

namespace driver {
namespace {

TEST(IdentityServerTest, GetPluginInfo) {
  struct Case {
    std::string name, version;
    grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {kDriverName, kVendorVersion, grpc::StatusCode::OK, ""},
      {"", kVendorVersion, grpc::StatusCode::UNAVAILABLE, "Driver name not configured"},
      {"", "", grpc::StatusCode::UNAVAILABLE, "Driver name not configured"},
      {kDriverName, "", grpc::StatusCode::UNAVAILABLE, "Driver is missing version"},
  };
  for (const Case& c : cases) {
    Driver record;
    record.name = c.name;
    record.version = c.version;
    IdentityServer ids(&record);
    csi::v1::GetPluginInfoResponse response;
    grpc::Status status = ids.GetPluginInfo(nullptr, nullptr, &response);
    EXPECT_EQ(status.error_code(), c.code) << c.name << "/" << c.version;
    EXPECT_EQ(status.error_message(), c.message);
    if (status.ok()) {
      EXPECT_EQ(response.name(), "io.kelvra.s3.csi");
      EXPECT_EQ(response.vendor_version(), "v1.34.7");
      EXPECT_EQ(response.manifest_size(), 0);
    }
  }
}

TEST(IdentityServerTest, CapabilitiesAndProbe) {
  Driver record = NewDriver("node-1", "unix://tmp/csi.sock");
  IdentityServer ids(&record);
  csi::v1::GetPluginCapabilitiesRequest request;
  csi::v1::GetPluginCapabilitiesResponse capabilities;
  ASSERT_TRUE(ids.GetPluginCapabilities(nullptr, &request, &capabilities).ok());
  ASSERT_EQ(capabilities.capabilities_size(), 1);
  EXPECT_EQ(capabilities.capabilities(0).service().type(), csi::v1::PluginCapability::Service::CONTROLLER_SERVICE);

  csi::v1::ProbeResponse probe;
  ASSERT_TRUE(ids.Probe(nullptr, nullptr, &probe).ok());
  EXPECT_FALSE(probe.has_ready());
}

}  // namespace
}  // namespace driver
