// Measurements for the frame benchmark (bench/frame/run.sh).
//
//   frame_bench startup SOCKET RUNS -- COMMAND ARGS...
//       starts COMMAND RUNS times; prints the median milliseconds from the
//       start until Probe on SOCKET answers, then the idle RSS in KiB of
//       the last run one second after it answered
//   frame_bench compare METHOD SECONDS THREADS SOCKET_A PID_A SOCKET_B PID_B
//       Probe or GetPluginInfo round trips on THREADS channels to each of
//       two servers, alternating between them in slices of 200 ms for
//       SECONDS each; prints for A and then B the calls per second and the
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
#include <memory>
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

// One server under measurement: its channels (one per client thread, kept
// open for the whole run) and what it has served so far.
struct target {
  pid_t pid;
  std::vector<std::unique_ptr<csi::v1::Identity::Stub>> stubs;
  long calls = 0;
  double seconds = 0, cpu = 0;
};

// Runs `method` on every stub of `t` for `slice` of wall time; false if a
// call failed.
bool RunSlice(target& t, const std::string& method, Clock::duration slice, long max_calls) {
  std::atomic<long> calls{0};
  std::atomic<bool> failed{false};
  double cpu_before = CPUSeconds(t.pid);
  auto start = Clock::now();
  auto deadline = start + slice;
  std::vector<std::thread> workers;
  for (auto& stub : t.stubs) {
    workers.emplace_back([&, s = stub.get()] {
      while (Clock::now() < deadline && calls.load(std::memory_order_relaxed) < max_calls) {
        grpc::ClientContext context;
        grpc::Status status;
        if (method == "Probe") {
          csi::v1::ProbeResponse response;
          status = s->Probe(&context, {}, &response);
        } else {
          csi::v1::GetPluginInfoResponse response;
          status = s->GetPluginInfo(&context, {}, &response);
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
  t.seconds += std::chrono::duration<double>(Clock::now() - start).count();
  t.cpu += CPUSeconds(t.pid) - cpu_before;
  t.calls += calls;
  return !failed;
}

// Alternates the two servers in slices of 200 ms, so that both see the same
// machine (other load comes and goes), for `seconds` each.
int Compare(const std::string& method, double seconds, int threads, char** servers) {
  constexpr long kMaxCallsPerSlice = 1'000'000;
  const auto slice = std::chrono::milliseconds(200);
  target targets[2];
  for (int i = 0; i < 2; ++i) {
    targets[i].pid = std::stoi(servers[2 * i + 1]);
    for (int t = 0; t < threads; ++t) {
      grpc::ChannelArguments args;
      args.SetInt("grpc.channel_id", t);  // a connection of its own per thread
      targets[i].stubs.push_back(csi::v1::Identity::NewStub(grpc::CreateCustomChannel(
          std::string("unix:") + servers[2 * i], grpc::InsecureChannelCredentials(), args)));
    }
  }
  int slices = std::max(1, static_cast<int>(seconds / 0.2));
  // A B B A A B ...: the server that runs second in a pair is measurably
  // favoured, so each goes second equally often.
  for (int n = 0; n < 2 * slices; ++n) {
    target& t = targets[(n + n / 2) % 2];
    if (!RunSlice(t, method, slice, kMaxCallsPerSlice)) return 1;
  }
  for (const target& t : targets) {
    printf("%.0f %.1f ", static_cast<double>(t.calls) / t.seconds, t.cpu * 1e6 / static_cast<double>(t.calls));
  }
  printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "startup" && argc > 5 && std::string(argv[4]) == "--") return Startup(argv[2], std::stoi(argv[3]), argv + 5);
  if (mode == "compare" && argc == 9) return Compare(argv[2], std::stod(argv[3]), std::stoi(argv[4]), argv + 5);
  fprintf(stderr,
          "usage: %s startup SOCKET RUNS -- COMMAND... | compare METHOD SECONDS THREADS SOCKET_A PID_A SOCKET_B PID_B\n",
          argv[0]);
  return 2;
}
