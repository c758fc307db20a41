// The real s3-csi-plugin binary: command line, start-up lines, endpoint
// handling and its FATAL paths, call logging with secrets stripped, and
// csi-call against it.
#include <arpa/inet.h>
#include <google/protobuf/descriptor.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/util/format.h"
#include "test/support/plain_bus.h"
#include "test/support/plugin.h"
#include "test/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Plugin;
using testsupport::Process;

const std::regex kLogLine(R"(^[IWEF]\d{4} \d\d:\d\d:\d\d\.\d{6} {1,}\d+ [^ :]+:\d+\] )");

std::vector<std::string> LogLines(const Process& process) {
  std::vector<std::string> out;
  for (const std::string& line : process.StderrLines()) {
    if (std::regex_search(line, kLogLine)) out.push_back(line);
  }
  return out;
}

// The lines that contain `text`.
std::vector<std::string> LinesWith(const Process& process, std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& line : process.StderrLines()) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

// Waits until `n` lines contain `text`.
bool WaitForLines(const Process& process, std::string_view text, size_t n) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (LinesWith(process, text).size() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The message of a log line (after "] ").
std::string Message(const std::string& line) { return line.substr(line.find("] ") + 2); }

// Runs the plugin with `args` to its end. A private endpoint comes first, so
// that a command line accepted by mistake never serves on /tmp/csi.sock.
testsupport::CommandResult RunPlugin(const std::vector<std::string>& args) {
  Plugin scratch;
  std::vector<std::string> argv = {testsupport::PluginPath(), "--endpoint=" + scratch.endpoint()};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::RunCommand(argv, {}, 20s);
}

TEST(CommandLineTest, ErrorsExitWithStatus2AndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;  // exact, or a prefix when it ends with "..."
  };
  const Case cases[] = {
      {{"-nodeid"}, "flag needs an argument: -nodeid"},
      {{"--unknown"}, "flag provided but not defined: -unknown"},
      {{"-logtostderr=maybe"}, "invalid boolean value \"maybe\" for -logtostderr: ..."},
      {{"-stderrthreshold=7"}, "invalid value \"7\" for flag -stderrthreshold: Severity 7 out of range (min 0, max 3)."},
      {{"-v", "x"}, "invalid value \"x\" for flag -v: ..."},
      {{"---endpoint=x"}, "bad flag syntax: ---endpoint=x"},
      {{"-vmodule=a"}, "invalid value \"a\" for flag -vmodule: syntax error: expect comma-separated list of filename=N"},
      {{"word", "-v=5"}, "unexpected argument \"word\": the plugin takes flags only"},
      {{"-v=5", "--", "-nodeid=n1"}, "unexpected argument \"-nodeid=n1\": the plugin takes flags only"},
      {{"--quillfs-cache-dir=var/cache"}, "invalid value \"var/cache\" for flag -quillfs-cache-dir: not an absolute path"},
      {{"--quillfs-cache-size=20X"}, "invalid value \"20X\" for flag -quillfs-cache-size: ..."},
      {{"--quillfs-cache-size=64K"}, "invalid value 65536 for flag -quillfs-cache-size: less than 1M"},
  };
  for (const Case& c : cases) {
    testsupport::CommandResult result = RunPlugin(c.args);
    std::string context = util::Sprintf("%v", c.args);
    EXPECT_TRUE(result.exit.exited && result.exit.code == 2) << context << " " << result.exit.code;
    std::string first = result.err.substr(0, result.err.find('\n'));
    if (c.first_line.ends_with("...")) {
      std::string prefix = c.first_line.substr(0, c.first_line.size() - 3);
      EXPECT_TRUE(first.starts_with(prefix)) << context << ": " << first;
    } else {
      EXPECT_EQ(first, c.first_line) << context;
    }
    EXPECT_NE(result.err.find("Usage of " + testsupport::PluginPath() + ":\n"), std::string::npos) << context;
    EXPECT_FALSE(std::regex_search(result.err, std::regex(R"((^|\n)[IWEF]\d{4} )"))) << context << ": logged";
    EXPECT_EQ(result.out, "") << context;
  }
}

