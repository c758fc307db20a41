// Written by hand: no C++ S3 client is packaged for Debian. Requests are
// signed with Signature Version 4 (signer.h) and sent with libcurl
// (http_transport.h); XML bodies are read with pugixml (xml.h).
#include "pkg/s3/object_api.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "pkg/s3/bucket_name.h"
#include "pkg/s3/http_transport.h"
#include "pkg/s3/region.h"
#include "pkg/s3/signer.h"
#include "pkg/s3/store_error.h"
#include "pkg/s3/time_parse.h"
#include "pkg/s3/xml.h"
#include "pkg/util/format.h"
#include "pkg/util/log.h"

namespace s3 {
namespace {

// Implements the S3 REST operations of ObjectClient. An operation checks its names, fills a Call
// and hands it to Impl::Send, which finds the signing region, retries and turns error answers into
// a Status; Impl::SendOnce builds the URL, signs and passes the request to the transport. The
// operation then takes what it needs from the answer's headers or XML body. Threads share the
// transport and the map of bucket regions, which region_mu guards; since Send may take that mutex
// through Region, no caller may hold it while sending.
constexpr std::string_view kDefaultRegion = "us-east-1";
constexpr std::string_view kMetaPrefix = "x-amz-meta-";

// UTC in the form that Signature Version 4 demands. SendOnce takes the time once for both the
// header and the signature, which must agree.
std::string AmzDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

// `name` must be in lower case, as the transport stores names that way. An absent header and an
// empty one both give "".
std::string Header(const HttpResponse& response, const std::string& name) {
  auto it = response.headers.find(name);
  return it == response.headers.end() ? "" : it->second;
}

void AddPutHeaders(const PutOptions& options, HeaderList* headers) {
  headers->emplace_back("Content-Type", options.content_type.empty() ? "application/octet-stream"
                                                                     : options.content_type);
  for (const auto& [name, value] : options.metadata) {
    headers->emplace_back(std::string(kMetaPrefix) + name, value);
  }
}

// Checked before sending: a bad name must fail clearly, not address
// something else.
util::Status CheckObjectName(const std::string& bucket, const std::string& key) {
  util::Status s = CheckBucketName(bucket);
  // With an empty key the URL would name the bucket itself, so DeleteObject would become a request
  // to delete the bucket.
  if (s.ok() && key.empty()) return util::Status::Error("Object name cannot be empty");
  return s;
}

bool Retryable(const HttpResponse& response, const util::Status& error) {
  // 501: the store lacks the operation (e.g. DeleteObjects); asking again
  // cannot help, and the caller has a fallback.
  if (response.status >= 500) return response.status != 501;
  std::string code = ErrorCode(error);
  return code == "SlowDown" || code == "RequestTimeout";
}

// Sleeps before the retry after `failures` failed attempts: exponential
// backoff (100 ms, 200 ms, 400 ms, ... at most 3 s) with jitter, so that
// many clients do not retry in step.
void Backoff(int failures) {
  thread_local std::mt19937 random(std::random_device{}());
  // The inner min bounds the shift: the first failure gives 100 << 0 = 100 ms, the sixth and later
  // ones 100 << 5 = 3200, cut to 3000 ms. The sleep is drawn from the upper half, so 50 to 100 ms
  // after the first failure.
  int ceiling_ms = std::min(100 << std::min(failures - 1, 5), 3000);
  std::uniform_int_distribution<int> pick(ceiling_ms / 2, ceiling_ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(pick(random)));
}

// Whether a failed GetBucketLocation only means that the store will not say
// where the bucket is (rather than that the bucket or the credentials are
// bad).
bool LocationUnknowable(const util::Status& error) {
  std::string code = ErrorCode(error);
  return code == "AccessDenied" || code == "NotImplemented" || code == "MethodNotAllowed";
}

// One REST call, before signing. Every member has an initializer, so that
// a call is written with only the members it sets.
struct Call {
  std::string method = {};
  std::string bucket = {};
  std::string key = {};
  std::vector<std::pair<std::string, std::string>> query = {};
  HeaderList headers = {};
  std::string_view body = {};
  // Signing region when the call must not look one up (bucket creation, the
  // location lookup itself).
  std::string region = {};
  char* sink_buffer = nullptr;
  size_t sink_capacity = 0;
  std::string* sink_string = nullptr;
  uint64_t skip_on_full_answer = 0;
};

}  // namespace

struct ObjectClient::Impl {
  ObjectClientOptions options;
  std::string endpoint_region;  // from a public cloud's host name, or ""
  bool virtual_host_capable = false;
  HttpTransport transport;
  std::mutex region_mu;
  // Signing region by bucket name. Region reads it only when neither the options nor the
  // endpoint's host fixes a region.
  std::map<std::string, std::string> bucket_regions;

