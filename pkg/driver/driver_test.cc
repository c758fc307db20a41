#include "pkg/driver/driver.h"

#include <gtest/gtest.h>

namespace driver {
namespace {

TEST(DriverTest, NewAndCapabilities) {
  Driver d = NewDriver("", "tcp://:10000");
  EXPECT_EQ(d.name, "io.kelvra.s3.csi");
  EXPECT_EQ(d.version, "v1.34.7");
  EXPECT_EQ(d.node_id, "");
  EXPECT_EQ(d.endpoint, "tcp://:10000");

  using RPC = csi::v1::ControllerServiceCapability::RPC;
  d.AddControllerServiceCapabilities({RPC::CREATE_DELETE_VOLUME, static_cast<RPC::Type>(99)});
  ASSERT_EQ(d.controller_capabilities.size(), 2u);
  EXPECT_EQ(d.controller_capabilities[0].rpc().type(), RPC::CREATE_DELETE_VOLUME);
  EXPECT_EQ(d.controller_capabilities[1].rpc().type(), 99);
  d.AddControllerServiceCapabilities({RPC::LIST_VOLUMES});
  ASSERT_EQ(d.controller_capabilities.size(), 1u) << "the new list replaces the old";

  using Mode = csi::v1::VolumeCapability::AccessMode;
  auto modes = d.AddVolumeCapabilityAccessModes({Mode::MULTI_NODE_MULTI_WRITER, Mode::SINGLE_NODE_WRITER});
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(modes[0].mode(), Mode::MULTI_NODE_MULTI_WRITER);
  EXPECT_EQ(modes[1].mode(), Mode::SINGLE_NODE_WRITER);
  ASSERT_EQ(d.access_modes.size(), 2u);
  EXPECT_EQ(d.access_modes[1].mode(), Mode::SINGLE_NODE_WRITER);
}

}  // namespace
}  // namespace driver