TEST(CommandLineTest, HelpExitsWithStatus0) {
  for (const char* flag : {"-h", "--h", "-help", "--help"}) {
    testsupport::CommandResult result = RunPlugin({flag});
    EXPECT_TRUE(result.exit.exited && result.exit.code == 0) << flag;
    EXPECT_TRUE(result.err.starts_with("Usage of " + testsupport::PluginPath() + ":\n")) << flag;
    for (const char* name : {"-endpoint", "-nodeid", "-logtostderr", "-v ", "-vmodule"}) {
      EXPECT_NE(result.err.find(name), std::string::npos) << flag << " lists " << name;
    }
  }
}

constexpr char kSystemdModeLine[] =
    "quillfs volumes mount in systemd mode: their mounts survive a restart of this plugin";
constexpr char kDirectModeLine[] = "quillfs volumes mount in direct mode, no systemd is reachable (";

TEST(StartupTest, LinesInOrder) {
  Plugin plugin;
  ASSERT_TRUE(plugin.Start().ok());
  std::vector<std::string> lines = LogLines(plugin.process());
  const std::vector<std::string> expected = {
      "Driver: io.kelvra.s3.csi version: v1.34.7",
      "Driver: io.kelvra.s3.csi ",
      "Version: v1.34.7 ",
      "Enabling controller service capability: CREATE_DELETE_VOLUME",
      "Enabling volume access mode: MULTI_NODE_MULTI_WRITER",
      "quillfs volumes mount in ",  // the mode line, see QuillfsModeAtStart
      util::Sprintf("Listening for connections on address: UnixAddr{Name:%q, Net:\"unix\"}", "/" + plugin.socket_path()),
  };
  ASSERT_EQ(lines.size(), expected.size()) << util::Sprintf("%v", lines);
  std::string pid = util::Sprintf("%7d", plugin.process().pid());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NE(lines[i].find(" " + pid + " "), std::string::npos) << lines[i];
    if (Message(lines[i]).starts_with(kDirectModeLine)) {
      EXPECT_EQ(lines[i][0], 'W') << lines[i];
      continue;
    }
    EXPECT_EQ(lines[i][0], 'I') << lines[i];
    if (i == 5) {
      EXPECT_TRUE(Message(lines[i]).starts_with(kSystemdModeLine)) << lines[i];
    } else {
      EXPECT_EQ(Message(lines[i]), expected[i]);
    }
  }
}

// The start-up line names the mode that staging will choose: systemd mode
// as soon as a bus connection can be made, direct mode (a WARNING with the
// reason) when none can.
TEST(StartupTest, QuillfsModeAtStart) {
  testsupport::TempDir tmp("plugin-mode");
  const std::string& dir = tmp.path();
  testsupport::PlainBus bus(dir + "/bus");
  ASSERT_TRUE(bus.ok());
  struct Case {
    std::string title, bus_address;
    char severity;
    std::string message_start;
  };
  const Case cases[] = {
      {"a bus answers", bus.address(), 'I', kSystemdModeLine},
      {"no bus", "unix:path=" + dir + "/no-such-socket", 'W', kDirectModeLine},
  };
  for (const Case& c : cases) {
    // As root the plugin falls back to systemd's private socket, which a
    // machine run by systemd answers.
    if (c.severity == 'W' && access("/run/systemd/private", F_OK) == 0) continue;
    Plugin plugin;
    ASSERT_TRUE(plugin.Start({}, {"DBUS_SYSTEM_BUS_ADDRESS=" + c.bus_address}).ok()) << c.title;
    std::vector<std::string> lines = LinesWith(plugin.process(), "quillfs volumes mount in ");
    ASSERT_EQ(lines.size(), 1u) << c.title;
    EXPECT_EQ(lines[0][0], c.severity) << c.title << ": " << lines[0];
    EXPECT_TRUE(Message(lines[0]).starts_with(c.message_start)) << c.title << ": " << lines[0];
  }
}