  explicit Impl(const ObjectClientOptions& o)
      : options(o),
        endpoint_region(RegionFromHost(o.host)),
        virtual_host_capable(IsVirtualHostEndpoint(o.host)),
        transport(o.secure, o.fallback_address) {}

  bool Signed() const {
    return !options.access_key_id.empty() && !options.secret_access_key.empty();
  }

  util::Status Region(const std::string& bucket, std::string* region);
  util::Status Send(const Call& call, HttpResponse* response);
  // Sends `call` and reads its answer with `parse` (one of xml.h's) into *out.
  template <typename Out>
  util::Status SendAndParse(const Call& call, util::Status (*parse)(std::string_view, Out*),
                            Out* out) {
    HttpResponse response;
    util::Status s = Send(call, &response);
    if (!s.ok()) return s;
    return parse(response.body, out);
  }
  // `on_stall` as in HttpRequest.
  util::Status SendOnce(const Call& call, const std::string& region,
                        const std::function<void()>& on_stall, HttpResponse* response);
};

// Takes the signing region from the first source that has one: the options, the endpoint's host
// name, the default when no bucket is named, the remembered regions, and last a location request.
// A lookup that returns an error is not remembered, so the next call asks again.
util::Status ObjectClient::Impl::Region(const std::string& bucket, std::string* region) {
  if (!options.region.empty()) {
    *region = options.region;
    return util::Status::OK();
  }
  if (!endpoint_region.empty()) {
    *region = endpoint_region;
    return util::Status::OK();
  }
  if (bucket.empty()) {
    *region = kDefaultRegion;
    return util::Status::OK();
  }
  {
    // The lock ends with this block, before the lookup, because Send must not run under it.
    // Threads that miss at the same time each ask the store and record their answer.
    std::lock_guard<std::mutex> lock(region_mu);
    auto it = bucket_regions.find(bucket);
    if (it != bucket_regions.end()) {
      *region = it->second;
      return util::Status::OK();
    }
  }
  Call lookup;
  lookup.method = "GET";
  lookup.bucket = bucket;
  lookup.query = {{"location", ""}};
  // Send calls Region for a call without a region, so leaving this empty would start one lookup
  // inside another without end.
  lookup.region = kDefaultRegion;
  HttpResponse response;
  util::Status s = Send(lookup, &response);
  std::string location;
  if (s.ok()) {
    ParseLocation(response.body, &location);
  } else if (!LocationUnknowable(s)) {
    return s;  // a missing bucket, bad credentials, the network: the caller's request would fail alike
  }
  // A store that cannot or may not tell ("", "default", an unreadable
  // answer, AccessDenied, no such sub-resource) means us-east-1.
  *region = NormalizeLocation(location);
  std::lock_guard<std::mutex> lock(region_mu);
  bucket_regions[bucket] = *region;
  return util::Status::OK();
}

util::Status ObjectClient::Impl::SendOnce(const Call& call, const std::string& region,
                                          const std::function<void()>& on_stall,
                                          HttpResponse* response) {
  bool virtual_host = virtual_host_capable && IsDnsCompatibleBucket(call.bucket, options.secure);
  std::string host = virtual_host ? call.bucket + "." + options.host : options.host;
  std::string path = "/";
  if (!call.bucket.empty() && !virtual_host) path += call.bucket;
  if (!call.key.empty()) {
    if (path.size() > 1) path += "/";
    path += UriEncode(call.key, true);
  }
  std::string query = CanonicalQuery(call.query);

  HttpRequest request;
  request.method = call.method;
  request.url = (options.secure ? "https://" : "http://") + host + path;
  if (!query.empty()) request.url += "?" + query;
  request.body = call.body;
  request.headers = call.headers;
  request.headers.emplace_back("Host", host);
  if (Signed()) {
    std::string date = AmzDate();
    std::string payload_hash = Sha256Hex(call.body);
    request.headers.emplace_back("X-Amz-Date", date);
    request.headers.emplace_back("X-Amz-Content-Sha256", payload_hash);
    SigningInput input{call.method, path, call.query, request.headers, payload_hash};
    request.headers.emplace_back(
        "Authorization", Authorization(input, {options.access_key_id, options.secret_access_key},
                                       date, region, "s3"));
  }
  request.sink_buffer = call.sink_buffer;
  request.sink_capacity = call.sink_capacity;
  request.sink_string = call.sink_string;
  request.skip_on_full_answer = call.skip_on_full_answer;
  request.no_progress_timeout = options.no_progress_timeout;
  request.on_stall = on_stall;
  request.stall_notice = options.stall_notice;
  if (!options.deadline.never()) {
    constexpr std::chrono::milliseconds kNoCap{std::chrono::hours(24)};
    // At least 1 ms: 0 would mean no limit at all.
    request.timeout = std::max(std::chrono::milliseconds(1), options.deadline.Remaining(kNoCap));
  }
  return transport.Do(request, response);
}

util::Status ObjectClient::Impl::Send(const Call& call, HttpResponse* response) {
  std::string region = call.region;
  if (region.empty()) {
    util::Status s = Region(call.bucket, &region);
    if (!s.ok()) return s;
  }
  size_t sink_start = call.sink_string != nullptr ? call.sink_string->size() : 0;
  util::Status result;
  int attempts = std::max(1, options.max_attempts);
  int attempt = 1;
  // Once per request: the first stalled or failed try.
  bool told = false;
  auto what = [&] {
    std::string query = CanonicalQuery(call.query);
    return util::Sprintf("%s %s/%s%s%s", call.method, call.bucket, call.key,
                         query.empty() ? "" : "?", query);
  };
  auto on_stall = [&] {
    if (told) return;
    told = true;
    WARNINGF("%s: no answer for %d s, still waiting (try %d of %d, given up after %d s without a byte)",
             what(), options.stall_notice.count(), attempt, attempts,
             options.no_progress_timeout.count());
  };
  auto tell_retry = [&](const util::Status& failure) {
    if (told || attempt == attempts) return;
    told = true;
    WARNINGF("%s failed (try %d of %d), trying again: %v", what(), attempt, attempts, failure);
  };
  for (; attempt <= attempts; ++attempt) {
    if (attempt > 1) {
      if (options.on_retry) options.on_retry();
      Backoff(attempt - 1);
      if (call.sink_string != nullptr) call.sink_string->resize(sink_start);
    }
    if (options.deadline.expired()) {
      return util::Status::WithCode(
          util::Code::kDeadlineExceeded,
          result.ok() ? std::string("deadline passed")
                      : util::Sprintf("deadline passed: %s", result.message()));
    }
    result = SendOnce(call, region, on_stall, response);
    if (!result.ok()) {  // network failure
      if (response->permanent_failure) return result;
      tell_retry(result);
      continue;
    }
    if (response->status >= 200 && response->status < 300) return util::Status::OK();
    ErrorBody body;
    if (!response->body.empty()) ParseErrorBody(response->body, &body);
    result = StoreError(static_cast<int>(response->status), body.code, body.message,
                        !call.key.empty());
    if (!Retryable(*response, result)) return result;
    tell_retry(result);
  }
  return result;
}

ObjectClient::ObjectClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ObjectClient::~ObjectClient() = default;

util::Status ObjectClient::CheckOptions(const ObjectClientOptions& options) {
  if (options.host.empty()) return util::Status::Error("Endpoint url cannot be empty.");
  // Any of these characters would end the host early or shift it when SendOnce joins scheme, host
  // and path into a URL.
  for (char c : options.host) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '/' || c == '?' || c == '#' ||
        c == '@') {
      return util::Errorf("Endpoint: %s does not follow ip address or domain name standards.",
                          util::Excerpt(options.host));
    }
  }
  return util::Status::OK();
}

