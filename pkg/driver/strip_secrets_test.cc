#include "pkg/driver/strip_secrets.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "pkg/util/format.h"
#include "proto/csi/v1/csi.pb.h"

namespace driver {
namespace {

using google::protobuf::TextFormat;

// Each case: a CSI message type, its content in protobuf text format, and
// the one line of JSON the call logger must write for it.
struct RenderCase {
  std::string type;
  std::string text;
  std::string json;
};

const RenderCase kRenderCases[] = {
    {"csi.v1.GetPluginInfoResponse", R"(name: "io.kelvra.s3.csi" vendor_version: "v1.34.7")",
     R"({"name":"io.kelvra.s3.csi","vendor_version":"v1.34.7"})"},
    // Secrets are replaced whole; the other members appear as sent, sorted.
    {"csi.v1.NodeStageVolumeRequest",
     R"(volume_id: "bucket/prefix" staging_target_path: "/stage"
        secrets { key: "secretAccessKey" value: "SECRETVALUE" } secrets { key: "accessKeyID" value: "AK" }
        volume_context { key: "mounter" value: "quillfs" } volume_context { key: "capacity" value: "1024" }
        volume_capability { mount { fs_type: "fuse" mount_flags: "ro" mount_flags: "noatime" }
                            access_mode { mode: MULTI_NODE_MULTI_WRITER } })",
     R"({"secrets":"***stripped***","staging_target_path":"/stage",)"
     R"("volume_capability":{"AccessType":{"Mount":{"fs_type":"fuse","mount_flags":["ro","noatime"]}},)"
     R"("access_mode":{"mode":5}},"volume_context":{"capacity":"1024","mounter":"quillfs"},)"
     R"("volume_id":"bucket/prefix"})"},
    // Map keys sort by their own bytes, before escaping.
    {"csi.v1.NodeStageVolumeRequest",
     R"(volume_context { key: "a&" value: "1" } volume_context { key: "a'" value: "2" }
        volume_context { key: "a\"" value: "3" } volume_context { key: "a#" value: "4" })",
     R"({"volume_context":{"a\"":"3","a#":"4","a\u0026":"1","a'":"2"}})"},
    // An empty secrets map is not a member at all.
    {"csi.v1.NodeStageVolumeRequest", R"(volume_id: "v")", R"({"volume_id":"v"})"},
    {"csi.v1.DeleteVolumeRequest", R"(secrets { key: "k" value: "" })", R"({"secrets":"***stripped***"})"},
    // Present but empty messages are members; zero scalars are not.
    {"csi.v1.CreateVolumeRequest", R"(capacity_range {} volume_capabilities { block {} })",
     R"({"capacity_range":{},"volume_capabilities":[{"AccessType":{"Block":{}}}]})"},
    // int64 beyond 2^53 stays exact and unquoted.
    {"csi.v1.CreateVolumeRequest",
     R"(name: "pvc-1" capacity_range { required_bytes: 9007199254740993 limit_bytes: -1 })",
     R"({"capacity_range":{"limit_bytes":-1,"required_bytes":9007199254740993},"name":"pvc-1"})"},
    {"csi.v1.GetPluginCapabilitiesResponse",
     R"(capabilities { service { type: CONTROLLER_SERVICE } } capabilities { volume_expansion { type: ONLINE } })",
     R"({"capabilities":[{"Type":{"Service":{"type":1}}},{"Type":{"VolumeExpansion":{"type":1}}}]})"},
    {"csi.v1.ControllerGetCapabilitiesResponse", R"(capabilities { rpc { type: CREATE_DELETE_VOLUME } })",
     R"({"capabilities":[{"Type":{"Rpc":{"type":1}}}]})"},
    // An enum value without a name is still its number.
    {"csi.v1.ControllerGetCapabilitiesResponse", R"(capabilities { rpc { type: 99 } })",
     R"({"capabilities":[{"Type":{"Rpc":{"type":99}}}]})"},
    {"csi.v1.ProbeResponse", R"(ready { value: true })", R"({"ready":{"value":true}})"},
    {"csi.v1.ProbeResponse", R"(ready {})", R"({"ready":{}})"},
    {"csi.v1.ProbeResponse", "", "{}"},
    // Escapes as Go writes them; invalid UTF-8 becomes U+FFFD.
    {"csi.v1.NodeUnpublishVolumeRequest", R"(volume_id: "q\"<a&b>\\\n\t\001é\377" target_path: "/t")",
     R"({"target_path":"/t","volume_id":"q\"\u003ca\u0026b\u003e\\\n\t\u0001é\ufffd"})"},
    {"csi.v1.Snapshot",
     R"(size_bytes: 10 creation_time { seconds: 1700000000 nanos: 5 } ready_to_use: true)",
     R"({"creation_time":{"nanos":5,"seconds":1700000000},"ready_to_use":true,"size_bytes":10})"},
};

