#include "pkg/s3/tls_roots.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/util/format.h"

namespace s3 {
namespace {

std::string Lookup(const char* (*lookup)(const char*), const char* name) {
  const char* value = lookup(name);
  return value == nullptr ? "" : value;
}

// Whether `path` can be opened for reading (as a directory when `directory`).
util::Status Readable(const std::string& path, bool directory) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
  if (fd < 0) return util::Status::FromErrno(errno, path);
  close(fd);
  return util::Status::OK();
}

}  // namespace

const std::vector<std::string>& WellKnownBundles() {
  static const std::vector<std::string> bundles = {
      "/etc/ssl/certs/ca-certificates.crt",
      "/etc/pki/tls/certs/ca-bundle.crt",
      "/etc/ssl/ca-bundle.pem",
      "/etc/pki/tls/cacert.pem",
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
      "/etc/ssl/cert.pem",
  };
  return bundles;
}

util::Status FindTlsRoots(const char* (*lookup)(const char*), const std::vector<std::string>& bundles,
                          TlsRoots* out) {
  *out = TlsRoots();
  out->extra = Lookup(lookup, "SSL_CERT_FILE");
  out->directory = Lookup(lookup, "SSL_CERT_DIR");
  if (!out->extra.empty()) {
    util::Status status = Readable(out->extra, false);
    if (!status.ok()) return util::Errorf("cannot read SSL_CERT_FILE: %w", status);
  }
  if (!out->directory.empty()) {
    util::Status status = Readable(out->directory, true);
    if (!status.ok()) return util::Errorf("cannot read SSL_CERT_DIR: %w", status);
  }
  for (const std::string& bundle : bundles) {
    if (access(bundle.c_str(), F_OK) == 0) {
      out->bundle = bundle;
      break;
    }
  }
  if (out->bundle.empty() && out->extra.empty() && out->directory.empty()) {
    std::string searched;
    for (const std::string& bundle : bundles) searched += (searched.empty() ? "" : ", ") + bundle;
    return util::Errorf(
        "no root certificates to check the store's TLS certificate with: SSL_CERT_FILE and "
        "SSL_CERT_DIR are not set, and none of %s exists",
        searched);
  }
  return util::Status::OK();
}

}  // namespace s3
