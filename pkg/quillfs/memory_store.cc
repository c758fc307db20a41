#include "pkg/quillfs/memory_store.h"

#include <algorithm>
#include <cstring>

#include "pkg/util/format.h"

namespace quillfs {
namespace {

util::Status NoSuchKey(const std::string& key) {
  return util::Status::WithCode(util::Code::kNotFound, util::Sprintf("NoSuchKey: %s", key));
}

util::Status NoSuchUpload(const std::string& upload_id) {
  return util::Status::WithCode(util::Code::kNotFound, "NoSuchUpload: " + upload_id);
}

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of reading past its end.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

void MemoryStore::SetHook(Hook hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

int MemoryStore::requests(Op op) const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_[static_cast<int>(op)];
}

void MemoryStore::ResetRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  std::fill(std::begin(requests_), std::end(requests_), 0);
}

void MemoryStore::SetObject(const std::string& key, std::string body, Metadata metadata,
                            std::string content_type) {
  std::lock_guard<std::mutex> lock(mu_);
  Save(key, std::move(body), std::move(metadata));
  objects_[key].content_type = std::move(content_type);
}

void MemoryStore::RemoveObject(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  objects_.erase(key);
}

bool MemoryStore::GetObject(const std::string& key, std::string* body) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return false;
  *body = it->second.body;
  return true;
}

Metadata MemoryStore::MetadataOf(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = objects_.find(key);
  return it == objects_.end() ? Metadata() : it->second.metadata;
}

std::vector<std::string> MemoryStore::Keys() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> keys;
  // The map is ordered, so the keys come out sorted by bytes.
  for (const auto& [key, object] : objects_) keys.push_back(key);
  return keys;
}

int MemoryStore::open_uploads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(uploads_.size());
}

// The hook is copied under the lock and called after its release. A hook may call SetObject or
// RemoveObject, which take mu_ themselves; since std::mutex is not recursive, calling it with the
// lock held would deadlock. The copy also lets SetHook replace the hook while an older one is
// still running. Objects may therefore change between Enter and the caller's own lock, so callers
// look keys up only afterwards.
util::Status MemoryStore::Enter(Op op, const std::string& key) {
  Hook hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_[static_cast<int>(op)]++;
    hook = hook_;
  }
  return hook ? hook(op, key) : util::Status::OK();
}

MemoryStore::Upload* MemoryStore::FindUpload(const std::string& key,
                                             const std::string& upload_id) {
  auto it = uploads_.find(upload_id);
  // An id that exists but belongs to another key is treated like an unknown id.
  return it == uploads_.end() || it->second.key != key ? nullptr : &it->second;
}

// Replaces the whole object, so the content type becomes empty and callers that must keep one set
// it again afterwards. The etag comes from a store-wide write counter, not from the body: the
// first write gets "1" and the next "2", quotes included, even when both store the same bytes.
void MemoryStore::Save(const std::string& key, std::string body, Metadata metadata) {
  objects_[key] = Object{std::move(body), std::move(metadata), Clock::now(), "",
                         util::Sprintf("\"%d\"", ++writes_)};
}

util::Status MemoryStore::CheckBucket() { return Enter(Op::kCheckBucket, ""); }

util::Status MemoryStore::Head(const std::string& key, ObjectAttr* out) {
  util::Status status = Enter(Op::kHead, key);
  if (!status.ok()) return status;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return NoSuchKey(key);
  out->key = key;
  out->size = it->second.body.size();
  out->mtime = std::chrono::floor<std::chrono::seconds>(it->second.mtime);
  out->etag = it->second.etag;
  out->metadata = it->second.metadata;
  out->content_type = it->second.content_type;
  return util::Status::OK();
}

util::Status MemoryStore::Get(const std::string& key, uint64_t offset, size_t length,
                              char* buffer, size_t* read, std::string* etag) {
  *read = 0;
  // Outputs are reset before the hook runs, so a failed request leaves a read count of zero and an
  // empty etag.
  if (etag != nullptr) etag->clear();
  util::Status status = Enter(Op::kGet, key);
  if (!status.ok()) return status;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return NoSuchKey(key);
  const std::string& body = it->second.body;
  if (offset >= body.size()) return util::Status::OK();  // as an invalid range is read
  *read = std::min<uint64_t>(length, body.size() - offset);
  // The offset is below the body's size here, so the subtraction above cannot wrap. With a body of
  // 10 bytes, offset 8 and length 5, 2 bytes are copied.
  memcpy(buffer, body.data() + offset, *read);
  if (etag != nullptr) *etag = it->second.etag;
  return util::Status::OK();
}

util::Status MemoryStore::Put(const std::string& key, std::string_view body,
                              const Metadata& metadata, std::string* etag) {
  if (etag != nullptr) etag->clear();
  util::Status status = Enter(Op::kPut, key);
  if (!status.ok()) return status;
  std::lock_guard<std::mutex> lock(mu_);
  Save(key, std::string(body), metadata);
  if (etag != nullptr) *etag = objects_.at(key).etag;
  return util::Status::OK();
}

util::Status MemoryStore::Copy(const std::string& from, const std::string& to) {
  util::Status status = Enter(Op::kCopy, from);
  if (!status.ok()) return status;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = objects_.find(from);
  if (it == objects_.end()) return NoSuchKey(from);
  // A full copy is taken first because `to` may be the same key as `from`, and Save would then
  // overwrite the entry being read.
  Object copy = it->second;
  Save(to, std::move(copy.body), std::move(copy.metadata));
  objects_[to].content_type = std::move(copy.content_type);
  return util::Status::OK();
}

