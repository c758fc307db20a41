#include "pkg/driver/grpc_status.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/rpc/error_text.h"

namespace driver {
namespace {

TEST(ToGRPCStatusTest, CodesAndTexts) {
  struct Case {
    util::Status in;
    grpc::StatusCode code;
    std::string message;
    std::string text;
  };
  const Case cases[] = {
      {util::Status::OK(), grpc::StatusCode::OK, "", "rpc error: code = OK desc = "},
      {util::Status::Error("bucket gone"), grpc::StatusCode::UNKNOWN, "bucket gone",
       "rpc error: code = Unknown desc = bucket gone"},
      {util::Status::WithCode(util::Code::kNotFound, "Volume not found"), grpc::StatusCode::NOT_FOUND,
       "Volume not found", "rpc error: code = NotFound desc = Volume not found"},
      {util::Status::Wrap("mount failed: busy", util::Status::WithCode(util::Code::kInternal, "busy")),
       grpc::StatusCode::UNKNOWN, "mount failed: busy", "rpc error: code = Unknown desc = mount failed: busy"},
      // A message that quotes a huge input is cut: whole, it would not fit
      // the header that carries it.
      {util::Status::WithCode(util::Code::kInvalidArgument, std::string(1 << 20, 'v')),
       grpc::StatusCode::INVALID_ARGUMENT, std::string(kMaxErrorMessageBytes, 'v') + "... (1048576 bytes)",
       "rpc error: code = InvalidArgument desc = " + std::string(kMaxErrorMessageBytes, 'v') +
           "... (1048576 bytes)"},
  };
  for (const Case& c : cases) {
    grpc::Status out = ToGRPCStatus(c.in);
    EXPECT_EQ(out.error_code(), c.code) << c.message.substr(0, 64);
    EXPECT_EQ(out.error_message(), c.message);
    EXPECT_EQ(rpc::ErrorText(out), c.text);
  }
}

}  // namespace
}  // namespace driver