TEST(StartupTest, LogFilesWhenNotToStandardError) {
  Plugin plugin;
  std::string logs = testsupport::MakeTempDir("plugin-logs");
  // -logbuflevel=-1 writes every line through to the file at once.
  ASSERT_TRUE(plugin.StartRaw({"--endpoint=" + plugin.endpoint(), "-logtostderr=false", "-logbuflevel=-1"},
                              {"TMPDIR=" + logs})
                  .ok());
  std::string link = logs + "/s3-csi-plugin.INFO", content;
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       content.find("Listening for connections") == std::string::npos && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    std::ifstream file(link);
    content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(content.find("] Driver: io.kelvra.s3.csi version: v1.34.7\n"), std::string::npos) << content;
  EXPECT_NE(content.find("Listening for connections"), std::string::npos) << content;
  EXPECT_TRUE(LogLines(plugin.process()).empty()) << "INFO lines stay off standard error";

  char target[4096];
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  ASSERT_GT(n, 0) << link;
  std::string name(target, n);
  EXPECT_TRUE(name.starts_with("s3-csi-plugin.")) << name;
  EXPECT_NE(name.find(".log.INFO."), std::string::npos) << name;
  EXPECT_TRUE(name.ends_with("." + std::to_string(plugin.process().pid()))) << name;
  plugin.process().Kill();
  testsupport::RemoveTempDir(logs);
}

// The default endpoint is the shared /tmp/csi.sock, so the plugin gets a
// private /tmp (a tmpfs in a mount namespace of its own) and is reached
// through /proc/PID/root. The binary is opened before the tmpfs hides /tmp,
// since the build tree itself may lie below /tmp.
TEST(StartupTest, DefaultSocketIsTmpCsiSock) {
  Process process;
  ASSERT_TRUE(process
                  .Start({"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                          "exec 3<\"$0\" && mount -t tmpfs tmpfs /tmp && exec /proc/self/fd/3",
                          testsupport::PluginPath()})
                  .ok());
  auto line = process.WaitForLine("Listening for connections", 30s);
  ASSERT_TRUE(line) << process.Stderr();
  EXPECT_EQ(Message(*line), "Listening for connections on address: UnixAddr{Name:\"/tmp/csi.sock\", Net:\"unix\"}");
  auto channel = grpc::CreateChannel(util::Sprintf("unix:/proc/%d/root/tmp/csi.sock", process.pid()),
                                     grpc::InsecureChannelCredentials());
  csi::v1::GetPluginInfoResponse info;
  grpc::Status status = csi::v1::Identity::NewStub(channel)->GetPluginInfo(testsupport::Context().get(),
                                                                           csi::v1::GetPluginInfoRequest(), &info);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(info.name(), "io.kelvra.s3.csi");
  EXPECT_EQ(info.vendor_version(), "v1.34.7");
  EXPECT_EQ(info.manifest_size(), 0);
  csi::v1::NodeGetInfoResponse node;
  status = csi::v1::Node::NewStub(channel)->NodeGetInfo(testsupport::Context().get(), {}, &node);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(node.node_id(), "");
}

// What the test puts at the socket path before the plugin starts.
enum class Stale { kSocket, kRegularFile, kSymlink, kEmptyDirectory };

void MakeStale(const std::string& path, Stale kind, const std::string& elsewhere) {
  switch (kind) {
    case Stale::kSocket: {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      close(fd);  // the socket file stays behind, as after a killed plugin
      break;
    }
    case Stale::kRegularFile:
      std::ofstream(path) << "stale";
      break;
    case Stale::kSymlink:
      std::ofstream(elsewhere) << "kept";
      ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
      break;
    case Stale::kEmptyDirectory:
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
      break;
  }
}

