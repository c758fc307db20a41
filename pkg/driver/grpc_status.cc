#include "pkg/driver/grpc_status.h"

#include <chrono>

#include "pkg/util/format.h"

namespace driver {

grpc::Status ToGRPCStatus(const util::Status& status) {
  if (status.ok()) return grpc::Status::OK;
  util::Code code = status.has_code() ? status.code() : util::Code::kUnknown;
  return grpc::Status(static_cast<grpc::StatusCode>(code),
                      util::Excerpt(status.message(), kMaxErrorMessageBytes));
}

util::Deadline DeadlineOf(const grpc::ServerContext* context) {
  if (context == nullptr) return util::Deadline::Never();
  auto when = context->deadline();
  // gRPC reports "no deadline" as a point centuries away.
  if (when - std::chrono::system_clock::now() > std::chrono::hours(24 * 365)) {
    return util::Deadline::Never();
  }
  return util::Deadline::At(when);
}

}  // namespace driver
