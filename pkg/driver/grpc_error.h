// How a failed gRPC call reads in logs and on csi-call's standard error.
#ifndef DRIVER_GRPC_ERROR_H_
#define DRIVER_GRPC_ERROR_H_

#include <grpcpp/grpcpp.h>

#include <string>

namespace driver {

// The text a failed call's error shows: "rpc error: code = NAME desc = MSG".
std::string GRPCErrorText(const grpc::Status& status);

}  // namespace driver

#endif  // DRIVER_GRPC_ERROR_H_
