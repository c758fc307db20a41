// Measurements for the frame benchmark (bench/frame/run.sh).
//
//   frame_bench startup SOCKET RUNS -- COMMAND ARGS...
//       starts COMMAND RUNS times; prints the median milliseconds from the
//       start until Probe on SOCKET answers, then the idle RSS in KiB of
//       the last run one second after it answered
//   frame_bench calls SOCKET METHOD SECONDS THREADS SERVER_PID
//       Probe or GetPluginInfo round trips for SECONDS (at most 10 million
//       calls) on THREADS channels; prints calls per second and the
//       server's CPU time per call in microseconds (less sensitive to other
//       load on the machine than the rate)
#include <grpcpp/grpcpp.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proto/csi/v1/csi.grpc.pb.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

bool ProbeOnce(const std::shared_ptr<grpc::Channel>& channel, std::chrono::milliseconds timeout) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + timeout);
  csi::v1::ProbeResponse response;
  return csi::v1::Identity::NewStub(channel)->Probe(&context, {}, &response).ok();
}

long RSSKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

int Startup(const std::string& socket, int runs, char** command) {
  std::vector<double> millis;
  long rss = -1;
  for (int run = 0; run < runs; ++run) {
    unlink(socket.c_str());
    pid_t pid;
    auto start = Clock::now();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, command[0], &actions, nullptr, command, environ) != 0) return 1;
    posix_spawn_file_actions_destroy(&actions);
    auto channel = grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials());
    bool up = false;
    while (!up && Clock::now() - start < std::chrono::seconds(30)) {
      if (access(socket.c_str(), F_OK) == 0) up = ProbeOnce(channel, std::chrono::milliseconds(200));
      if (!up) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (run == runs - 1) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      rss = RSSKiB(pid);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (!up) return 1;
  }
  std::sort(millis.begin(), millis.end());
  printf("%.1f %ld\n", millis[millis.size() / 2], rss);
  return 0;
}

// User plus system CPU time of a process, in seconds.
double CPUSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int Calls(const std::string& socket, const std::string& method, double seconds, int threads, pid_t server) {
  double cpu_before = CPUSeconds(server);
  constexpr long kMaxCalls = 10'000'000;
  std::atomic<long> calls{0};
  std::atomic<bool> failed{false};
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      grpc::ChannelArguments args;
      args.SetInt("grpc.channel_id", t);  // one connection per thread
      auto channel = grpc::CreateCustomChannel("unix:" + socket, grpc::InsecureChannelCredentials(), args);
      auto stub = csi::v1::Identity::NewStub(channel);
      while (Clock::now() < deadline && calls.load(std::memory_order_relaxed) < kMaxCalls) {
        grpc::ClientContext context;
        grpc::Status status;
        if (method == "Probe") {
          csi::v1::ProbeResponse response;
          status = stub->Probe(&context, {}, &response);
        } else {
          csi::v1::GetPluginInfoResponse response;
          status = stub->GetPluginInfo(&context, {}, &response);
        }
        if (!status.ok()) {
          failed = true;
          return;
        }
        calls.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = CPUSeconds(server) - cpu_before;
  if (failed || calls == 0) return 1;
  printf("%.0f %.1f\n", static_cast<double>(calls) / elapsed, cpu * 1e6 / static_cast<double>(calls));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "startup" && argc > 5 && std::string(argv[4]) == "--") return Startup(argv[2], std::stoi(argv[3]), argv + 5);
  if (mode == "calls" && argc == 7) {
    return Calls(argv[2], argv[3], std::stod(argv[4]), std::stoi(argv[5]), std::stoi(argv[6]));
  }
  fprintf(stderr, "usage: %s startup SOCKET RUNS -- COMMAND... | calls SOCKET METHOD SECONDS THREADS PID\n",
          argv[0]);
  return 2;
}
