/*
 * Renders a gRPC status as one line; the cast relies on util::Code sharing gRPC's code numbers.
 */
#include "pkg/driver/grpc_error.h"

#include "pkg/util/format.h"

namespace driver {

std::string GRPCErrorText(const grpc::Status& status) {
  return util::Sprintf("rpc error: code = %s desc = %s",
                       util::CodeName(static_cast<util::Code>(status.error_code())),
                       status.error_message());
}

}  // namespace driver
