// ObjectClient is our request layer for S3-compatible object stores: the
// REST operations on buckets and objects, signed with AWS Signature Version
// 4, over HTTP/1.1 (libcurl). Written by hand: no C++ S3 client is packaged
// for Debian.
//
// One ObjectClient may be used from many threads at once; it keeps a pool of
// connections (keep-alive) and a DNS cache shared by all its requests, and
// caches the region of each bucket it has talked to. The volume operations
// of Client (client.h) and the quillfs file system are built on it.
//
// Errors: every operation answers util::Status. When the store answered with
// an error, the Status text is the store's <Message>, or, when the store sent
// none, the standard AWS message for the error code (for example
// "The specified bucket does not exist" for NoSuchBucket); ErrorCode() and
// HttpStatus() give the S3 error code and HTTP status of such a Status.
// Network failures (after the retries) have ErrorCode() "" and HttpStatus() 0,
// and the code kUnavailable.
//
// Transient failures (network errors other than a refused certificate or TLS
// set-up, HTTP 5xx other than 501 Not Implemented, SlowDown) are retried a
// few times with exponential backoff; other answers are never retried. The
// first failed or stalled try of a request is logged at WARNING, naming the
// request.
#ifndef S3_OBJECT_API_H_
#define S3_OBJECT_API_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/deadline.h"
#include "pkg/util/status.h"

namespace s3 {

// The S3 error code of a Status answered by an ObjectClient operation, or ""
// when the failure did not come from the store (or the Status is OK).
// Works also through wrapping (util::Errorf with %w).
std::string ErrorCode(const util::Status& status);
// The HTTP status of the store's error answer, or 0.
int HttpStatus(const util::Status& status);
// Whether the store said the key or bucket does not exist: NoSuchKey or
// NoSuchBucket, which is also what a 404 without a body (the answer to HEAD)
// reads as.
bool IsNotFound(const util::Status& status);
// The gRPC code that a failed store operation stands for, through wrapping:
// kUnavailable when the store could not be reached (a network failure after
// the retries: refused or reset connections, a store that stopped sending)
// or said it is overloaded (HTTP 503, SlowDown); kDeadlineExceeded when the
// caller's deadline passed; kUnknown for everything else, the store's other
// answers included.
util::Code StoreFailureCode(const util::Status& status);

using Clock = std::chrono::system_clock;
// User metadata: names without the "x-amz-meta-" prefix, in lower case.
using Metadata = std::map<std::string, std::string>;

struct ObjectClientOptions {
  // host or host:port of the store (no scheme, no path).
  std::string host;
  // TLS (1.2 or newer) when true, plain HTTP otherwise.
  bool secure = false;
  // Requests are unsigned when either key is empty.
  std::string access_key_id;
  std::string secret_access_key;
  // Region to sign with. Empty: derived from a public cloud's endpoint host,
  // else learned per bucket with GetBucketLocation (and cached).
  std::string region;
  // Attempts for transient failures, at least 1.
  int max_attempts = 4;
  // A request whose connection carries no byte for this long fails (and is
  // retried like any network failure).
  std::chrono::seconds no_progress_timeout{120};
  // A request that moved no byte for this long is logged (WARNING), as is
  // the first failed try of a request that is tried again: once per
  // request, so that a stuck store shows before the last try gives up.
  std::chrono::seconds stall_notice{10};
  // No request, and no retry, goes on past this point: the caller's
  // deadline. Failures at it read "deadline passed" (code DeadlineExceeded).
  util::Deadline deadline = util::Deadline::Never();
  // An IP address for the host when its name does not resolve here (see
  // HttpTransport); empty: none.
  std::string fallback_address;
  // Called before each retry (to count them); may be empty.
  std::function<void()> on_retry;
};

struct ObjectInfo {
  std::string key;
  int64_t size = 0;
  Clock::time_point last_modified;
  std::string etag;  // as the store sends it, with its quotes
  std::string content_type;
  Metadata metadata;  // HeadObject only
};

struct ListRequest {
  std::string prefix;
  std::string delimiter;
  std::string continuation_token;
  std::string start_after;
  int max_keys = 1000;  // the store may answer fewer
};

struct ListPage {
  std::vector<ObjectInfo> objects;  // key, size, last_modified, etag
  std::vector<std::string> common_prefixes;
  bool truncated = false;
  std::string next_continuation_token;
};

struct PutOptions {
  std::string content_type;  // empty: "application/octet-stream"
  Metadata metadata;
};

// An object to delete: the key, and the version when one is addressed.
struct ObjectId {
  std::string key;
  std::string version_id;
};

// A key the store reports as not deleted in a DeleteObjects answer.
struct DeleteFailure {
  std::string key;
  std::string version_id;
  std::string code;
  std::string message;  // the store's text, else the standard one for code
};

struct DeleteOptions {
  // Sends "X-Amz-Bypass-Governance-Retention: true".
  bool bypass_governance = false;
};

struct CompletedPart {
  int part_number = 0;
  std::string etag;
};

class ObjectClient {
 public:
  // Fails when the options cannot make a client (empty or malformed host).
  static util::Status New(const ObjectClientOptions& options, std::unique_ptr<ObjectClient>* out);
  // The checks of New alone.
  static util::Status CheckOptions(const ObjectClientOptions& options);
  ~ObjectClient();
  ObjectClient(const ObjectClient&) = delete;
  ObjectClient& operator=(const ObjectClient&) = delete;