TEST(StripSecretsJSONTest, RendersCSIMessages) {
  for (const RenderCase& c : kRenderCases) {
    const auto* type = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(c.type);
    ASSERT_NE(type, nullptr) << c.type;
    std::unique_ptr<google::protobuf::Message> message(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
    ASSERT_TRUE(TextFormat::ParseFromString(c.text, message.get())) << c.text;
    EXPECT_EQ(StripSecretsJSON(*message), c.json) << c.type << " " << c.text;
    EXPECT_EQ(util::Sprintf("%s", StripSecrets{*message}), c.json);
  }
}

// No CSI message nests a secret below its top level, so a message type made
// for this test nests CSI messages (singly, in lists, recursively) to show
// that secrets are found at any depth.
TEST(StripSecretsJSONTest, SecretsAtAnyDepth) {
  const char kFile[] = R"(
    name: "nested_secrets.proto" package: "nested" syntax: "proto3"
    dependency: "proto/csi/v1/csi.proto"
    message_type {
      name: "Outer"
      field { name: "stage" number: 1 label: LABEL_OPTIONAL type: TYPE_MESSAGE
              type_name: ".csi.v1.NodeStageVolumeRequest" }
      field { name: "deletes" number: 2 label: LABEL_REPEATED type: TYPE_MESSAGE
              type_name: ".csi.v1.DeleteVolumeRequest" }
      field { name: "token" number: 3 label: LABEL_OPTIONAL type: TYPE_STRING
              options { [csi.v1.csi_secret]: true } }
      field { name: "inner" number: 4 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".nested.Outer" }
      field { name: "tokens" number: 5 label: LABEL_REPEATED type: TYPE_STRING
              options { [csi.v1.csi_secret]: true } }
    })";
  google::protobuf::FileDescriptorProto file;
  ASSERT_TRUE(TextFormat::ParseFromString(kFile, &file));
  google::protobuf::DescriptorPool pool(google::protobuf::DescriptorPool::generated_pool());
  ASSERT_NE(pool.BuildFile(file), nullptr);
  google::protobuf::DynamicMessageFactory factory(&pool);
  std::unique_ptr<google::protobuf::Message> outer(
      factory.GetPrototype(pool.FindMessageTypeByName("nested.Outer"))->New());
  ASSERT_TRUE(TextFormat::ParseFromString(R"(
      stage { volume_id: "v" secrets { key: "k" value: "S1" } }
      deletes { secrets { key: "k" value: "S2" } } deletes { volume_id: "d" }
      token: "S3" tokens: "S6"
      inner { token: "S4" inner { deletes { volume_id: "e" secrets { key: "k" value: "S5" } } } })",
                                          outer.get()));
  std::string json = StripSecretsJSON(*outer);
  EXPECT_EQ(json,
            R"({"deletes":[{"secrets":"***stripped***"},{"volume_id":"d"}],)"
            R"("inner":{"inner":{"deletes":[{"secrets":"***stripped***","volume_id":"e"}]},"token":"***stripped***"},)"
            R"("stage":{"secrets":"***stripped***","volume_id":"v"},"token":"***stripped***","tokens":"***stripped***"})");
  for (const char* secret : {"S1", "S2", "S3", "S4", "S5", "S6"}) {
    EXPECT_EQ(json.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace driver
