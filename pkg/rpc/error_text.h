// How a failed gRPC call reads in logs and on csi-call's standard error.
#ifndef RPC_ERROR_TEXT_H_
#define RPC_ERROR_TEXT_H_

#include <grpcpp/grpcpp.h>

#include <string>

namespace rpc {

// The text a failed call's error shows: "rpc error: code = NAME desc = MSG".
std::string ErrorText(const grpc::Status& status);

}  // namespace rpc

#endif  // RPC_ERROR_TEXT_H_
