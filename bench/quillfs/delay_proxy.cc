// Puts the store across a network for the benchmarks: a TCP proxy on
// loopback that holds every byte for a fixed time in each direction before
// passing it on, so that each request and its answer take one round trip
// more, as to a store in another building or region. A new connection
// costs one round trip more before its first bytes arrive, as TCP's
// handshake does (the client's connect returns at once here, so its first
// bytes wait instead): a tool that opens many connections pays for them.
// Bandwidth is not limited: bytes are read at once and queued with the
// time they are due.
// Written here because the benchmark machines' kernels have no netem.
//   delay_proxy LISTEN_PORT UPSTREAM_PORT ROUND_TRIP_MS
// Both ports are on 127.0.0.1; prints "ready" once it accepts connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Bytes read from one side, waiting for their time to go to the other.
// An empty chunk stands for the end of the stream.
class DelayedQueue {
 public:
  void Push(Clock::time_point due, std::string bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    chunks_.push_back({due, std::move(bytes)});
    ready_.notify_one();
  }
  // Blocks until a chunk is queued and due.
  std::string Pop() {
    std::unique_lock<std::mutex> lock(mu_);
    ready_.wait(lock, [this] { return !chunks_.empty(); });
    Chunk chunk = std::move(chunks_.front());
    chunks_.pop_front();
    lock.unlock();
    std::this_thread::sleep_until(chunk.due);
    return std::move(chunk.bytes);
  }

 private:
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
  };
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Chunk> chunks_;
};

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Both sockets of a proxied connection, closed by the last of its four
// threads to let go of it.
struct Connection {
  Connection(int client, int upstream) : client(client), upstream(upstream) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  const int client, upstream;
  ~Connection() {
    close(client);
    close(upstream);
  }
};

// One direction of a connection: a reader queues what arrives, a writer
// sends it when due, and never before `not_before`.
void Forward(std::shared_ptr<Connection> connection, int from, int to, Clock::duration delay,
             Clock::time_point not_before) {
  auto queue = std::make_shared<DelayedQueue>();
  std::thread([connection, from, delay, not_before, queue] {
    char buffer[64 << 10];
    for (;;) {
      ssize_t n = recv(from, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      queue->Push(std::max(Clock::now() + delay, not_before),
                  std::string(buffer, static_cast<size_t>(n)));
    }
    queue->Push(Clock::now() + delay, std::string());
  }).detach();
  std::thread([connection, from, to, queue] {
    for (;;) {
      std::string bytes = queue->Pop();
      if (bytes.empty()) {
        shutdown(to, SHUT_WR);
        break;
      }
      if (!WriteAll(to, bytes)) {
        // The receiver is gone: stop reading what nobody will get.
        shutdown(from, SHUT_RDWR);
        while (!queue->Pop().empty()) {
        }
        break;
      }
    }
  }).detach();
}

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int ListenOn(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = Loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1024) != 0) {
    std::perror("delay_proxy: listen");
    std::exit(1);
  }
  return fd;
}

int ConnectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void NoDelay(int fd) {  // the proxy's delay is the only one wanted
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: delay_proxy LISTEN_PORT UPSTREAM_PORT ROUND_TRIP_MS\n");
    return 2;
  }
  const int listen_port = std::atoi(argv[1]);
  const int upstream_port = std::atoi(argv[2]);
  const auto one_way = std::chrono::microseconds(static_cast<long>(std::atof(argv[3]) * 500));
  int listener = ListenOn(listen_port);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    int client = accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    int upstream = ConnectTo(upstream_port);
    if (upstream < 0) {
      close(client);
      continue;
    }
    NoDelay(client);
    NoDelay(upstream);
    auto connection = std::make_shared<Connection>(client, upstream);
    // The handshake: SYN out, SYN-ACK back, then the first bytes out.
    const Clock::time_point accepted = Clock::now();
    Forward(connection, client, upstream, one_way, accepted + 3 * one_way);
    Forward(connection, upstream, client, one_way, accepted);
  }
}
