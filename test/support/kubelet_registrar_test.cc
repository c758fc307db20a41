// kubelet-registrar answers the kubelet's registration calls the way the
// kubelet needs them: a client of the generated Registration stub plays
// the kubelet.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "test/support/plugin_registration.grpc.pb.h"
#include "test/support/process.h"
#include "test/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Plays both kubelet calls against one running registrar: GetInfo must return the driver name and
// endpoint given as flags, and each status notification must show up on the registrar's standard
// error.
TEST(KubeletRegistrarTest, AnnouncesTheDriverAndLogsTheOutcome) {
  testsupport::TempDir dir("registrar");
  const std::string socket = dir.path() + "/reg.sock";
  testsupport::Process registrar;
  ASSERT_TRUE(registrar
                  .Start({KUBELET_REGISTRAR, "--registration-socket", socket, "--driver", "io.kelvra.s3.csi",
                          "--endpoint", "/var/lib/kubelet/plugins/io.kelvra.s3.csi/csi.sock"})
                  .ok());
  // The registrar prints this line only after its server has started, so the calls below find the
  // socket in place.
  ASSERT_TRUE(registrar.WaitForLine("serving on " + socket, 30s).has_value()) << registrar.Stderr();

  auto stub = pluginregistration::Registration::NewStub(
      grpc::CreateChannel("unix://" + socket, grpc::InsecureChannelCredentials()));
  grpc::ClientContext info_context;
  pluginregistration::PluginInfo info;
  ASSERT_TRUE(stub->GetInfo(&info_context, {}, &info).ok());
  EXPECT_EQ(info.type(), "CSIPlugin");
  EXPECT_EQ(info.name(), "io.kelvra.s3.csi");
  EXPECT_EQ(info.endpoint(), "/var/lib/kubelet/plugins/io.kelvra.s3.csi/csi.sock");
  ASSERT_EQ(info.supported_versions_size(), 1);
  EXPECT_EQ(info.supported_versions(0), "1.0.0");

  // One notification to send, and the text its log line must contain.
  struct Case {
    bool registered;
    std::string error, line;
  };
  const Case cases[] = {
      {true, "", "registered io.kelvra.s3.csi"},
      {false, "version 2.0.0 is not supported", "registration of io.kelvra.s3.csi failed: version 2.0.0 is not supported"},
  };
  for (const Case& c : cases) {
    // A gRPC ClientContext serves a single call, so each round makes a new one.
    grpc::ClientContext context;
    pluginregistration::RegistrationStatus status;
    status.set_plugin_registered(c.registered);
    status.set_error(c.error);
    pluginregistration::RegistrationStatusResponse response;
    ASSERT_TRUE(stub->NotifyRegistrationStatus(&context, status, &response).ok()) << c.line;
    // The answer to the call carries no outcome, so the log is the only place to check it. For the
    // second case the line joins the driver's name and the error sent.
    EXPECT_TRUE(registrar.WaitForLine(c.line, 10s).has_value()) << registrar.Stderr();
  }
}

// With only --driver given, the socket and endpoint stay empty, and the registrar must print its
// usage and return 2 before it serves anything. Status 2 sets this apart from a failure to serve,
// which returns 1.
TEST(KubeletRegistrarTest, RefusesAnIncompleteCommandLine) {
  testsupport::Process registrar;
  ASSERT_TRUE(registrar.Start({KUBELET_REGISTRAR, "--driver", "io.kelvra.s3.csi"}).ok());
  std::optional<testsupport::ExitInfo> exit = registrar.Wait(30s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited && exit->code == 2);
  EXPECT_NE(registrar.Stderr().find("are required"), std::string::npos) << registrar.Stderr();
}

}  // namespace