TEST(EndpointTest, StaleEntryAtSocketPathIsReplaced) {
  for (Stale kind : {Stale::kSocket, Stale::kRegularFile, Stale::kSymlink, Stale::kEmptyDirectory}) {
    Plugin plugin;
    std::string elsewhere = plugin.dir() + "/target";
    MakeStale(plugin.socket_path(), kind, elsewhere);
    util::Status started = plugin.Start();
    ASSERT_TRUE(started.ok()) << static_cast<int>(kind) << ": " << started.message();
    struct stat st;
    ASSERT_EQ(lstat(plugin.socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << static_cast<int>(kind);
    if (kind == Stale::kSymlink) {
      EXPECT_EQ(access(elsewhere.c_str(), F_OK), 0) << "only the link is removed";
    }
  }
}

TEST(EndpointTest, StartFailuresAreFatal) {
  struct Case {
    std::string name;
    std::string endpoint;       // "@" stands for the private directory, without its leading "/"
    std::string fatal_message;  // "@" likewise; a prefix when it ends with "..."
  };
  const Case cases[] = {
      {"no scheme", "tmp/csi.sock", "Invalid endpoint: tmp/csi.sock"},
      {"empty unix address", "unix://", "Invalid endpoint: unix://"},
      {"empty tcp address", "tcp://", "Invalid endpoint: tcp://"},
      {"other scheme", "http://localhost:80", "Invalid endpoint: http://localhost:80"},
      {"non-empty directory", "unix://@/full", "Failed to remove /@/full, error: Directory not empty"},
      {"missing directory", "unix://@/missing/csi.sock",
       "Failed to listen: listen unix /@/missing/csi.sock: bind: No such file or directory"},
      {"upper-case scheme", "UNIX://@/csi.sock", "Failed to listen: listen UNIX: unknown network UNIX"},
      {"tcp port in use", "tcp://127.0.0.1:PORT", "Failed to listen: listen tcp 127.0.0.1:PORT: bind: ..."},
  };
  // A port held by the test for the "in use" case.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string port = std::to_string(ntohs(addr.sin_port));

  for (const Case& c : cases) {
    Plugin plugin;
    ASSERT_EQ(mkdir((plugin.dir() + "/full").c_str(), 0755), 0);
    std::ofstream(plugin.dir() + "/full/file") << "kept";
    auto fill = [&](std::string text) {
      text = std::regex_replace(text, std::regex("@"), plugin.dir().substr(1));
      return std::regex_replace(text, std::regex("PORT"), port);
    };
    ASSERT_TRUE(plugin.StartRaw({"--endpoint=" + fill(c.endpoint)}).ok());
    auto exit = plugin.process().Wait(60s);
    ASSERT_TRUE(exit) << c.name;
    EXPECT_TRUE(exit->exited && exit->code == 2) << c.name << " " << exit->code << " " << exit->signal;
    std::vector<std::string> fatal = LinesWith(plugin.process(), "] ");
    ASSERT_FALSE(fatal.empty());
    auto line = std::find_if(fatal.begin(), fatal.end(), [](const std::string& l) { return l[0] == 'F'; });
    ASSERT_NE(line, fatal.end()) << c.name << ": " << plugin.process().Stderr();
    std::string expected = fill(c.fatal_message);
    if (expected.ends_with("...")) {
      EXPECT_TRUE(Message(*line).starts_with(expected.substr(0, expected.size() - 3))) << *line;
    } else {
      EXPECT_EQ(Message(*line), expected) << c.name;
    }
    EXPECT_TRUE(LinesWith(plugin.process(), "Listening for connections").empty()) << c.name;
    EXPECT_EQ(access((plugin.dir() + "/full/file").c_str(), F_OK), 0) << "nothing else is removed";
  }
  close(holder);
}

TEST(EndpointTest, TCPOnAnyFreePort) {
  for (const char* endpoint : {"tcp://127.0.0.1:0", "tcp://:0"}) {
    Plugin plugin;
    ASSERT_TRUE(plugin.StartRaw({std::string("--endpoint=") + endpoint}).ok());
    util::Status ready = plugin.WaitReady();
    ASSERT_TRUE(ready.ok()) << endpoint << ": " << ready.message();
    auto line = plugin.process().WaitForLine("Listening for connections", 1s);
    ASSERT_TRUE(line);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*line, m, std::regex(R"re(TCPAddr\{IP:"([^"]*)", Port:(\d+), Zone:"", Net:"tcp"\})re")))
        << *line;
    if (std::string(endpoint) == "tcp://:0") {
      EXPECT_TRUE(m[1] == "::" || m[1] == "0.0.0.0") << "every local address (IPv4 only without IPv6): " << m[1];
    } else {
      EXPECT_EQ(m[1], "127.0.0.1");
    }
    EXPECT_GT(std::stoi(m[2]), 0);
  }
}

// Calls GetPluginInfo and a method that always fails, for the log lines.
void CallInfoAndFailure(const Plugin& plugin) {
  csi::v1::GetPluginInfoResponse info;
  ASSERT_TRUE(plugin.Identity()->GetPluginInfo(testsupport::Context().get(), {}, &info).ok());
  csi::v1::ControllerPublishVolumeResponse published;
  grpc::Status failed = plugin.Controller()->ControllerPublishVolume(testsupport::Context().get(), {}, &published);
  ASSERT_EQ(failed.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST(CallLoggingTest, LinesPerVerbosity) {
  struct Case {
    std::string v;
    std::vector<std::string> messages;  // after the listening line, in order
  };
  const std::string kError = "GRPC error: rpc error: code = Unimplemented desc = ";
  const Case cases[] = {
      {"0", {kError}},
      {"3",
       {"GRPC call: /csi.v1.Identity/GetPluginInfo", "GRPC call: /csi.v1.Controller/ControllerPublishVolume",
        kError}},
      {"5",
       {"GRPC call: /csi.v1.Identity/GetPluginInfo", "GRPC request: {}", "Using default GetPluginInfo",
        R"(GRPC response: {"name":"io.kelvra.s3.csi","vendor_version":"v1.34.7"})",
        "GRPC call: /csi.v1.Controller/ControllerPublishVolume", "GRPC request: {}", kError}},
  };
  for (const Case& c : cases) {
    Plugin plugin;
    ASSERT_TRUE(plugin.Start({"-v=" + c.v}).ok());
    size_t before = LogLines(plugin.process()).size();
    CallInfoAndFailure(plugin);
    ASSERT_TRUE(plugin.process().WaitForLine(kError, 10s));
    std::vector<std::string> lines = LogLines(plugin.process());
    std::vector<std::string> messages;
    for (size_t i = before; i < lines.size(); ++i) messages.push_back(Message(lines[i]));
    EXPECT_EQ(messages, c.messages) << "v=" << c.v;
    for (size_t i = before; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i][0], Message(lines[i]) == kError ? 'E' : 'I') << lines[i];
    }
  }
}

TEST(CommandLineTest, NodeID) {
  struct Case {
    std::vector<std::string> args;
    std::string node_id;
  };
  const Case cases[] = {
      {{"--nodeid=node-1"}, "node-1"},
      {{"-nodeid", "node-2"}, "node-2"},
      {{}, ""},
      {{"--nodeid="}, ""},
      {{"--nodeid=node-3", "--"}, "node-3"},
  };
  for (const Case& c : cases) {
    Plugin plugin;
    ASSERT_TRUE(plugin.Start(c.args).ok());
    csi::v1::NodeGetInfoResponse info;
    grpc::Status status = plugin.Node()->NodeGetInfo(testsupport::Context().get(), {}, &info);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(info.node_id(), c.node_id) << util::Sprintf("%v", c.args);
  }
}

TEST(CallLoggingTest, SecretsNeverLogged) {
  const std::string kSecret = "TOPSECRET-wJalrXUtnFEMI";
  for (const char* v : {"0", "3", "5"}) {
    Plugin plugin;
    ASSERT_TRUE(plugin.Start({std::string("-v=") + v}).ok());
    // Requests that fail their checks before doing anything, so that no
    // store or mount is needed.
    csi::v1::NodeStageVolumeRequest stage;
    stage.set_volume_id("bucket/prefix");
    stage.set_staging_target_path(plugin.dir() + "/stage");
    (*stage.mutable_secrets())["secretAccessKey"] = kSecret;
    (*stage.mutable_secrets())["accessKeyID"] = kSecret + "-id";
    (*stage.mutable_volume_context())["mounter"] = "quillfs";
    csi::v1::NodeStageVolumeResponse staged;
    EXPECT_FALSE(plugin.Node()->NodeStageVolume(testsupport::Context().get(), stage, &staged).ok());
    csi::v1::CreateVolumeRequest create;
    (*create.mutable_secrets())["secretAccessKey"] = kSecret;
    csi::v1::CreateVolumeResponse created;
    EXPECT_FALSE(plugin.Controller()->CreateVolume(testsupport::Context().get(), create, &created).ok());
    ASSERT_TRUE(WaitForLines(plugin.process(), "GRPC error:", 2));
    EXPECT_EQ(plugin.process().Stderr().find("TOPSECRET"), std::string::npos) << "v=" << v;

    if (std::string(v) == "5") {
      auto request = plugin.process().WaitForLine("GRPC request: {\"secrets\"", 1s);
      ASSERT_TRUE(request);
      EXPECT_EQ(Message(*request),
                util::Sprintf("GRPC request: {\"secrets\":\"***stripped***\",\"staging_target_path\":%q,"
                              "\"volume_context\":{\"mounter\":\"quillfs\"},\"volume_id\":\"bucket/prefix\"}",
                              plugin.dir() + "/stage"));
    }
  }
}

// Many clients at once at the highest verbosity: every call answers, and
// every line on standard error is one whole log line.
TEST(CallLoggingTest, ConcurrentCallsWriteWholeLines) {
  Plugin plugin;
  ASSERT_TRUE(plugin.Start({"-v=5"}).ok());
  constexpr int kClients = 16, kCallsEach = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      auto identity = plugin.Identity();
      for (int n = 0; n < kCallsEach; ++n) {
        csi::v1::GetPluginInfoResponse info;
        if (!identity->GetPluginInfo(testsupport::Context().get(), {}, &info).ok()) ++failures;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(failures, 0);
  ASSERT_TRUE(WaitForLines(plugin.process(), "GRPC response: {\"name\"", kClients * kCallsEach));
  for (const std::string& line : plugin.process().StderrLines()) {
    EXPECT_TRUE(std::regex_search(line, kLogLine)) << line;
  }
  EXPECT_EQ(LinesWith(plugin.process(), "GRPC call: /csi.v1.Identity/GetPluginInfo").size(),
            static_cast<size_t>(kClients * kCallsEach));
}

// Every method of the three services reaches the call logger exactly once
// per call; methods that are not served never reach it.
TEST(CallLoggingTest, EveryRegisteredMethodIsLoggedOnce) {
  Plugin plugin;
  ASSERT_TRUE(plugin.Start({"-v=3"}).ok());
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  std::vector<std::string> methods;
  for (const char* service : {"csi.v1.Identity", "csi.v1.Controller", "csi.v1.Node"}) {
    const auto* descriptor = pool->FindServiceByName(service);
    ASSERT_NE(descriptor, nullptr);
    for (int i = 0; i < descriptor->method_count(); ++i) {
      std::string method = util::Sprintf("/%s/%s", service, descriptor->method(i)->name());
      testsupport::CommandResult result =
          testsupport::RunCommand({testsupport::CsiCallPath(), "--endpoint=" + plugin.endpoint(), method, "{}"});
      ASSERT_TRUE(result.exit.exited) << method;
      methods.push_back(method);
    }
  }
  for (const char* unserved : {"/csi.v1.GroupController/GroupControllerGetCapabilities", "/csi.v1.Identity/Nothing",
                               "/csi.v1.Other/Probe"}) {
    grpc::internal::RpcMethod method(unserved, grpc::internal::RpcMethod::NORMAL_RPC);
    grpc::Slice empty_message(std::string(""));
    grpc::ByteBuffer request(&empty_message, 1), response;
    grpc::Status status = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
        plugin.channel().get(), method, testsupport::Context().get(), request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << unserved;
  }
  ASSERT_TRUE(plugin.process().WaitForLine("GRPC call: /csi.v1.Node/NodeGetInfo", 10s));
  for (const std::string& method : methods) {
    EXPECT_EQ(LinesWith(plugin.process(), "GRPC call: " + method).size(), 1u) << method;
  }
  EXPECT_EQ(LinesWith(plugin.process(), "GRPC call:").size(), methods.size());
}

// Requests the gRPC layer refuses before any handler: bytes that are no
// request message, and a request above the 4 MiB receive limit. Neither
// reaches the call logger, and the plugin goes on serving.
TEST(BadInputTest, RefusedByTheGRPCLayer) {
  Plugin plugin;
  ASSERT_TRUE(plugin.Start({"-v=3"}).ok());
  grpc::internal::RpcMethod method("/csi.v1.Identity/GetPluginInfo", grpc::internal::RpcMethod::NORMAL_RPC);
  grpc::Slice garbage(std::string("\xff\xff\xff\xff\x0f"));
  grpc::ByteBuffer request(&garbage, 1), response;
  grpc::Status status = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
      plugin.channel().get(), method, testsupport::Context().get(), request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << status.error_message();

  csi::v1::NodeUnpublishVolumeRequest huge;
  huge.set_volume_id(std::string(4 * 1024 * 1024 + 1, 'v'));
  csi::v1::NodeUnpublishVolumeResponse unpublished;
  status = plugin.Node()->NodeUnpublishVolume(testsupport::Context().get(), huge, &unpublished);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();

  csi::v1::GetPluginInfoResponse info;
  ASSERT_TRUE(plugin.Identity()->GetPluginInfo(testsupport::Context().get(), {}, &info).ok());
  ASSERT_TRUE(plugin.process().WaitForLine("GRPC call: /csi.v1.Identity/GetPluginInfo", 10s));
  EXPECT_EQ(LinesWith(plugin.process(), "GRPC call:").size(), 1u);
}

TEST(CsiCallTest, CallsAndFailures) {
  Plugin plugin;
  ASSERT_TRUE(plugin.Start().ok());
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err_prefix;
  };
  const std::string endpoint = "--endpoint=" + plugin.endpoint();
  const Case cases[] = {
      {{endpoint, "Identity.GetPluginInfo", "{}"}, 0, "{\"name\":\"io.kelvra.s3.csi\",\"vendor_version\":\"v1.34.7\"}\n", ""},
      {{endpoint, "/csi.v1.Identity/GetPluginCapabilities"}, 0,
       "{\"capabilities\":[{\"service\":{\"type\":\"CONTROLLER_SERVICE\"}}]}\n", ""},
      {{endpoint, "--timeout", "5s", "csi.v1.Identity.Probe", "{}"}, 0, "{}\n", ""},
      {{endpoint, "Controller.ControllerPublishVolume", "{\"volume_id\":\"v\"}"}, 1, "",
       "rpc error: code = Unimplemented desc = "},
      {{endpoint, "Identity.Nothing", "{}"}, 2, "", "unknown method \"Identity.Nothing\""},
      {{endpoint, "Identity.Probe", "{not json"}, 2, "", "invalid csi.v1.ProbeRequest: "},
      {{endpoint, "Identity.Probe", "{\"no_such_field\":1}"}, 2, "", "invalid csi.v1.ProbeRequest: "},
      {{endpoint, "--timeout=soon", "Identity.Probe"}, 2, "", "invalid value \"soon\" for flag -timeout: "},
      {{"--endpoint=unix://" + plugin.dir().substr(1) + "/none.sock", "Identity.Probe"}, 1, "",
       "rpc error: code = Unavailable desc = "},
      {{"--endpoint=bogus", "Identity.Probe"}, 2, "", "Invalid endpoint: bogus"},
      {{endpoint}, 2, "", "usage: csi-call"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {testsupport::CsiCallPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testsupport::CommandResult result = testsupport::RunCommand(argv);
    std::string context = util::Sprintf("%v", c.args);
    EXPECT_TRUE(result.exit.exited) << context;
    EXPECT_EQ(result.exit.code, c.code) << context << ": " << result.err;
    EXPECT_EQ(result.out, c.out) << context;
    EXPECT_TRUE(result.err.starts_with(c.err_prefix)) << context << ": " << result.err;
  }
}

}  // namespace

// A request with secrets comes from standard input or a file: every local
// user can read a command line, so csi-call refuses it inline.
TEST(CsiCallTest, RequestsFromStandardInputOrAFile) {
  Plugin plugin;
  ASSERT_TRUE(plugin.Start().ok());
  const std::string request =
      "{\"staging_target_path\":\"/staging\",\"volume_capability\":{\"mount\":{}},"
      "\"secrets\":{\"secretAccessKey\":\"TOPSECRET\"}}";
  const std::string file = plugin.dir() + "/request.json";
  std::ofstream(file) << request;
  const std::string call = testsupport::CsiCallPath() + " --endpoint=" + plugin.endpoint() + " Node.NodeStageVolume";
  // The request reaches the plugin, which refuses it for its empty volume id.
  const std::string answered = "rpc error: code = InvalidArgument desc = Volume ID missing in request\n";
  struct Case {
    std::string name;
    std::string shell_command;
    int code;
    std::string err_prefix;
  };
  const Case cases[] = {
      {"standard input", call + " - < " + file, 1, answered},
      {"a file", call + " " + file, 1, answered},
      {"inline", call + " '" + request + "'", 2, "the request carries secrets"},
      {"a missing file", call + " " + plugin.dir() + "/none.json", 2, "cannot read the request: open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::CommandResult result = testsupport::RunCommand({"sh", "-c", c.shell_command});
    EXPECT_EQ(result.exit.code, c.code) << result.err;
    EXPECT_TRUE(result.err.starts_with(c.err_prefix)) << result.err;
  }
}
