// csi-call: calls one method of a CSI plugin with a request given as JSON
// and prints the response as JSON.
//
//   csi-call [--endpoint unix:///path|tcp://host:port] [--timeout 30s]
//            SERVICE.METHOD|/csi.v1.SERVICE/METHOD [- | FILE | 'JSON request']
//
// The request comes from standard input ("-"), from a file, or inline; an
// inline request may carry no secrets, since every local user can read a
// command line.
//
// Exit status: 0 on success; 1 when the call fails (the gRPC code name and
// message on standard error); 2 on a usage error.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "pkg/rpc/endpoint.h"
#include "pkg/rpc/error_text.h"
#include "pkg/util/flags.h"
#include "pkg/util/format.h"
#include "pkg/util/proc.h"
#include "proto/csi/v1/csi.grpc.pb.h"

namespace {

using google::protobuf::MethodDescriptor;

// A duration flag in Go's notation: "30s", "1m30s", "500ms", "2h".
class DurationValue : public util::FlagValue {
 public:
  explicit DurationValue(std::chrono::milliseconds initial) : value_(initial) {}
  std::chrono::milliseconds value() const { return value_; }

  util::Status Set(std::string_view text) override {
    static const std::pair<std::string_view, double> kUnits[] = {
        {"ms", 1}, {"s", 1000}, {"m", 60'000}, {"h", 3'600'000}};
    if (text.empty()) return util::Status::Error("invalid duration");
    double total = 0;
    while (!text.empty()) {
      size_t digits = 0;
      while (digits < text.size() && (std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.')) {
        ++digits;
      }
      double number = 0;
      auto [end, error] = std::from_chars(text.data(), text.data() + digits, number);
      if (digits == 0 || error != std::errc() || end != text.data() + digits) {
        return util::Errorf("invalid duration %q", text);
      }
      text.remove_prefix(digits);
      bool matched = false;
      for (const auto& [unit, millis] : kUnits) {
        // "ms" is tried before "m" so that the longer unit wins.
        if (text.starts_with(unit)) {
          total += number * millis;
          text.remove_prefix(unit.size());
          matched = true;
          break;
        }
      }
      if (!matched) return util::Status::Error("missing unit in duration");
    }
    value_ = std::chrono::milliseconds(static_cast<long long>(total));
    return util::Status::OK();
  }
  // As Go prints durations: "500ms", "30s", "1m30s", "1h0m0s".
  std::string String() const override {
    long long ms = value_.count();
    if (ms < 1000) return util::Sprintf("%dms", ms);
    std::string out;
    long long hours = ms / 3'600'000, minutes = ms / 60'000 % 60;
    if (hours > 0) out += util::Sprintf("%dh", hours);
    if (hours > 0 || minutes > 0) out += util::Sprintf("%dm", minutes);
    char seconds[32];
    auto end = std::to_chars(seconds, seconds + sizeof seconds, static_cast<double>(ms % 60'000) / 1000).ptr;
    return out + std::string(seconds, end) + "s";
  }

 private:
  std::chrono::milliseconds value_;
};

// "Identity.Probe", "csi.v1.Identity.Probe" or "/csi.v1.Identity/Probe".
const MethodDescriptor* FindMethod(std::string name) {
  if (name.starts_with("/")) {
    name.erase(0, 1);
    size_t slash = name.find('/');
    if (slash == std::string::npos) return nullptr;
    name[slash] = '.';
  }
  if (name.find('.') == name.rfind('.')) name = "csi.v1." + name;
  return google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(name);
}

// Whether a field marked csi_secret is set anywhere in `message`.
bool HasSecrets(const google::protobuf::Message& message) {
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  message.GetReflection()->ListFields(message, &fields);
  for (const google::protobuf::FieldDescriptor* field : fields) {
    if (field->options().GetExtension(csi::v1::csi_secret)) return true;
    if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE || field->is_map()) continue;
    const google::protobuf::Reflection* r = message.GetReflection();
    if (!field->is_repeated()) {
      if (HasSecrets(r->GetMessage(message, field))) return true;
      continue;
    }
    for (int i = 0; i < r->FieldSize(message, field); ++i) {
      if (HasSecrets(r->GetRepeatedMessage(message, field, i))) return true;
    }
  }
  return false;
}

// The request text named by `source`: "-" for standard input, an inline
// JSON object, or else the path of a file holding one.
util::Status ReadRequest(const std::string& source, std::string* json, bool* inline_text) {
  *inline_text = false;
  json->clear();
  if (source == "-") return util::ReadToEnd(STDIN_FILENO, "standard input", json);
  size_t first = source.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && source[first] == '{') {
    *inline_text = true;
    *json = source;
    return util::Status::OK();
  }
  return util::ReadFile(source, json);
}

// The gRPC target for a plugin endpoint, read as the plugin reads it.
util::Status Target(const std::string& endpoint, std::string* target) {
  std::string scheme, address;
  util::Status status = rpc::ParseEndpoint(endpoint, &scheme, &address);
  if (!status.ok()) return status;
  if (scheme == "unix") {
    // The plugin listens on "/" + ADDRESS; gRPC wants a single leading slash.
    size_t start = address.find_first_not_of('/');
    *target = "unix:/" + (start == std::string::npos ? "" : address.substr(start));
  } else if (scheme == "tcp") {
    *target = address.starts_with(":") ? "127.0.0.1" + address : address;
  } else {
    return util::Errorf("unsupported endpoint scheme %q", scheme);
  }
  return util::Status::OK();
}

int UsageError(const std::string& message, const util::FlagSet& flags) {
  fprintf(stderr, "%s\n%s", message.c_str(), flags.Usage().c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  util::FlagSet flags(argv[0]);
  std::string endpoint;
  DurationValue timeout(std::chrono::seconds(30));
  flags.String("endpoint", &endpoint, "unix://tmp/csi.sock", "CSI endpoint of the plugin");
  flags.Var("timeout", &timeout, "deadline of the call");
  flags.ParseOrExit(argc, argv);
  const std::vector<std::string>& args = flags.Args();
  if (args.empty() || args.size() > 2) {
    return UsageError("usage: csi-call [flags] SERVICE.METHOD [- | FILE | 'JSON request']", flags);
  }

  const MethodDescriptor* method = FindMethod(args[0]);
  if (method == nullptr) return UsageError(util::Sprintf("unknown method %q", args[0]), flags);
  std::string target;
  util::Status status = Target(endpoint, &target);
  if (!status.ok()) return UsageError(status.message(), flags);

  google::protobuf::MessageFactory* factory = google::protobuf::MessageFactory::generated_factory();
  std::unique_ptr<google::protobuf::Message> request(factory->GetPrototype(method->input_type())->New());
  std::unique_ptr<google::protobuf::Message> response(factory->GetPrototype(method->output_type())->New());
  std::string json = "{}";
  bool inline_text = true;
  if (args.size() == 2) {
    if (util::Status read = ReadRequest(args[1], &json, &inline_text); !read.ok()) {
      return UsageError(util::Sprintf("cannot read the request: %s", read), flags);
    }
  }
  auto parsed = google::protobuf::util::JsonStringToMessage(json, request.get());
  if (!parsed.ok()) {
    return UsageError(util::Sprintf("invalid %s: %s", method->input_type()->full_name(), parsed.ToString()), flags);
  }
  if (inline_text && HasSecrets(*request)) {
    return UsageError(
        "the request carries secrets, which every local user can read on a command line: "
        "pass it on standard input (-) or in a file",
        flags);
  }

  std::string full_name = util::Sprintf("/%s/%s", method->service()->full_name(), method->name());
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + timeout.value());
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  grpc::Status call = grpc::internal::BlockingUnaryCall<google::protobuf::Message, google::protobuf::Message>(
      channel.get(), grpc::internal::RpcMethod(full_name.c_str(), grpc::internal::RpcMethod::NORMAL_RPC), &context,
      *request, response.get());
  if (!call.ok()) {
    fprintf(stderr, "%s\n", rpc::ErrorText(call).c_str());
    return 1;
  }

  json.clear();
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  auto printed = google::protobuf::util::MessageToJsonString(*response, &json, options);
  if (!printed.ok()) {
    fprintf(stderr, "cannot print the response: %s\n", printed.ToString().c_str());
    return 1;
  }
  printf("%s\n", json.c_str());
  return 0;
}
