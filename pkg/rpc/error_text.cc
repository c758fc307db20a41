#include "pkg/rpc/error_text.h"

#include "pkg/util/format.h"

namespace rpc {

std::string ErrorText(const grpc::Status& status) {
  return util::Sprintf("rpc error: code = %s desc = %s",
                       util::CodeName(static_cast<util::Code>(status.error_code())),
                       status.error_message());
}

}  // namespace rpc
