#include "pkg/s3/http_transport.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "pkg/s3/tls_roots.h"
#include "pkg/util/format.h"

namespace s3 {
namespace {

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// Upper-case form first, as Go's clients do.
std::string GetenvAny(const char* upper, const char* lower) {
  std::string value = Getenv(upper);
  return value.empty() ? Getenv(lower) : value;
}

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsLoopbackHost(std::string_view host) {
  return host == "localhost" || host.substr(0, 4) == "127." || host == "[::1]" || host == "::1";
}

// The "host[:port]" of "scheme://host[:port]/...".
std::string_view UrlAuthority(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::string_view rest = url.substr(start);
  return rest.substr(0, rest.find('/'));
}

// The host of "scheme://host[:port]/..." without the port.
std::string UrlHost(std::string_view url) {
  std::string_view rest = UrlAuthority(url);
  if (!rest.empty() && rest.front() == '[') return std::string(rest.substr(0, rest.find(']') + 1));
  return std::string(rest.substr(0, rest.find(':')));
}

// libcurl's CURLOPT_RESOLVE entry "host:port:address" that sends requests
// for the host of `url` to `address`, keeping the name for TLS.
std::string ResolveEntry(std::string_view url, bool secure, const std::string& address) {
  std::string host = UrlHost(url);
  std::string_view after = UrlAuthority(url).substr(host.size());
  std::string port = after.size() > 1 && after.front() == ':' ? std::string(after.substr(1))
                                                               : (secure ? "443" : "80");
  bool ipv6 = address.find(':') != std::string::npos;
  return util::Sprintf(ipv6 ? "%s:%s:[%s]" : "%s:%s:%s", host, port, address);
}

struct Transfer {
  CURL* curl;
  const HttpRequest* request;
  HttpResponse* response;
  uint64_t skipped = 0;
  bool sink_overflow = false;
  // For HttpRequest::on_stall: the bytes moved so far and when the last moved.
  curl_off_t moved = 0;
  std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
  bool stall_told = false;
};

int OnProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  auto now = std::chrono::steady_clock::now();
  if (down + up != t->moved) {
    t->moved = down + up;
    t->last_move = now;
  } else if (!t->stall_told && now - t->last_move >= t->request->stall_notice) {
    t->stall_told = true;
    t->request->on_stall();
  }
  return 0;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    t->response->headers.clear();  // a new answer (after 100 Continue)
    return line.size();
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  std::string name(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
    value.remove_suffix(1);
  }
  t->response->headers[name] = std::string(value);
  return line.size();
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  const HttpRequest& req = *t->request;
  if (status < 200 || status >= 300) {
    t->response->body.append(data, n);
    return n;
  }
  std::string_view chunk(data, n);
  if (status == 200 && t->skipped < req.skip_on_full_answer) {
    size_t drop = static_cast<size_t>(std::min<uint64_t>(req.skip_on_full_answer - t->skipped, n));
    t->skipped += drop;
    chunk.remove_prefix(drop);
  }
  if (req.sink_buffer != nullptr) {
    size_t room = req.sink_capacity - t->response->sink_written;
    size_t take = std::min(room, chunk.size());
    std::memcpy(req.sink_buffer + t->response->sink_written, chunk.data(), take);
    t->response->sink_written += take;
    if (take < chunk.size()) {
      // The caller's buffer is full: stop the transfer (a store that
      // ignored Range would otherwise send us the whole object).
      t->sink_overflow = true;
      return 0;
    }
  } else if (req.sink_string != nullptr) {
    req.sink_string->append(chunk);
    t->response->sink_written += chunk.size();
  } else {
    t->response->body.append(chunk);
  }
  return n;
}

// Failures of the TLS set-up: the same request fails the same way again.
bool PermanentFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return true;
    default:
      return false;
  }
}

// Adds the certificates of SSL_CERT_FILE to the system's roots. A file that
// no longer loads fails the request: trusting less than asked for would
// only show as a refused certificate.
CURLcode AddExtraRoots(CURL*, void* ssl_ctx, void* path) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (X509_STORE_load_file(store, static_cast<const char*>(path)) == 1) return CURLE_OK;
  ERR_clear_error();
  return CURLE_SSL_CACERT_BADFILE;
}

// Whether the PEM file `path` holds certificates OpenSSL can load.
util::Status CheckRootsFile(const std::string& path) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return util::Status::Error("out of memory");
  bool loaded = X509_STORE_load_file(store, path.c_str()) == 1;
  X509_STORE_free(store);
  if (loaded) return util::Status::OK();
  unsigned long err = ERR_get_error();
  ERR_clear_error();
  const char* reason = ERR_reason_error_string(err);
  return util::Errorf("cannot load the certificates of SSL_CERT_FILE %s: %s", path,
                      reason != nullptr ? reason : "no certificate in it");
}

// The system's roots as the bundle (or, without one, SSL_CERT_FILE) and the
// directory; SSL_CERT_FILE beside a bundle is added to it.
void SetRoots(CURL* curl, const TlsRoots& roots) {
  const std::string& file = roots.bundle.empty() ? roots.extra : roots.bundle;
  curl_easy_setopt(curl, CURLOPT_CAINFO, file.empty() ? nullptr : file.c_str());
  if (!roots.directory.empty()) curl_easy_setopt(curl, CURLOPT_CAPATH, roots.directory.c_str());
  if (!roots.bundle.empty() && !roots.extra.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &AddExtraRoots);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, roots.extra.data());
  }
}

}  // namespace

