// Written by hand: a small URI parser; the error texts follow those that
// operators know from Go's net/url, which our users' tooling prints.
#include "pkg/s3/endpoint.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "pkg/util/format.h"

namespace s3 {
namespace {

// Turns a store's endpoint URL into a host and a secure flag, and prepares URLs for display.
// ParseEndpoint works from left to right over views into the input: scheme, then authority, then
// host and port, and it writes its result only once every check has passed. FindUserInfo locates
// the credentials both for Redacted, which masks the password in error texts, and for
// WithoutUserInfo, which removes the whole part. Nothing is kept between calls.
bool IsSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

util::Status ParseError(std::string_view shown_url, std::string_view reason) {
  return util::Errorf("parse %q: %s", shown_url, reason);
}

// Where the user information "user:password@" of `url` begins (after "//")
// and where its "@" is; false when the URL has none.
bool FindUserInfo(std::string_view url, size_t* start, size_t* at) {
  *start = url.find("//");
  if (*start == std::string_view::npos) return false;
  *start += 2;
  // The authority ends at the first "/", "?" or "#", so an "@" in the path is not taken for the
  // end of the user information. Taking the last "@" before that point keeps a password that
  // itself contains "@" in one piece.
  size_t end = std::min(url.find_first_of("/?#", *start), url.size());
  *at = url.substr(0, end).rfind('@');
  // The two positions are meaningful only when this returns true.
  return *at != std::string_view::npos && *at >= *start;
}

// The URL as error texts may show it: a password in its user information is
// replaced by "xxxxx", as Go's URL.Redacted does, since these texts end up in
// logs.
std::string Redacted(std::string_view url) {
  size_t start, at;
  if (!FindUserInfo(url, &start, &at)) return std::string(url);
  size_t colon = url.substr(0, at).find(':', start);
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "xxxxx" + std::string(url.substr(at));
}

// Host names and IPv4 addresses: letters, digits, '-', '.', '_'.
bool ValidHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

bool ValidIPv6Literal(std::string_view inner) {
  if (inner.empty()) return false;
  // Checks the characters only, not the grouping of the address; a zone such as "%eth0" is
  // refused.
  return std::all_of(inner.begin(), inner.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
  });
}

}  // namespace

std::string WithoutUserInfo(std::string_view url) {
  size_t start, at;
  if (!FindUserInfo(url, &start, &at)) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(at + 1));
}

util::Status ParseEndpoint(std::string_view url, Endpoint* out) {
  const std::string shown = Redacted(url);
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return ParseError(shown, "net/url: invalid control character in URL");
    }
  }
  std::string_view rest = url;
  std::string scheme;
  size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    bool is_scheme = true;
    for (size_t i = 0; i < colon; ++i) is_scheme = is_scheme && IsSchemeChar(rest[i], i == 0);
    if (is_scheme) {
      for (size_t i = 0; i < colon; ++i) {
        scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(rest[i]))));
      }
      rest.remove_prefix(colon + 1);
    } else if (rest.find_first_of("/?#") > colon) {
      return ParseError(shown, "first path segment in URL cannot contain colon");
    }
  } else if (colon == 0) {
    return ParseError(shown, "missing protocol scheme");
  }

  std::string_view host_port;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    host_port = rest.substr(0, rest.find_first_of("/?#"));
    size_t at = host_port.rfind('@');
    if (at != std::string_view::npos) host_port.remove_prefix(at + 1);
  }
  if (host_port.empty()) {
    return util::Errorf("Endpoint %q has no host: it must be a URL such as \"https://host:port\"",
                        shown);
  }

  std::string_view host = host_port;
  std::string_view port;
  if (host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return ParseError(shown, "missing ']' in host");
    if (!ValidIPv6Literal(host.substr(1, close - 1))) {
      return ParseError(shown, util::Sprintf("invalid IPv6 host %q", host.substr(0, close + 1)));
    }
    std::string_view after = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return ParseError(shown, util::Sprintf("invalid port %q after host", after));
      }
      port = after.substr(1);
    }
  } else {
    size_t port_colon = host.rfind(':');
    if (port_colon != std::string_view::npos) {
      port = host.substr(port_colon + 1);
      host = host.substr(0, port_colon);
    }
    if (!ValidHostName(host)) {
      return util::Errorf("Endpoint %q: host %q is not a valid domain name or IP address", shown,
                          host);
    }
  }
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return ParseError(shown, util::Sprintf("invalid port %q after host", ":" + std::string(port)));
    }
  }
  if (!port.empty() && (port.size() > 5 || std::stoi(std::string(port)) > 65535)) {
    return ParseError(shown, util::Sprintf("invalid port %q after host", ":" + std::string(port)));
  }

  out->url = WithoutUserInfo(url);
  out->secure = scheme == "https";
  out->host = std::string(host);
  if (!port.empty()) out->host += ":" + std::string(port);
  return util::Status::OK();
}

}  // namespace s3
