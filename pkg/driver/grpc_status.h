// What a handler's util::Status becomes towards the CSI caller, and the
// deadline a call's caller set.
#ifndef DRIVER_GRPC_STATUS_H_
#define DRIVER_GRPC_STATUS_H_

#include <grpcpp/grpcpp.h>

#include "pkg/util/deadline.h"
#include "pkg/util/status.h"

namespace driver {

// The longest error message a call answers: the message travels in a
// header, and gRPC refuses headers beyond 8 KiB (the caller would see only
// RESOURCE_EXHAUSTED); escaping may triple the bytes.
inline constexpr size_t kMaxErrorMessageBytes = 2048;

// A coded Status keeps its code and message; a plain error becomes UNKNOWN
// with its text; OK stays OK. Longer messages are cut to an excerpt of
// kMaxErrorMessageBytes.
grpc::Status ToGRPCStatus(const util::Status& status);

// The deadline of a call; Never() when its caller set none.
util::Deadline DeadlineOf(const grpc::ServerContext* context);

}  // namespace driver

#endif  // DRIVER_GRPC_STATUS_H_