util::Status MemoryStore::ReplaceMetadata(const std::string& key, const Metadata& metadata,
                                          const std::string& content_type) {
  util::Status status = Enter(Op::kReplaceMetadata, key);
  if (!status.ok()) return status;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return NoSuchKey(key);
  // The body is moved out and handed back through Save, which spares a copy but still gives the
  // object a new time and etag, as any write does.
  std::string body = std::move(it->second.body);
  Save(key, std::move(body), metadata);
  objects_[key].content_type = content_type;
  return util::Status::OK();
}

util::Status MemoryStore::Delete(const std::string& key) {
  util::Status status = Enter(Op::kDelete, key);
  if (!status.ok()) return status;
  std::lock_guard<std::mutex> lock(mu_);
  // Deleting a key that does not exist succeeds too.
  objects_.erase(key);
  return util::Status::OK();
}

// Walks the ordered map from the starting point while keys still begin with the prefix. Keys that
// share a common prefix are neighbours in that order, so comparing with the last entry handed out
// is enough to report each group once. Objects and groups count alike towards max_keys.
util::Status MemoryStore::List(const std::string& prefix, std::string_view delimiter,
                               const std::string& token, const std::string& start_after,
                               int max_keys, ListPage* out) {
  *out = ListPage();
  util::Status status = Enter(Op::kList, prefix);
  if (!status.ok()) return status;
  std::lock_guard<std::mutex> lock(mu_);
  // The token is the last key or common prefix handed out.
  auto it = !token.empty()         ? objects_.upper_bound(token)
            : start_after > prefix ? objects_.upper_bound(start_after)
                                   : objects_.lower_bound(prefix);
  int count = 0;
  std::string last;
  for (; it != objects_.end() && StartsWith(it->first, prefix); ++it) {
    const std::string& key = it->first;
    std::string common;
    if (!delimiter.empty()) {
      // The search starts behind the prefix, so its own delimiters do not group. With prefix "p/"
      // and delimiter "/", the key "p/b/1" gives the group "p/b/", while "p/" and "p/a" are listed
      // as objects.
      size_t at = key.find(delimiter, prefix.size());
      if (at != std::string::npos) common = key.substr(0, at + delimiter.size());
    }
    // A page that ended with the group "p/b/" resumes at "p/b/1", the first key after the token.
    // That key falls into the same group again, so comparing with the token keeps the group from
    // appearing on both pages.
    if (!common.empty() && (common == last || (!token.empty() && common == token))) continue;
    // Checked only once a further entry is found, after the rest of a group is skipped. A listing
    // that exactly fills its last page thus ends without a token, and no empty page follows.
    if (count == max_keys) {
      out->next_token = last;
      break;
    }
    if (common.empty()) {
      ObjectAttr attr;
      attr.key = key;
      attr.size = it->second.body.size();
      attr.mtime = std::chrono::floor<std::chrono::milliseconds>(it->second.mtime);
      attr.etag = it->second.etag;
      out->objects.push_back(std::move(attr));
      last = key;
    } else {
      out->common_prefixes.push_back(common);
      last = common;
    }
    ++count;
  }
  return util::Status::OK();
}

util::Status MemoryStore::StartUpload(const std::string& key, const Metadata& metadata,
                                      std::string* upload_id) {
  util::Status status = Enter(Op::kStartUpload, key);
  if (!status.ok()) return status;
  std::lock_guard<std::mutex> lock(mu_);
  *upload_id = util::Sprintf("upload-%d", next_upload_++);
  // The metadata waits in the upload until FinishUpload; no object appears under the key yet.
  uploads_[*upload_id] = Upload{key, metadata, {}};
  return util::Status::OK();
}

util::Status MemoryStore::UploadPart(const std::string& key, const std::string& upload_id,
                                     int number, std::string_view body, std::string* etag) {
  util::Status status = Enter(Op::kUploadPart, key);
  if (!status.ok()) return status;
  std::lock_guard<std::mutex> lock(mu_);
  Upload* upload = FindUpload(key, upload_id);
  if (upload == nullptr) return NoSuchUpload(upload_id);
  // Sending a part number again replaces the earlier body.
  upload->parts[number] = std::string(body);
  *etag = util::Sprintf("\"%s-%d\"", upload_id, number);
  return util::Status::OK();
}

util::Status MemoryStore::FinishUpload(const std::string& key, const std::string& upload_id,
                                       const std::vector<Part>& parts, std::string* etag) {
  if (etag != nullptr) etag->clear();
  util::Status status = Enter(Op::kFinishUpload, key);
  if (!status.ok()) return status;
  std::lock_guard<std::mutex> lock(mu_);
  Upload* upload = FindUpload(key, upload_id);
  if (upload == nullptr) return NoSuchUpload(upload_id);
  std::string body;
  for (const Part& part : parts) {
    auto uploaded = upload->parts.find(part.number);
    if (uploaded == upload->parts.end() ||
        part.etag != util::Sprintf("\"%s-%d\"", upload_id, part.number)) {
      return util::Status::Error(util::Sprintf("InvalidPart: %d", part.number));
    }
    body += uploaded->second;
  }
  Save(key, std::move(body), std::move(upload->metadata));
  uploads_.erase(upload_id);
  if (etag != nullptr) *etag = objects_.at(key).etag;
  return util::Status::OK();
}

util::Status MemoryStore::AbortUpload(const std::string& key, const std::string& upload_id) {
  util::Status status = Enter(Op::kAbortUpload, key);
  if (!status.ok()) return status;
  std::lock_guard<std::mutex> lock(mu_);
  // Unlike Delete, aborting something that is not there is an error, so a second abort of the same
  // upload fails.
  if (FindUpload(key, upload_id) == nullptr) return NoSuchUpload(upload_id);
  uploads_.erase(upload_id);
  return util::Status::OK();
}

}  // namespace quillfs
