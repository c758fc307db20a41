// Scrape reads the metrics that another process serves on a Unix socket
// (an HttpServer of ours): one GET /metrics, bounded in time and size, so
// that a stuck or babbling peer costs the caller no more than that.
#ifndef METRICS_SCRAPE_H_
#define METRICS_SCRAPE_H_

#include <chrono>
#include <string>

#include "pkg/util/status.h"

namespace metrics {

// The body of the answer to GET /metrics on the socket at `path`. Fails when
// the peer cannot be reached (the errno is kept: ECONNREFUSED for a socket
// nobody serves any longer), answers anything but 200, takes longer than
// `timeout` or sends more than `max_bytes`.
util::Status Scrape(const std::string& path, std::chrono::milliseconds timeout, size_t max_bytes,
                    std::string* body);

}  // namespace metrics

#endif  // METRICS_SCRAPE_H_