util::Status ObjectClient::New(const ObjectClientOptions& options,
                               std::unique_ptr<ObjectClient>* out) {
  if (util::Status s = CheckOptions(options); !s.ok()) return s;
  out->reset(new ObjectClient(std::make_unique<Impl>(options)));
  return util::Status::OK();
}

const ObjectClientOptions& ObjectClient::options() const { return impl_->options; }

util::Status ObjectClient::HeadBucket(const std::string& bucket) {
  util::Status s = CheckBucketName(bucket);
  if (!s.ok()) return s;
  Call call{.method = "HEAD", .bucket = bucket};
  HttpResponse response;
  return impl_->Send(call, &response);
}

util::Status ObjectClient::CreateBucket(const std::string& bucket, const std::string& location) {
  util::Status s = CheckNewBucketName(bucket);
  if (!s.ok()) return s;
  Call call{.method = "PUT", .bucket = bucket};
  call.region = location.empty() ? std::string(kDefaultRegion) : location;
  std::string body;
  if (call.region != kDefaultRegion) {
    body = CreateBucketBody(call.region);
    call.headers.emplace_back("Content-Type", "application/xml");
  }
  call.body = body;
  HttpResponse response;
  s = impl_->Send(call, &response);
  if (s.ok() && impl_->options.region.empty() && impl_->endpoint_region.empty()) {
    RememberRegion(bucket, call.region);
  }
  return s;
}