  const ObjectClientOptions& options() const;

  // Buckets. Bucket names are checked against the S3 rules before anything
  // is sent; CreateBucket applies the strict rules for new buckets.
  util::Status HeadBucket(const std::string& bucket);
  // `location` "" or "us-east-1": no request body; otherwise a
  // CreateBucketConfiguration naming it as LocationConstraint. The request
  // is signed for `location` (us-east-1 when empty).
  util::Status CreateBucket(const std::string& bucket, const std::string& location);
  util::Status DeleteBucket(const std::string& bucket);
  // The bucket's LocationConstraint as the store answers it ("" for
  // us-east-1 on AWS, "default" on Ceph, ...).
  util::Status GetBucketLocation(const std::string& bucket, std::string* location);
  // The region the bucket's requests are signed for: the options', the
  // endpoint host's, or the store's answer (asked once, then remembered).
  util::Status RegionOf(const std::string& bucket, std::string* region);
  // Spares the question: for example with what another client of the same
  // store learned. The options' or the endpoint's region still wins.
  void RememberRegion(const std::string& bucket, const std::string& region);

  // Objects.
  util::Status HeadObject(const std::string& bucket, const std::string& key, ObjectInfo* out);
  // Reads up to `length` bytes from `offset` into `buffer`; `*read` gets the
  // count (short only at the end of the object). Reading at or past the end
  // gives 0 bytes and OK. The bytes are written straight into `buffer`.
  // `etag` (may be null) gets the ETag of the object the bytes came from
  // (empty when no bytes came).
  util::Status GetObject(const std::string& bucket, const std::string& key, uint64_t offset,
                         size_t length, char* buffer, size_t* read, std::string* etag);
  // Appends the bytes from `offset` (the rest of the object when `length` is
  // 0) to `*out`.
  util::Status GetObject(const std::string& bucket, const std::string& key, uint64_t offset,
                         size_t length, std::string* out);
  // One request with the whole body (never multipart). `etag` may be null.
  util::Status PutObject(const std::string& bucket, const std::string& key, std::string_view body,
                         const PutOptions& options, std::string* etag);
  // Server-side copy. With `replace_metadata` null the metadata and content
  // type are copied (directive COPY), otherwise replaced (REPLACE).
  util::Status CopyObject(const std::string& src_bucket, const std::string& src_key,
                          const std::string& dst_bucket, const std::string& dst_key,
                          const PutOptions* replace_metadata);
  // S3 answers success also when the key does not exist.
  util::Status DeleteObject(const std::string& bucket, const ObjectId& object,
                            const DeleteOptions& options);
  // One DeleteObjects request (at most kMaxDeleteKeys objects, all of whose
  // keys can be written into XML, see XmlSafe in xml.h) in Quiet mode; keys
  // the store did not delete are appended to `failures`. A failure of the
  // request itself is the Status; more objects fail with kInvalidArgument
  // before anything is sent.
  static constexpr size_t kMaxDeleteKeys = 1000;
  util::Status DeleteObjects(const std::string& bucket, const std::vector<ObjectId>& objects,
                             const DeleteOptions& options, std::vector<DeleteFailure>* failures);
  // One ListObjectsV2 page (current objects only, no metadata).
  util::Status ListObjectsV2(const std::string& bucket, const ListRequest& request, ListPage* out);

  // Multipart uploads. Part numbers run from 1 to 10000.
  util::Status CreateMultipartUpload(const std::string& bucket, const std::string& key,
                                     const PutOptions& options, std::string* upload_id);
  util::Status UploadPart(const std::string& bucket, const std::string& key,
                          const std::string& upload_id, int part_number, std::string_view body,
                          std::string* etag);
  // Copies bytes [first, last] of the source object into a part.
  util::Status UploadPartCopy(const std::string& bucket, const std::string& key,
                              const std::string& upload_id, int part_number,
                              const std::string& src_bucket, const std::string& src_key,
                              uint64_t first, uint64_t last, std::string* etag);
  util::Status CompleteMultipartUpload(const std::string& bucket, const std::string& key,
                                       const std::string& upload_id,
                                       const std::vector<CompletedPart>& parts, std::string* etag);
  util::Status AbortMultipartUpload(const std::string& bucket, const std::string& key,
                                    const std::string& upload_id);

 private:
  struct Impl;
  explicit ObjectClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace s3

#endif  // S3_OBJECT_API_H_
