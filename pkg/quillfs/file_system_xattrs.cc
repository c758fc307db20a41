// Extended attributes.
#include <sys/xattr.h>

#include "pkg/quillfs/file_system.h"
#include "pkg/quillfs/file_system_internal.h"

namespace quillfs {
namespace {

constexpr std::string_view kUserNamespace = "user.";
// S3 keeps at most 2 KiB of user metadata, names and values together.
constexpr size_t kMaxMetadataBytes = 2048;

bool UserName(std::string_view name) {
  return name.substr(0, kUserNamespace.size()) == kUserNamespace;
}

size_t MetadataBytes(const Metadata& metadata) {
  size_t bytes = 0;
  for (const auto& [name, value] : metadata) bytes += name.size() + value.size();
  return bytes;
}

}  // namespace

int FileSystem::XattrsOfInode(Ino ino, Xattrs* out) {
  std::shared_ptr<Inode> inode = FindUnlocked(ino);
  if (inode == nullptr) return ESTALE;
  int err = KnowUserMetadata(inode);
  if (err != 0) return err;
  std::lock_guard<std::mutex> lock(mu_);
  *out = XattrsOf(inode->user_metadata.value_or(Metadata()));
  return 0;
}

int FileSystem::EditXattrs(Ino ino, const std::string& name,
                           const std::function<int(Xattrs*)>& edit) {
  if (!options_.metadata) return ENOSYS;
  if (ino == kRootIno || !UserName(name) || !NameFits(name)) return ENOTSUP;
  std::shared_lock<std::shared_mutex> change;
  int err = BeginChange(&change);
  if (err != 0) return err;
  std::shared_ptr<Inode> inode = FindUnlocked(ino);
  if (inode == nullptr) return ESTALE;
  return StoreMeta(inode, [&](Metadata* metadata) {
    Xattrs xattrs = XattrsOf(*metadata);
    int refused = edit(&xattrs);
    if (refused != 0) return refused;
    StoreXattrs(xattrs, metadata);
    if (MetadataBytes(*metadata) > kMaxMetadataBytes) return ENOSPC;
    PosixMeta changed;
    changed.ctime = StoreTime(Clock::now());
    StorePosixMeta(changed, metadata);
    std::lock_guard<std::mutex> lock(mu_);
    inode->meta.ctime = changed.ctime;
    return 0;
  });
}

int FileSystem::SetXattr(Ino ino, const std::string& name, std::string_view value, int flags) {
  return EditXattrs(ino, name, [&](Xattrs* xattrs) {
    bool exists = xattrs->count(name) > 0;
    if ((flags & XATTR_CREATE) != 0 && exists) return EEXIST;
    if ((flags & XATTR_REPLACE) != 0 && !exists) return ENODATA;
    (*xattrs)[name] = std::string(value);
    return 0;
  });
}

int FileSystem::RemoveXattr(Ino ino, const std::string& name) {
  return EditXattrs(ino, name,
                    [&](Xattrs* xattrs) { return xattrs->erase(name) > 0 ? 0 : ENODATA; });
}

int FileSystem::GetXattr(Ino ino, const std::string& name, std::string* value) {
  // Asked by the kernel at every write (security.capability) and by ls -l
  // for every file (security.selinux, system.posix_acl_access): answered
  // without a request, and ENOTSUP, which ls remembers for the whole mount
  // (ENODATA would have it ask again for every file).
  if (!options_.metadata) return ENOSYS;
  if (!UserName(name)) return ENOTSUP;
  if (ino == kRootIno) return ENODATA;
  Xattrs xattrs;
  int err = XattrsOfInode(ino, &xattrs);
  if (err != 0) return err;
  auto it = xattrs.find(name);
  if (it == xattrs.end()) return ENODATA;
  *value = it->second;
  return 0;
}

int FileSystem::ListXattr(Ino ino, std::vector<std::string>* names) {
  names->clear();
  if (!options_.metadata) return ENOSYS;
  if (ino == kRootIno) return 0;
  Xattrs xattrs;
  int err = XattrsOfInode(ino, &xattrs);
  if (err != 0) return err;
  for (const auto& [name, value] : xattrs) {
    if (UserName(name)) names->push_back(name);
  }
  return 0;
}

}  // namespace quillfs
