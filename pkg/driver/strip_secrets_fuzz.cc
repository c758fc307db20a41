// Any bytes read as CSI requests render as one line of JSON without a crash,
// and a request that carries secrets shows them only as "***stripped***".
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/driver/strip_secrets.h"
#include "proto/csi/v1/csi.pb.h"

namespace {

template <typename Request>
void Check(const uint8_t* data, size_t size) {
  Request request;
  if (!request.ParseFromArray(data, static_cast<int>(size))) return;
  std::string json = driver::StripSecretsJSON(request);
  assert(json.front() == '{' && json.back() == '}');
  assert(json.find('\n') == std::string::npos);
  if (!request.secrets().empty()) assert(json.find("\"secrets\":\"***stripped***\"") != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Check<csi::v1::NodeStageVolumeRequest>(data, size);
  Check<csi::v1::CreateVolumeRequest>(data, size);
  Check<csi::v1::NodePublishVolumeRequest>(data, size);
  return 0;
}
