#include "pkg/rpc/error_text.h"

#include <gtest/gtest.h>

namespace rpc {
namespace {

TEST(ErrorTextTest, CodeNameAndMessage) {
  EXPECT_EQ(ErrorText(grpc::Status(grpc::StatusCode::UNAVAILABLE, "Driver name not configured")),
            "rpc error: code = Unavailable desc = Driver name not configured");
  EXPECT_EQ(ErrorText(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")),
            "rpc error: code = Unimplemented desc = ");
  EXPECT_EQ(ErrorText(grpc::Status::OK), "rpc error: code = OK desc = ");
}

}  // namespace
}  // namespace rpc