util::Status ObjectClient::DeleteBucket(const std::string& bucket) {
  util::Status s = CheckBucketName(bucket);
  if (!s.ok()) return s;
  Call call{.method = "DELETE", .bucket = bucket};
  HttpResponse response;
  s = impl_->Send(call, &response);
  std::lock_guard<std::mutex> lock(impl_->region_mu);
  impl_->bucket_regions.erase(bucket);
  return s;
}

util::Status ObjectClient::RegionOf(const std::string& bucket, std::string* region) {
  util::Status s = CheckBucketName(bucket);
  if (!s.ok()) return s;
  return impl_->Region(bucket, region);
}

void ObjectClient::RememberRegion(const std::string& bucket, const std::string& region) {
  std::lock_guard<std::mutex> lock(impl_->region_mu);
  impl_->bucket_regions[bucket] = region;
}

util::Status ObjectClient::GetBucketLocation(const std::string& bucket, std::string* location) {
  util::Status s = CheckBucketName(bucket);
  if (!s.ok()) return s;
  Call call{.method = "GET", .bucket = bucket};
  call.query = {{"location", ""}};
  call.region = kDefaultRegion;
  return impl_->SendAndParse(call, ParseLocation, location);
}

util::Status ObjectClient::HeadObject(const std::string& bucket, const std::string& key,
                                      ObjectInfo* out) {
  util::Status s = CheckObjectName(bucket, key);
  if (!s.ok()) return s;
  Call call{.method = "HEAD", .bucket = bucket, .key = key};
  HttpResponse response;
  s = impl_->Send(call, &response);
  if (!s.ok()) return s;
  *out = ObjectInfo();
  out->key = key;
  out->size = std::strtoll(Header(response, "content-length").c_str(), nullptr, 10);
  out->last_modified = ParseHttpTime(Header(response, "last-modified"));
  out->etag = Header(response, "etag");
  out->content_type = Header(response, "content-type");
  for (const auto& [name, value] : response.headers) {
    if (name.compare(0, kMetaPrefix.size(), kMetaPrefix) == 0) {
      out->metadata[name.substr(kMetaPrefix.size())] = value;
    }
  }
  return util::Status::OK();
}

namespace {

// A ranged GET; `length` 0 means to the end.
Call RangedGet(const std::string& bucket, const std::string& key, uint64_t offset,
               size_t length) {
  Call call{.method = "GET", .bucket = bucket, .key = key};
  if (length > 0) {
    call.headers.emplace_back("Range", util::Sprintf("bytes=%d-%d", offset, offset + length - 1));
  } else if (offset > 0) {
    call.headers.emplace_back("Range", util::Sprintf("bytes=%d-", offset));
  }
  call.skip_on_full_answer = offset;
  return call;
}

}  // namespace

util::Status ObjectClient::GetObject(const std::string& bucket, const std::string& key,
                                     uint64_t offset, size_t length, char* buffer, size_t* read,
                                     std::string* etag) {
  *read = 0;
  if (etag != nullptr) etag->clear();
  util::Status s = CheckObjectName(bucket, key);
  // Length 0 must return here, as RangedGet would read it as "to the end".
  if (!s.ok() || length == 0) return s;
  Call call = RangedGet(bucket, key, offset, length);
  call.sink_buffer = buffer;
  call.sink_capacity = length;
  HttpResponse response;
  s = impl_->Send(call, &response);
  // A range that starts at or past the end of the object counts as an empty read: OK, with *read
  // at 0 and the ETag left empty.
  if (!s.ok()) return ErrorCode(s) == "InvalidRange" ? util::Status::OK() : s;
  *read = response.sink_written;
  if (etag != nullptr) *etag = Header(response, "etag");
  return util::Status::OK();
}

