// The root certificates that TLS connections to the store trust, found on
// whatever Linux distribution we run on: quillfs in systemd mode runs with
// the host's userland, whose bundle may lie elsewhere than Debian's.
//
// The system's roots are the first bundle that exists among the well-known
// locations of the major distributions, and the hashed directory named by
// SSL_CERT_DIR; SSL_CERT_FILE adds the certificates of one more PEM file.
#ifndef S3_TLS_ROOTS_H_
#define S3_TLS_ROOTS_H_

#include <string>
#include <vector>

#include "pkg/util/status.h"

namespace s3 {

struct TlsRoots {
  std::string bundle;     // the system's bundle, or "" when none exists
  std::string directory;  // SSL_CERT_DIR, or ""
  std::string extra;      // SSL_CERT_FILE, or ""
};

// Debian and Ubuntu, Fedora and RHEL, openSUSE, OpenELEC, CentOS and RHEL 7,
// Alpine: the bundle paths searched, in this order.
const std::vector<std::string>& WellKnownBundles();

// Finds the roots, reading SSL_CERT_FILE and SSL_CERT_DIR through `lookup`
// (getenv) and searching `bundles` in order. Fails when SSL_CERT_FILE names
// a file that cannot be read or SSL_CERT_DIR a directory that cannot be
// read (saying which), and when there are no roots at all (saying where it
// looked).
util::Status FindTlsRoots(const char* (*lookup)(const char*), const std::vector<std::string>& bundles,
                          TlsRoots* out);

}  // namespace s3

#endif  // S3_TLS_ROOTS_H_
