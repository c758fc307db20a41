#include "pkg/util/listener.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/util/format.h"

namespace util {

void FormatValue(std::string* out, const ListenAddress& address, bool) {
  if (address.network == "unix") {
    *out += "UnixAddr{Name:";
    util::AppendQuoted(out, address.path);
    *out += ", Net:\"unix\"}";
    return;
  }
  *out += "TCPAddr{IP:";
  util::AppendQuoted(out, address.ip);
  *out += util::Sprintf(", Port:%d, Zone:", address.port);
  util::AppendQuoted(out, address.zone);
  *out += ", Net:\"tcp\"}";
}

namespace {

util::Status ListenError(const std::string& network, const std::string& address, std::string_view reason) {
  return util::Errorf("listen %s %s: %s", network, address, reason);
}

util::Status SystemError(const std::string& network, const std::string& address, const char* step, int err) {
  return util::Status::Wrap(util::Sprintf("listen %s %s: %s: %s", network, address, step, strerror(err)),
                            util::Status::FromErrno(err, step));
}

// Binds and listens on `fd`, closing it on failure.
util::Status BindAndListen(int fd, const sockaddr* addr, socklen_t len, const std::string& network,
                           const std::string& address) {
  if (bind(fd, addr, len) != 0) {
    int err = errno;
    close(fd);
    return SystemError(network, address, "bind", err);
  }
  if (listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    close(fd);
    return SystemError(network, address, "listen", err);
  }
  return util::Status::OK();
}

util::Status ListenUnix(const std::string& path, int* fd, ListenAddress* bound) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return SystemError("unix", path, "bind", EINVAL);
  memcpy(addr.sun_path, path.data(), path.size());
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return SystemError("unix", path, "socket", errno);
  util::Status status = BindAndListen(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr, "unix", path);
  if (!status.ok()) return status;
  *fd = s;
  bound->network = "unix";
  bound->path = path;
  return util::Status::OK();
}

// Splits "host:port" or "[host]:port" as Go's net.SplitHostPort does.
util::Status SplitHostPort(const std::string& address, std::string* host, std::string* port) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return ListenError("tcp", address, "missing port in address");
  if (!address.empty() && address[0] == '[') {
    size_t close_bracket = address.find(']');
    if (close_bracket == std::string::npos || close_bracket + 1 != colon) {
      return ListenError("tcp", address, "malformed address");
    }
    *host = address.substr(1, close_bracket - 1);
  } else {
    *host = address.substr(0, colon);
    if (host->find_first_of("[]:") != std::string::npos) return ListenError("tcp", address, "too many colons in address");
  }
  *port = address.substr(colon + 1);
  return util::Status::OK();
}

void ReadBound(int fd, ListenAddress* bound) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  char text[INET6_ADDRSTRLEN] = "";
  bound->network = "tcp";
  if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    bound->port = ntohs(in6->sin6_port);
    char zone[IF_NAMESIZE] = "";
    if (in6->sin6_scope_id != 0 && if_indextoname(in6->sin6_scope_id, zone) != nullptr) bound->zone = zone;
  } else {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    bound->port = ntohs(in->sin_port);
  }
  bound->ip = text;
}

// Listens on the first address of `host` (every local address when empty)
// in `family` that can be bound.
util::Status ListenTCPFamily(const std::string& address, const std::string& host, const std::string& port,
                             int family, int* fd, ListenAddress* bound) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = family;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return ListenError("tcp", address, gai_strerror(rc));

  util::Status status = ListenError("tcp", address, "no address");
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int s = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0) {
      status = SystemError("tcp", address, "socket", errno);
      continue;
    }
    int on = 1, off = 0;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ai->ai_family == AF_INET6 && host.empty()) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    status = BindAndListen(s, ai->ai_addr, ai->ai_addrlen, "tcp", address);
    if (status.ok()) {
      *fd = s;
      ReadBound(s, bound);
      break;
    }
  }
  freeaddrinfo(found);
  return status;
}

util::Status ListenTCP(const std::string& address, int* fd, ListenAddress* bound) {
  std::string host, port;
  util::Status status = SplitHostPort(address, &host, &port);
  if (!status.ok()) return status;

  // No host means every local address: IPv6 "::" accepting IPv4 as well,
  // or IPv4 only where the machine has no IPv6.
  if (host.empty()) {
    status = ListenTCPFamily(address, host, port, AF_INET6, fd, bound);
    int err = status.sys_errno();
    bool no_ipv6 = !status.ok() && (err == 0 || err == EAFNOSUPPORT || err == EADDRNOTAVAIL);
    return no_ipv6 ? ListenTCPFamily(address, host, port, AF_INET, fd, bound) : status;
  }
  return ListenTCPFamily(address, host, port, AF_UNSPEC, fd, bound);
}

}  // namespace

util::Status Listen(const std::string& network, const std::string& address, int* fd, ListenAddress* bound) {
  if (network == "unix") return ListenUnix(address, fd, bound);
  if (network == "tcp") return ListenTCP(address, fd, bound);
  return util::Errorf("listen %s: unknown network %s", network, network);
}

}  // namespace util
