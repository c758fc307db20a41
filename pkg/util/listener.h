// Listening sockets of the gRPC endpoint and of the metrics endpoints. We
// listen ourselves (rather than leaving it to gRPC) so that a failure has its
// system reason, a tcp port 0 gets its bound port back, and the socket's
// address can be logged.
#ifndef UTIL_LISTENER_H_
#define UTIL_LISTENER_H_

#include <string>

#include "pkg/util/status.h"

namespace util {

// The bound address of a listener. %#v renders it as a structured literal:
//   UnixAddr{Name:"//tmp/csi.sock", Net:"unix"}
//   TCPAddr{IP:"::", Port:10000, Zone:"", Net:"tcp"}
struct ListenAddress {
  std::string network;  // "unix" or "tcp"
  std::string path;     // unix: the socket path as given
  std::string ip;       // tcp: the bound IP address
  int port = 0;         // tcp: the bound port
  std::string zone;     // tcp: the IPv6 zone, if any
};
void FormatValue(std::string* out, const ListenAddress& address, bool sharp);

// Listens on `network` ("unix": a socket path; "tcp": host:port, the host
// may be empty for every local address and the port 0 for any free one).
// Any other network name fails. On success *fd is a listening, close-on-exec
// socket owned by the caller. Errors read "listen NETWORK ADDRESS: REASON".
util::Status Listen(const std::string& network, const std::string& address, int* fd, ListenAddress* bound);

}  // namespace util

#endif  // UTIL_LISTENER_H_