// Appends to *out and, unlike the buffer form, takes length 0 as the rest of the object. Error
// bodies go to the response, so a refused request adds nothing to *out.
util::Status ObjectClient::GetObject(const std::string& bucket, const std::string& key,
                                     uint64_t offset, size_t length, std::string* out) {
  util::Status s = CheckObjectName(bucket, key);
  if (!s.ok()) return s;
  Call call = RangedGet(bucket, key, offset, length);
  size_t start = out->size();
  call.sink_string = out;
  HttpResponse response;
  s = impl_->Send(call, &response);
  if (!s.ok()) return ErrorCode(s) == "InvalidRange" ? util::Status::OK() : s;
  // Needed when the store ignored Range: for a 1000-byte object, offset 100 and length 50 skip 100
  // bytes and append 900, of which the first 50 are kept.
  if (length > 0 && out->size() > start + length) out->resize(start + length);
  return util::Status::OK();
}

util::Status ObjectClient::PutObject(const std::string& bucket, const std::string& key,
                                     std::string_view body, const PutOptions& options,
                                     std::string* etag) {
  util::Status s = CheckObjectName(bucket, key);
  if (!s.ok()) return s;
  Call call{.method = "PUT", .bucket = bucket, .key = key};
  call.body = body;
  AddPutHeaders(options, &call.headers);
  HttpResponse response;
  s = impl_->Send(call, &response);
  if (s.ok() && etag != nullptr) *etag = Header(response, "etag");
  return s;
}

util::Status ObjectClient::CopyObject(const std::string& src_bucket, const std::string& src_key,
                                      const std::string& dst_bucket, const std::string& dst_key,
                                      const PutOptions* replace_metadata) {
  util::Status s = CheckObjectName(src_bucket, src_key);
  if (s.ok()) s = CheckObjectName(dst_bucket, dst_key);
  if (!s.ok()) return s;
  Call call{.method = "PUT", .bucket = dst_bucket, .key = dst_key};
  call.headers.emplace_back("X-Amz-Copy-Source", "/" + src_bucket + "/" + UriEncode(src_key, true));
  if (replace_metadata != nullptr) {
    call.headers.emplace_back("X-Amz-Metadata-Directive", "REPLACE");
    AddPutHeaders(*replace_metadata, &call.headers);
  } else {
    call.headers.emplace_back("X-Amz-Metadata-Directive", "COPY");
  }
  std::string etag;
  return impl_->SendAndParse(call, ParseETagResult, &etag);
}

util::Status ObjectClient::DeleteObject(const std::string& bucket, const ObjectId& object,
                                        const DeleteOptions& options) {
  util::Status s = CheckObjectName(bucket, object.key);
  if (!s.ok()) return s;
  Call call{.method = "DELETE", .bucket = bucket, .key = object.key};
  if (!object.version_id.empty()) call.query = {{"versionId", object.version_id}};
  if (options.bypass_governance) {
    call.headers.emplace_back("X-Amz-Bypass-Governance-Retention", "true");
  }
  HttpResponse response;
  return impl_->Send(call, &response);
}

util::Status ObjectClient::DeleteObjects(const std::string& bucket,
                                         const std::vector<ObjectId>& objects,
                                         const DeleteOptions& options,
                                         std::vector<DeleteFailure>* failures) {
  if (objects.size() > kMaxDeleteKeys) {
    // The store would refuse the whole request; say why before sending it.
    return util::Status::WithCode(util::Code::kInvalidArgument,
                                  util::Sprintf("DeleteObjects takes at most %d keys, not %d", kMaxDeleteKeys,
                                                objects.size()));
  }
  util::Status s = CheckBucketName(bucket);
  if (!s.ok() || objects.empty()) return s;
  std::string body = DeleteObjectsBody(objects, true);
  Call call{.method = "POST", .bucket = bucket};
  call.query = {{"delete", ""}};
  call.body = body;
  call.headers.emplace_back("Content-Type", "application/xml");
  call.headers.emplace_back("Content-MD5", Md5Base64(body));
  if (options.bypass_governance) {
    call.headers.emplace_back("X-Amz-Bypass-Governance-Retention", "true");
  }
  return impl_->SendAndParse(call, ParseDeleteResult, failures);
}

