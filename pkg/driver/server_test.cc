// The gRPC server in this process, with Identity handlers made for the test
// to block: each call must run on its own thread, so blocked calls delay no
// other call, and Stop / ForceStop end serving.
#include "pkg/driver/server.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/driver/identityserver.h"

namespace driver {
namespace {

using namespace std::chrono_literals;

// Probe blocks until released (or the call is cancelled); GetPluginInfo is
// the normal handler.
class BlockingIdentity : public IdentityServer {
 public:
  explicit BlockingIdentity(const Driver* d) : IdentityServer(d) {}

  // Counts itself in blocked_ before it sleeps, so the test can tell that a call has really
  // entered its handler. The wait gives up mu_, which lets many handlers be parked here at once.
  grpc::Status Probe(grpc::ServerContext* context, const csi::v1::ProbeRequest*, csi::v1::ProbeResponse*) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++blocked_;
    changed_.notify_all();
    // Cancelling a call does not signal changed_, so a sleeping handler rereads IsCancelled() only
    // when something else notifies, such as Poke().
    changed_.wait(lock, [&] { return released_ || context->IsCancelled(); });
    --blocked_;
    changed_.notify_all();
    return grpc::Status::OK;
  }

  // False when fewer than n handlers are blocked after 60 seconds, so a server that queues calls
  // fails the test instead of hanging it.
  bool WaitBlocked(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, 60s, [&] { return blocked_ >= n; });
  }
  // released_ is never reset, so a Probe that arrives later returns at once.
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  // Wakes blocked handlers so that they look at their cancellation.
  void Poke() { changed_.notify_all(); }

 private:
  // Guards blocked_ and released_.
  std::mutex mu_;
  std::condition_variable changed_;
  int blocked_ = 0;
  bool released_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/server-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    record_.name = kDriverName;
    record_.version = kVendorVersion;
    server_.Start("unix://" + dir_.substr(1) + "/csi.sock", {&identity_}, {});
    channel_ = grpc::CreateChannel("unix:" + dir_ + "/csi.sock", grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel_->WaitForConnected(std::chrono::system_clock::now() + 30s));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The thread writes through `status`, so the target must stay in place until the join and be
  // read only after it. The 120s deadline outlasts the 60s of WaitBlocked, which therefore gives
  // up first.
  std::thread ProbeInBackground(grpc::Status* status) {
    return std::thread([this, status] {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 120s);
      csi::v1::ProbeResponse response;
      *status = csi::v1::Identity::NewStub(channel_)->Probe(&context, csi::v1::ProbeRequest(), &response);
    });
  }

  std::string dir_;
  Driver record_;
  BlockingIdentity identity_{&record_};
  GrpcServer server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(ServerTest, BlockedCallsDelayNoOtherCall) {
  // More blocked calls than gRPC's default pollers and than cores.
  constexpr int kBlocked = 40;
  std::vector<grpc::Status> results(kBlocked);
  std::vector<std::thread> calls;
  for (int i = 0; i < kBlocked; ++i) calls.push_back(ProbeInBackground(&results[i]));
  ASSERT_TRUE(identity_.WaitBlocked(kBlocked)) << "every call runs at once, on a thread of its own";

  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 30s);
  csi::v1::GetPluginInfoResponse info;
  grpc::Status status =
      csi::v1::Identity::NewStub(channel_)->GetPluginInfo(&context, csi::v1::GetPluginInfoRequest(), &info);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(info.name(), kDriverName);

  identity_.Release();
  for (auto& call : calls) call.join();
  for (const auto& result : results) EXPECT_TRUE(result.ok()) << result.error_message();
  server_.Stop();
  EXPECT_TRUE(server_.Wait().ok());
}

TEST_F(ServerTest, StopLetsRunningCallsFinish) {
  grpc::Status result;
  std::thread call = ProbeInBackground(&result);
  ASSERT_TRUE(identity_.WaitBlocked(1));
  // Stop blocks until the running call ends, and only this thread releases that call, so Stop
  // needs a thread of its own.
  std::thread stopper([this] { server_.Stop(); });
  std::this_thread::sleep_for(200ms);  // let Stop begin while the call runs
  identity_.Release();
  stopper.join();
  server_.Wait();
  call.join();
  EXPECT_TRUE(result.ok()) << result.error_message();
  EXPECT_FALSE(channel_->WaitForConnected(std::chrono::system_clock::now() + 1s)) << "no new connections";
}

// The server is idle once a stop has begun and the last call has answered,
// though its client keeps the connection open.
TEST_F(ServerTest, IdleOnceStoppingAndNoCallRuns) {
  EXPECT_FALSE(server_.WaitIdle(util::Deadline::In(50ms))) << "not before a stop";
  grpc::Status result;
  std::thread call = ProbeInBackground(&result);
  ASSERT_TRUE(identity_.WaitBlocked(1));
  std::thread stopper([this] { server_.Stop(); });
  EXPECT_FALSE(server_.WaitIdle(util::Deadline::In(200ms))) << "a call still runs";
  identity_.Release();
  EXPECT_TRUE(server_.WaitIdle(util::Deadline::In(30s)));
  call.join();
  EXPECT_TRUE(result.ok()) << result.error_message();
  stopper.join();
}

TEST_F(ServerTest, ForceStopCancelsRunningCalls) {
  grpc::Status result;
  std::thread call = ProbeInBackground(&result);
  ASSERT_TRUE(identity_.WaitBlocked(1));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    server_.ForceStop();
    stopped = true;
  });
  // ForceStop returns only after the handler has, and the handler notices its cancellation only
  // when woken. A single Poke could come before the cancellation, so it is repeated until
  // ForceStop is through.
  while (!stopped) {
    identity_.Poke();
    std::this_thread::sleep_for(10ms);
  }
  stopper.join();
  server_.Wait();
  call.join();
  // The handler itself returns OK even here, so the failure the client sees comes from the
  // cancellation.
  EXPECT_FALSE(result.ok());
}

// The listening socket of this process bound to `path`, or -1.
int ListenerAt(const std::string& path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename());
    int listening = 0;
    socklen_t length = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) continue;
    sockaddr_un address{};
    length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sun_family == AF_UNIX &&
        path == address.sun_path) {
      return fd;
    }
  }
  return -1;
}

// A listener that fails for good (here: shut down behind the server's back,
// so that accept answers EINVAL) ends serving with the reason, which the
// plugin logs and exits on with status 1; a Stop ends it with OK.
TEST_F(ServerTest, AListenerThatFailsEndsServingWithItsReason) {
  int fd = ListenerAt(dir_ + "/csi.sock");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(shutdown(fd, SHUT_RDWR), 0);
  util::Status served = server_.Wait();
  EXPECT_FALSE(served.ok());
  EXPECT_EQ(served.message(), "accept: Invalid argument");
  server_.Stop();
}

}  // namespace
}  // namespace driver
