// HttpServer answers "GET /metrics" over HTTP/1.1 on a TCP address or a
// Unix socket, with the text that a render function makes for each request.
// Written by hand: a scrape is one short request and one answer, and the
// packaged HTTP servers bring far more than that needs.
//
// What a client sends can do nothing but get an answer: the request head is
// read into a bounded buffer (kMaxRequest), a connection has kTimeout for
// its request and its answer together (a slow reader loses its answer, not
// a thread for ever), at most kMaxConnections are served at once (further
// ones are closed at once) and every connection is closed after its answer.
// Requests other than GET or HEAD of /metrics get 404, 405 or 400.
#ifndef METRICS_HTTP_SERVER_H_
#define METRICS_HTTP_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/util/status.h"

namespace metrics {

// What a request line asks for: the status to answer (200, 400, 404, 405)
// and whether the body is wanted (not for HEAD).
struct RequestVerdict {
  int status = 400;
  bool body = false;
};
// Judges the head of a request (its lines up to the empty one).
RequestVerdict JudgeRequest(std::string_view head);

class HttpServer {
 public:
  static constexpr size_t kMaxRequest = 8192;
  static constexpr std::chrono::seconds kTimeout{10};
  static constexpr int kMaxConnections = 8;

  // `address` is "unix:PATH" (a stale socket at PATH is replaced) or a TCP
  // "host:port" (host may be empty for every address, port 0 for any free
  // one). `render` may be called from several threads at once. `timeout`
  // is what each connection is given (tests shorten it).
  static util::Status Start(const std::string& address, std::function<std::string()> render,
                            std::unique_ptr<HttpServer>* out,
                            std::chrono::milliseconds timeout = kTimeout);
  // Stops accepting and waits for the connections being served; a Unix
  // socket is removed.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound address: "unix:PATH" or "HOST:PORT" (the port as bound).
  const std::string& address() const { return address_; }

 private:
  HttpServer(int listener, std::string address, std::string unix_path,
             std::function<std::string()> render, std::chrono::milliseconds timeout);
  void AcceptLoop();
  void Serve(int connection);

  int listener_;
  int wake_[2] = {-1, -1};  // a pipe that ends the accept loop
  const std::string address_;
  const std::string unix_path_;
  const std::function<std::string()> render_;
  const std::chrono::milliseconds timeout_;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;
};

}  // namespace metrics

#endif  // METRICS_HTTP_SERVER_H_