struct HttpTransport::Impl {
  bool secure = false;
  std::string proxy;
  std::string no_proxy;
  TlsRoots roots;
  util::Status roots_status;  // why TLS cannot be used, for a secure transport
  std::string fallback_address;
  // Set once the host's name did not resolve: from then on every request
  // goes to fallback_address.
  std::mutex fallback_mu;
  std::string fallback_entry;
  // Name lookups and TLS sessions are shared; connections are not: the
  // connection cache of libcurl 7.88 is not safe to share between threads
  // that use it at once (quillfs died in libcurl and in free() with 64
  // HEADs in flight). Each pooled handle keeps its own connections instead,
  // and a request reuses those of the handle it takes.
  CURLSH* share = nullptr;
  std::mutex share_locks[CURL_LOCK_DATA_LAST];
  std::mutex pool_mu;
  std::vector<CURL*> idle;  // the handle used last at the back

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[data].unlock();
  }

  CURL* Take() {
    {
      std::lock_guard<std::mutex> lock(pool_mu);
      if (!idle.empty()) {
        CURL* curl = idle.back();
        idle.pop_back();
        return curl;
      }
    }
    return curl_easy_init();
  }

  void Give(CURL* curl) {
    std::lock_guard<std::mutex> lock(pool_mu);
    idle.push_back(curl);
  }
};

HttpTransport::HttpTransport(bool secure, std::string fallback_address)
    : impl_(std::make_unique<Impl>()) {
  InitCurlOnce();
  impl_->secure = secure;
  impl_->fallback_address = std::move(fallback_address);
  impl_->proxy = secure ? GetenvAny("HTTPS_PROXY", "https_proxy") : GetenvAny("HTTP_PROXY", "http_proxy");
  impl_->no_proxy = GetenvAny("NO_PROXY", "no_proxy");
  if (secure) {
    impl_->roots_status =
        FindTlsRoots([](const char* name) -> const char* { return std::getenv(name); },
                     WellKnownBundles(), &impl_->roots);
    if (impl_->roots_status.ok() && !impl_->roots.extra.empty()) {
      impl_->roots_status = CheckRootsFile(impl_->roots.extra);
    }
  }
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpTransport::~HttpTransport() {
  for (CURL* curl : impl_->idle) curl_easy_cleanup(curl);
  curl_share_cleanup(impl_->share);
}

util::Status HttpTransport::Do(const HttpRequest& request, HttpResponse* response) {
  *response = HttpResponse();
  if (!impl_->roots_status.ok()) {
    response->permanent_failure = true;
    return impl_->roots_status;
  }
  CURL* curl = impl_->Take();
  if (curl == nullptr) return util::Status::Error("cannot create an HTTP handle");
  curl_easy_reset(curl);
  Transfer transfer{curl, &request, response};

  curl_easy_setopt(curl, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keys may contain "." and ".." segments; they must reach the store as they are.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
  // A stalled connection fails (and is retried) instead of hanging the call.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.no_progress_timeout.count()));
  if (request.timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (impl_->secure) SetRoots(curl, impl_->roots);
  std::string fallback_entry;
  {
    std::lock_guard<std::mutex> lock(impl_->fallback_mu);
    fallback_entry = impl_->fallback_entry;
  }
  curl_slist* resolve = nullptr;
  if (!fallback_entry.empty()) resolve = curl_slist_append(resolve, fallback_entry.c_str());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  bool direct = impl_->proxy.empty() || IsLoopbackHost(UrlHost(request.url));
  curl_easy_setopt(curl, CURLOPT_PROXY, direct ? "" : impl_->proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, impl_->no_proxy.c_str());

  curl_slist* headers = nullptr;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
    if (strcasecmp(name.c_str(), "content-type") == 0) has_content_type = true;
  }
  // Only what we signed goes out: no automatic Expect, Accept or form type.
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, "Accept:");
  if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "PUT" || request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // Never a null pointer: libcurl would then read the body from stdin.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  if (request.on_stall) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  }
  char error_text[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);

  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_COULDNT_RESOLVE_HOST && resolve == nullptr && !impl_->fallback_address.empty()) {
    // The name does not resolve here: from now on use the address the
    // caller resolved elsewhere. The URL keeps the name, so TLS still
    // checks the certificate against it.
    fallback_entry = ResolveEntry(request.url, impl_->secure, impl_->fallback_address);
    {
      std::lock_guard<std::mutex> lock(impl_->fallback_mu);
      impl_->fallback_entry = fallback_entry;
    }
    resolve = curl_slist_append(resolve, fallback_entry.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
    error_text[0] = '\0';
    rc = curl_easy_perform(curl);
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response->status);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_RESOLVE, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  impl_->Give(curl);

  if (rc == CURLE_WRITE_ERROR && transfer.sink_overflow) return util::Status::OK();
  if (rc != CURLE_OK) {
    response->permanent_failure = PermanentFailure(rc);
    std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    std::string text = util::Sprintf("%s %s: %s", request.method, request.url, detail);
    // A refused certificate is the settings' fault, not the store's absence.
    if (response->permanent_failure) return util::Status::Error(std::move(text));
    return util::Status::WithCode(util::Code::kUnavailable, std::move(text));
  }
  return util::Status::OK();
}

}  // namespace s3
