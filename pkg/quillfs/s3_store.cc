#include "pkg/quillfs/s3_store.h"

#include "pkg/quillfs/content_types.h"
#include "pkg/quillfs/mount_metrics.h"
#include "pkg/s3/endpoint.h"
#include "pkg/util/format.h"

namespace quillfs {
namespace {

// Missing keys become kNotFound, so that the file system needs no S3 codes.
util::Status Mapped(const util::Status& status) {
  // The new status keeps the message but carries kNotFound in place of the S3 error; success and
  // other errors pass unchanged.
  if (status.ok() || !s3::IsNotFound(status)) return status;
  return util::Status::WithCode(util::Code::kNotFound, status.message());
}

// What an upload of `key` sends: its content type named by the key unless
// given (as s3fs does).
s3::PutOptions PutOptionsOf(const std::string& key, const Metadata& metadata,
                            const std::string& content_type = "") {
  s3::PutOptions options;
  options.metadata = metadata;
  options.content_type = content_type.empty() ? ContentTypes::System().For(key) : content_type;
  return options;
}

}  // namespace

util::Status S3Store::New(const Options& options, std::unique_ptr<S3Store>* out) {
  s3::ObjectClientOptions client_options;
  client_options.host = options.config.endpoint.host;
  client_options.secure = options.config.endpoint.secure;
  client_options.access_key_id = options.config.access_key_id;
  client_options.secret_access_key = options.config.secret_access_key;
  client_options.region = options.config.region;
  client_options.fallback_address = options.fallback_address;
  client_options.on_retry = [] { MountMetrics::Get().store_retries->Add(); };
  std::unique_ptr<s3::ObjectClient> client;
  util::Status status = s3::ObjectClient::New(client_options, &client);
  if (!status.ok()) return status;
  out->reset(new S3Store(std::move(client), options.bucket));
  return util::Status::OK();
}

util::Status S3Store::CheckBucket() {
  // The check runs while the launch waits for us: a store that accepts the
  // connection and never answers must not keep it waiting, so the check
  // has a client of its own with a deadline.
  s3::ObjectClientOptions options = client_->options();
  // These limits go on a copy of the options; client_ keeps its own, so this deadline does not cut
  // off the mount's later transfers.
  options.no_progress_timeout = kCheckNoProgress;
  options.deadline = util::Deadline::In(kCheckTime);
  std::unique_ptr<s3::ObjectClient> checker;
  util::Status status = s3::ObjectClient::New(options, &checker);
  if (status.ok()) status = checker->HeadBucket(bucket_);
  if (status.ok()) {
    // HEAD of a bucket may be allowed where reading is not; one listing
    // proves the credentials for what the mount does.
    s3::ListRequest request;
    request.max_keys = 1;
    s3::ListPage page;
    status = checker->ListObjectsV2(bucket_, request, &page);
  }
  // The checker learned the bucket's region: the mount's first requests
  // need not ask again.
  std::string region;
  // Each step runs only if those before it succeeded, so the first failure is what is returned,
  // and a failed region lookup fails the whole check.
  if (status.ok()) status = checker->RegionOf(bucket_, &region);
  if (status.ok()) client_->RememberRegion(bucket_, region);
  return Mapped(status);
}

util::Status S3Store::Head(const std::string& key, ObjectAttr* out) {
  s3::ObjectInfo info;
  util::Status status = Mapped(client_->HeadObject(bucket_, key, &info));
  if (!status.ok()) return status;
  out->key = key;
  out->size = static_cast<uint64_t>(info.size);
  out->mtime = info.last_modified;
  out->etag = std::move(info.etag);
  out->metadata = std::move(info.metadata);
  out->content_type = std::move(info.content_type);
  return util::Status::OK();
}

util::Status S3Store::Get(const std::string& key, uint64_t offset, size_t length, char* buffer,
                          size_t* read, std::string* etag) {
  // The ETag must be that of the bytes returned: Reader::Pin compares it to notice an object
  // replaced between two GETs.
  return Mapped(client_->GetObject(bucket_, key, offset, length, buffer, read, etag));
}

util::Status S3Store::Put(const std::string& key, std::string_view body,
                          const Metadata& metadata, std::string* etag) {
  if (etag != nullptr) etag->clear();
  return client_->PutObject(bucket_, key, body, PutOptionsOf(key, metadata), etag);
}

util::Status S3Store::Copy(const std::string& from, const std::string& to) {
  return Mapped(client_->CopyObject(bucket_, from, bucket_, to, nullptr));
}

util::Status S3Store::ReplaceMetadata(const std::string& key, const Metadata& metadata,
                                      const std::string& content_type) {
  s3::PutOptions replacement = PutOptionsOf(key, metadata, content_type);
  return Mapped(client_->CopyObject(bucket_, key, bucket_, key, &replacement));
}

util::Status S3Store::Delete(const std::string& key) {
  // S3 reports success for deleting a key that does not exist, so there is no missing key to map.
  return client_->DeleteObject(bucket_, s3::ObjectId{key, ""}, s3::DeleteOptions{});
}

util::Status S3Store::List(const std::string& prefix, std::string_view delimiter,
                           const std::string& token, const std::string& start_after,
                           int max_keys, ListPage* out) {
  s3::ListRequest request;
  request.prefix = prefix;
  request.delimiter = std::string(delimiter);
  request.continuation_token = token;
  request.start_after = start_after;
  request.max_keys = max_keys;
  s3::ListPage page;
  util::Status status = Mapped(client_->ListObjectsV2(bucket_, request, &page));
  if (!status.ok()) return status;
  // Cleared only after success, so a failed call leaves the previous page in place.
  out->objects.clear();
  out->objects.reserve(page.objects.size());
  for (s3::ObjectInfo& object : page.objects) {
    ObjectAttr attr;
    attr.key = std::move(object.key);
    attr.size = static_cast<uint64_t>(object.size);
    attr.mtime = object.last_modified;
    attr.etag = std::move(object.etag);
    out->objects.push_back(std::move(attr));
  }
  out->common_prefixes = std::move(page.common_prefixes);
  // Paging goes on until this token is empty: 2500 keys at 1000 a page take three calls, the last
  // giving an empty token.
  out->next_token = page.truncated ? page.next_continuation_token : "";
  return util::Status::OK();
}

util::Status S3Store::StartUpload(const std::string& key, const Metadata& metadata,
                                  std::string* upload_id) {
  return client_->CreateMultipartUpload(bucket_, key, PutOptionsOf(key, metadata), upload_id);
}

util::Status S3Store::UploadPart(const std::string& key, const std::string& upload_id,
                                 int number, std::string_view body, std::string* etag) {
  return client_->UploadPart(bucket_, key, upload_id, number, body, etag);
}

util::Status S3Store::FinishUpload(const std::string& key, const std::string& upload_id,
                                   const std::vector<Part>& parts, std::string* etag) {
  if (etag != nullptr) etag->clear();
  std::vector<s3::CompletedPart> completed;
  completed.reserve(parts.size());
  for (const Part& part : parts) completed.push_back({part.number, part.etag});
  return client_->CompleteMultipartUpload(bucket_, key, upload_id, completed, etag);
}

util::Status S3Store::AbortUpload(const std::string& key, const std::string& upload_id) {
  util::Status status = client_->AbortMultipartUpload(bucket_, key, upload_id);
  // A missing upload has an error code of its own in S3, so it is matched by name here instead of
  // through Mapped.
  if (s3::ErrorCode(status) == "NoSuchUpload") {
    return util::Status::WithCode(util::Code::kNotFound, status.message());
  }
  return status;
}

}  // namespace quillfs