util::Status ObjectClient::ListObjectsV2(const std::string& bucket, const ListRequest& request,
                                         ListPage* out) {
  util::Status s = CheckBucketName(bucket);
  if (!s.ok()) return s;
  Call call{.method = "GET", .bucket = bucket};
  call.query = {{"list-type", "2"},
                {"encoding-type", "url"},
                {"max-keys", std::to_string(std::clamp(request.max_keys, 1, 1000))}};
  if (!request.prefix.empty()) call.query.emplace_back("prefix", request.prefix);
  if (!request.delimiter.empty()) call.query.emplace_back("delimiter", request.delimiter);
  if (!request.continuation_token.empty()) {
    call.query.emplace_back("continuation-token", request.continuation_token);
  }
  if (!request.start_after.empty()) call.query.emplace_back("start-after", request.start_after);
  return impl_->SendAndParse(call, ParseListPage, out);
}

util::Status ObjectClient::CreateMultipartUpload(const std::string& bucket,
                                                 const std::string& key,
                                                 const PutOptions& options,
                                                 std::string* upload_id) {
  util::Status s = CheckObjectName(bucket, key);
  if (!s.ok()) return s;
  Call call{.method = "POST", .bucket = bucket, .key = key};
  call.query = {{"uploads", ""}};
  AddPutHeaders(options, &call.headers);
  return impl_->SendAndParse(call, ParseUploadId, upload_id);
}

util::Status ObjectClient::UploadPart(const std::string& bucket, const std::string& key,
                                      const std::string& upload_id, int part_number,
                                      std::string_view body, std::string* etag) {
  util::Status s = CheckObjectName(bucket, key);
  if (!s.ok()) return s;
  Call call{.method = "PUT", .bucket = bucket, .key = key};
  call.query = {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}};
  call.body = body;
  call.headers.emplace_back("Content-Type", "application/octet-stream");
  HttpResponse response;
  s = impl_->Send(call, &response);
  if (s.ok()) *etag = Header(response, "etag");
  return s;
}

util::Status ObjectClient::UploadPartCopy(const std::string& bucket, const std::string& key,
                                          const std::string& upload_id, int part_number,
                                          const std::string& src_bucket,
                                          const std::string& src_key, uint64_t first,
                                          uint64_t last, std::string* etag) {
  util::Status s = CheckObjectName(bucket, key);
  if (s.ok()) s = CheckObjectName(src_bucket, src_key);
  if (!s.ok()) return s;
  Call call{.method = "PUT", .bucket = bucket, .key = key};
  call.query = {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}};
  call.headers.emplace_back("X-Amz-Copy-Source", "/" + src_bucket + "/" + UriEncode(src_key, true));
  call.headers.emplace_back("X-Amz-Copy-Source-Range", util::Sprintf("bytes=%d-%d", first, last));
  return impl_->SendAndParse(call, ParseETagResult, etag);
}

util::Status ObjectClient::CompleteMultipartUpload(const std::string& bucket,
                                                   const std::string& key,
                                                   const std::string& upload_id,
                                                   const std::vector<CompletedPart>& parts,
                                                   std::string* etag) {
  util::Status s = CheckObjectName(bucket, key);
  if (!s.ok()) return s;
  std::string body = CompleteMultipartBody(parts);
  Call call{.method = "POST", .bucket = bucket, .key = key};
  call.query = {{"uploadId", upload_id}};
  call.body = body;
  call.headers.emplace_back("Content-Type", "application/xml");
  std::string result_etag;
  s = impl_->SendAndParse(call, ParseETagResult, &result_etag);
  if (s.ok() && etag != nullptr) *etag = result_etag;
  return s;
}

util::Status ObjectClient::AbortMultipartUpload(const std::string& bucket, const std::string& key,
                                                const std::string& upload_id) {
  util::Status s = CheckObjectName(bucket, key);
  if (!s.ok()) return s;
  Call call{.method = "DELETE", .bucket = bucket, .key = key};
  call.query = {{"uploadId", upload_id}};
  HttpResponse response;
  return impl_->Send(call, &response);
}

}  // namespace s3
