#include "pkg/quillfs/cache_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "pkg/util/format.h"

namespace quillfs {

struct CacheFile::Header {
  char magic[8];
  uint32_t version;
  uint32_t block_size;
  uint64_t slots;
  uint64_t buckets;
  uint64_t checks;
  uint64_t geometry_check;  // of the fields above
  // Changed under the lock.
  uint32_t changing;  // 1 while a process changes the index
  uint32_t unused;
  int32_t lru_head;  // the most recently used entry
  int32_t lru_tail;  // the least recently used one, or a free one
  uint64_t moves;    // moves to the front so far
  uint64_t blocks;
  uint64_t bytes_held;
};

struct CacheFile::Entry {
  // Links, rebuilt from the content after a crash.
  int32_t chain_next;  // the next entry of the name's hash bucket, or -1
  int32_t lru_prev;    // more recently used, or -1
  int32_t lru_next;    // less recently used, or -1
  uint32_t unused;
  uint64_t moved_at;  // the header's `moves` when it last went to the front
  int64_t used_at;    // nanoseconds since the epoch, then
  // The content, covered by `check`.
  uint8_t name[32];
  uint32_t state;
  uint32_t size;
  uint64_t generation;  // grows with every change of what the slot holds
  uint64_t checks[kChecks];
  uint64_t check;
};

namespace {

constexpr char kMagic[8] = {'Q', 'U', 'I', 'L', 'L', 'F', 'S', 'C'};
constexpr uint32_t kVersion = 1;
constexpr char kLockName[] = "quillfs-cache.lock";
constexpr char kVersionPrefix[] = "quillfs-cache-v";
constexpr uint64_t kBucketsOffset = 4096;
// Lock bytes of the cache file: the index, and the users (shared).
constexpr off_t kIndexLock = 0;
constexpr off_t kUsersLock = 1;

enum State : uint32_t { kFree = 0, kWriting = 1, kReady = 2 };

static_assert(sizeof(CacheFile::Header) <= kBucketsOffset);
static_assert(sizeof(CacheFile::Entry) % 8 == 0);

uint64_t Align(uint64_t value, uint64_t to) { return (value + to - 1) / to * to; }

uint64_t EntriesOffset(uint64_t buckets) { return Align(kBucketsOffset + buckets * 4, 8); }
uint64_t DataOffset(uint64_t slots, uint64_t buckets) {
  return Align(EntriesOffset(buckets) + slots * sizeof(CacheFile::Entry), 4096);
}
uint64_t FileSize(uint64_t slots, uint64_t buckets) {
  return DataOffset(slots, buckets) + slots * CacheFile::kBlockSize;
}
uint64_t BucketsFor(uint64_t slots) {
  uint64_t buckets = 1;
  while (buckets < slots) buckets <<= 1;
  return buckets;
}
// As many slots as fit in `capacity` with their share of the index.
uint64_t SlotsFor(uint64_t capacity) {
  uint64_t slots = capacity / (CacheFile::kBlockSize + sizeof(CacheFile::Entry) + 8);
  while (slots > 0 && FileSize(slots, BucketsFor(slots)) > capacity) --slots;
  return std::min<uint64_t>(slots, INT32_MAX);
}

uint64_t GeometryCheck(const CacheFile::Header& header) {
  return CacheFile::Checksum(&header, offsetof(CacheFile::Header, geometry_check), kVersion);
}
uint64_t ContentCheck(const CacheFile::Entry& entry) {
  return CacheFile::Checksum(entry.name, offsetof(CacheFile::Entry, check) -
                                             offsetof(CacheFile::Entry, name), kVersion);
}

uint64_t BucketOf(const uint8_t* name, uint64_t buckets) {
  return CacheFile::Checksum(name, sizeof(CacheFile::Name), kVersion) & (buckets - 1);
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An open file description lock of [start, start + 1).
int LockByte(int fd, short type, off_t start, bool wait) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = 1;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// All of `size` bytes at `offset`, read or written, retrying short
// transfers and EINTR; a read past the end is an error.
util::Status Transfer(bool write, int fd, char* data, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    const off_t at = static_cast<off_t>(offset + done);
    ssize_t n = write ? pwrite(fd, data + done, size - done, at) : pread(fd, data + done, size - done, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return util::Status::FromErrno(n < 0 ? errno : EIO, write ? "cannot write the cache file"
                                                                : "cannot read the cache file");
    }
    done += static_cast<size_t>(n);
  }
  return util::Status::OK();
}

util::Status WriteFully(int fd, const void* data, size_t size, uint64_t offset) {
  return Transfer(true, fd, static_cast<char*>(const_cast<void*>(data)), size, offset);
}

// Opens a file of ours in the cache directory: a regular file of one link,
// owned by us or by `owner`, that no one else may read or write. A file
// made by someone else could answer anything.
util::Status OpenOwn(int dir_fd, const char* name, int flags,
                     std::optional<std::pair<uid_t, gid_t>> owner, int* out) {
  int fd = openat(dir_fd, name, flags | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return util::Status::FromErrno(errno, util::Sprintf("cannot open %s", name));
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return util::Status::FromErrno(err, util::Sprintf("cannot stat %s", name));
  }
  if ((flags & O_CREAT) != 0 && owner.has_value() && st.st_uid != owner->first &&
      st.st_uid == geteuid() && fchown(fd, owner->first, owner->second) == 0) {
    st.st_uid = owner->first;
  }
  const bool ours = st.st_uid == geteuid() || (owner.has_value() && st.st_uid == owner->first);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || !ours || (st.st_mode & 077) != 0) {
    close(fd);
    return util::Errorf("%s is not a file of ours (a regular file of mode 0600 owned by us)",
                        name);
  }
  *out = fd;
  return util::Status::OK();
}

// The header of an open cache file, if it is one of this layout whose size
// matches its geometry.
bool ReadValidHeader(int fd, CacheFile::Header* header) {
  ssize_t n = pread(fd, header, sizeof *header, 0);
  if (n != static_cast<ssize_t>(sizeof *header)) return false;
  struct stat st;
  return memcmp(header->magic, kMagic, sizeof kMagic) == 0 && header->version == kVersion &&
         header->block_size == CacheFile::kBlockSize && header->checks == CacheFile::kChecks &&
         header->slots > 0 && header->slots <= INT32_MAX &&
         header->buckets == BucketsFor(header->slots) &&
         header->geometry_check == GeometryCheck(*header) && fstat(fd, &st) == 0 &&
         static_cast<uint64_t>(st.st_size) == FileSize(header->slots, header->buckets);
}

// Makes a new, empty cache file of `slots` under its own name.
util::Status CreateFile(int dir_fd, uint64_t slots, std::optional<std::pair<uid_t, gid_t>> owner,
                        int* out) {
  const std::string temp = std::string(CacheFile::kFileName) + ".new";
  unlinkat(dir_fd, temp.c_str(), 0);  // left by a crash
  int fd = -1;
  util::Status status = OpenOwn(dir_fd, temp.c_str(), O_CREAT | O_EXCL, owner, &fd);
  if (!status.ok()) return status;
  // On a copy-on-write file system every change of the index would need
  // new space; the index must be changeable when the disk is full.
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    flags |= FS_NOCOW_FL;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  const uint64_t buckets = BucketsFor(slots);
  CacheFile::Header header = {};
  memcpy(header.magic, kMagic, sizeof kMagic);
  header.version = kVersion;
  header.block_size = CacheFile::kBlockSize;
  header.slots = slots;
  header.buckets = buckets;
  header.checks = CacheFile::kChecks;
  header.geometry_check = GeometryCheck(header);
  header.lru_head = 0;
  header.lru_tail = static_cast<int32_t>(slots - 1);
  header.moves = slots;
  // The whole index is written (not left as a hole), so that changing it
  // later needs no new space.
  std::vector<char> index(DataOffset(slots, buckets), 0);
  memcpy(index.data(), &header, sizeof header);
  std::vector<int32_t> heads(buckets, -1);
  memcpy(index.data() + kBucketsOffset, heads.data(), buckets * 4);
  for (uint64_t i = 0; i < slots; ++i) {
    CacheFile::Entry entry = {};
    entry.chain_next = -1;
    entry.lru_prev = static_cast<int32_t>(i) - 1;
    entry.lru_next = i + 1 < slots ? static_cast<int32_t>(i + 1) : -1;
    entry.check = ContentCheck(entry);
    memcpy(index.data() + EntriesOffset(buckets) + i * sizeof entry, &entry, sizeof entry);
  }
  status = WriteFully(fd, index.data(), index.size(), 0);
  if (status.ok() && ftruncate(fd, static_cast<off_t>(FileSize(slots, buckets))) != 0) {
    status = util::Status::FromErrno(errno, "cannot size the cache file");
  }
  if (status.ok() && renameat(dir_fd, temp.c_str(), dir_fd, CacheFile::kFileName) != 0) {
    status = util::Status::FromErrno(errno, "cannot name the cache file");
  }
  if (!status.ok()) {
    close(fd);
    unlinkat(dir_fd, temp.c_str(), 0);
    return status;
  }
  *out = fd;
  return util::Status::OK();
}

// Cache files of other layouts that no process uses any more take space
// from the budget: they go.
void RemoveOtherVersions(int dir_fd, std::optional<std::pair<uid_t, gid_t>> owner) {
  int list_fd = dup(dir_fd);
  DIR* dir = list_fd < 0 ? nullptr : fdopendir(list_fd);
  if (dir == nullptr) {
    if (list_fd >= 0) close(list_fd);
    return;
  }
  std::vector<std::string> unused;
  while (struct dirent* item = readdir(dir)) {
    std::string name = item->d_name;
    if (name.rfind(kVersionPrefix, 0) != 0 || name == CacheFile::kFileName) continue;
    int fd = -1;
    if (!OpenOwn(dir_fd, name.c_str(), 0, owner, &fd).ok()) continue;
    if (LockByte(fd, F_WRLCK, kUsersLock, false) == 0) unused.push_back(name);
    close(fd);
  }
  closedir(dir);
  for (const std::string& name : unused) unlinkat(dir_fd, name.c_str(), 0);
}

}  // namespace

uint64_t CacheFile::Checksum(const void* data, size_t size, uint64_t seed) {
  return XXH3_64bits_withSeed(data, size, seed);
}

// Holds the index's lock: the process's mutex, then the file's lock. A mark
// left by a holder that died is repaired first.
class CacheFile::Locked {
 public:
  explicit Locked(CacheFile* file) : file_(file), lock_(file->mu_) {
    int err = LockByte(file_->fd_, F_WRLCK, kIndexLock, true);
    if (err != 0) {
      status_ = util::Status::FromErrno(err, "cannot lock the cache file");
      return;
    }
    locked_ = true;
    if (file_->header().changing != 0) {
      file_->changing_ = true;
      status_ = file_->Rebuild();
    }
  }
  ~Locked() {
    if (locked_) LockByte(file_->fd_, F_UNLCK, kIndexLock, false);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  const util::Status& status() const { return status_; }
  // Ends the change (if any) when `status` is OK; otherwise the mark stays
  // for the next holder to repair.
  util::Status Finish(util::Status status) {
    if (status.ok() && file_->changing_) status = file_->MarkChanging(false);
    return status;
  }

 private:
  CacheFile* file_;
  std::lock_guard<std::mutex> lock_;
  bool locked_ = false;
  util::Status status_;
};

util::Status CacheFile::Open(const std::string& dir, uint64_t capacity,
                             std::optional<std::pair<uid_t, gid_t>> owner,
                             std::unique_ptr<CacheFile>* out, std::string* note) {
  note->clear();
  const uint64_t slots = SlotsFor(capacity);
  if (slots == 0) {
    return util::Errorf("a cache of %d bytes holds no block of %d", capacity, kBlockSize);
  }
  if (mkdir(dir.c_str(), 0700) == 0) {
    if (owner.has_value() && chown(dir.c_str(), owner->first, owner->second) != 0) {
      return util::Status::FromErrno(errno, util::Sprintf("cannot give %s to its user", dir));
    }
  } else if (errno != EEXIST) {
    return util::Status::FromErrno(errno, util::Sprintf("cannot make %s", dir));
  }
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return util::Status::FromErrno(errno, util::Sprintf("cannot open %s", dir));
  int lock_fd = -1;
  int fd = -1;
  // The lock file orders the opens: who finds the cache file unused may
  // rebuild or replace it.
  util::Status status = OpenOwn(dir_fd, kLockName, O_CREAT, owner, &lock_fd);
  if (status.ok()) {
    int err = LockByte(lock_fd, F_WRLCK, 0, true);
    if (err != 0) status = util::Status::FromErrno(err, "cannot lock the cache directory");
  }
  bool alone = true;
  Header header = {};
  if (status.ok()) {
    util::Status opened = OpenOwn(dir_fd, kFileName, 0, owner, &fd);
    if (!opened.ok() && opened.sys_errno() != ENOENT) status = opened;
  }
  if (status.ok() && fd >= 0) {
    alone = LockByte(fd, F_WRLCK, kUsersLock, false) == 0;
    const bool valid = ReadValidHeader(fd, &header);
    if (alone && (!valid || header.slots != slots)) {
      close(fd);  // torn, foreign, another layout or size: made anew
      fd = -1;
    } else if (!valid) {
      status = util::Errorf("%s in %s is not a cache file of this version, and in use", kFileName,
                            dir);
    } else if (header.slots != slots) {
      *note = util::Sprintf("the cache in %s keeps %d blocks of %d, as its other users made it",
                            dir, header.slots, kBlockSize);
    }
  }
  if (status.ok() && fd < 0) {
    status = CreateFile(dir_fd, slots, owner, &fd);
    int err = status.ok() ? LockByte(fd, F_WRLCK, kUsersLock, false) : 0;
    if (err != 0) status = util::Status::FromErrno(err, "cannot lock the new cache file");
    if (status.ok() && !ReadValidHeader(fd, &header)) {
      status = util::Errorf("the new cache file in %s reads back wrong", dir);
    }
    alone = true;
  }
  if (status.ok()) RemoveOtherVersions(dir_fd, owner);
  void* map = MAP_FAILED;
  const size_t map_size = DataOffset(header.slots, header.buckets);
  if (status.ok()) {
    map = mmap(nullptr, map_size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) status = util::Status::FromErrno(errno, "cannot map the cache file");
  }
  if (status.ok()) {
    out->reset(new CacheFile(fd, static_cast<const char*>(map), map_size, header.slots));
    fd = -1;  // the CacheFile's now
    if (alone) {
      // After a crash of the machine nothing but the entries' own checks
      // can be trusted.
      Locked locked(out->get());
      status = locked.status();
      if (status.ok()) status = locked.Finish((*out)->Rebuild());
    }
    if (status.ok()) {
      int err = LockByte((*out)->fd_, F_RDLCK, kUsersLock, true);  // shared from now on
      if (err != 0) status = util::Status::FromErrno(err, "cannot lock the cache file");
    }
    if (!status.ok()) out->reset();
  }
  if (fd >= 0) close(fd);
  if (lock_fd >= 0) close(lock_fd);
  close(dir_fd);
  if (!status.ok()) return util::Errorf("cache in %s: %w", dir, status);
  return util::Status::OK();
}

CacheFile::CacheFile(int fd, const char* map, size_t map_size, uint64_t slots)
    : fd_(fd), map_(map), map_size_(map_size), slots_(slots), buckets_(BucketsFor(slots)) {}

CacheFile::~CacheFile() {
  munmap(const_cast<char*>(map_), map_size_);
  close(fd_);
}

const CacheFile::Header& CacheFile::header() const {
  return *reinterpret_cast<const Header*>(map_);
}

const CacheFile::Entry& CacheFile::entry(uint32_t index) const {
  return reinterpret_cast<const Entry*>(map_ + EntriesOffset(buckets_))[index];
}

util::Status CacheFile::WriteAt(const void* in_map, const void* value, size_t size) {
  if (!changing_) {
    util::Status status = MarkChanging(true);
    if (!status.ok()) return status;
  }
  return WriteFully(fd_, value, size, static_cast<const char*>(in_map) - map_);
}

util::Status CacheFile::MarkChanging(bool changing) {
  uint32_t value = changing ? 1 : 0;
  util::Status status =
      WriteFully(fd_, &value, sizeof value, offsetof(Header, changing));
  if (status.ok()) changing_ = changing;
  return status;
}

util::Status CacheFile::SetHeadTail(int32_t head, int32_t tail) {
  int32_t value[2] = {head, tail};
  return WriteAt(&header().lru_head, value, sizeof value);
}

util::Status CacheFile::SetLinks(uint32_t index, int32_t prev, int32_t next) {
  int32_t value[2] = {prev, next};
  return WriteAt(&entry(index).lru_prev, value, sizeof value);
}

util::Status CacheFile::SetChainNext(int32_t index, int32_t next) {
  return WriteAt(&entry(index).chain_next, &next, sizeof next);
}

util::Status CacheFile::SetBucket(uint64_t bucket, int32_t head) {
  const int32_t* heads = reinterpret_cast<const int32_t*>(map_ + kBucketsOffset);
  return WriteAt(&heads[bucket], &head, sizeof head);
}

util::Status CacheFile::SetContent(uint32_t index, const Entry& value) {
  constexpr size_t kFrom = offsetof(Entry, name);
  return WriteAt(reinterpret_cast<const char*>(&entry(index)) + kFrom,
                 reinterpret_cast<const char*>(&value) + kFrom, sizeof(Entry) - kFrom);
}

util::Status CacheFile::SetCounts(uint64_t blocks, uint64_t bytes_held) {
  uint64_t value[2] = {blocks, bytes_held};
  return WriteAt(&header().blocks, value, sizeof value);
}

util::Status CacheFile::Unlink(uint32_t index) {
  const Entry& e = entry(index);
  const int32_t prev = e.lru_prev;
  const int32_t next = e.lru_next;
  int32_t head = header().lru_head;
  int32_t tail = header().lru_tail;
  util::Status status;
  if (prev >= 0) {
    status = SetLinks(prev, entry(prev).lru_prev, next);
  } else {
    head = next;
  }
  if (!status.ok()) return status;
  if (next >= 0) {
    status = SetLinks(next, prev, entry(next).lru_next);
  } else {
    tail = prev;
  }
  if (status.ok() && (head != header().lru_head || tail != header().lru_tail)) {
    status = SetHeadTail(head, tail);
  }
  return status;
}

util::Status CacheFile::PushFront(uint32_t index) {
  const int32_t old = header().lru_head;
  const uint64_t moves = header().moves + 1;
  struct {
    int32_t prev, next;
    uint32_t unused;
    uint64_t moved_at;
    int64_t used_at;
  } __attribute__((packed)) order = {-1, old, 0, moves, NowNanos()};
  static_assert(sizeof order == offsetof(Entry, name) - offsetof(Entry, lru_prev));
  util::Status status = WriteAt(&entry(index).lru_prev, &order, sizeof order);
  if (status.ok() && old >= 0) status = SetLinks(old, static_cast<int32_t>(index), entry(old).lru_next);
  struct {
    int32_t head, tail;
    uint64_t moves;
  } top = {static_cast<int32_t>(index), old >= 0 ? header().lru_tail : static_cast<int32_t>(index),
           moves};
  static_assert(sizeof top == offsetof(Header, blocks) - offsetof(Header, lru_head));
  if (status.ok()) status = WriteAt(&header().lru_head, &top, sizeof top);
  return status;
}

util::Status CacheFile::PushBack(uint32_t index) {
  const int32_t old = header().lru_tail;
  util::Status status = SetLinks(index, old, -1);
  if (status.ok() && old >= 0) status = SetLinks(old, entry(old).lru_prev, static_cast<int32_t>(index));
  if (status.ok()) {
    status = SetHeadTail(old >= 0 ? header().lru_head : static_cast<int32_t>(index),
                         static_cast<int32_t>(index));
  }
  return status;
}

util::Status CacheFile::Unchain(uint32_t index) {
  const uint64_t bucket = BucketOf(entry(index).name, buckets_);
  const int32_t* heads = reinterpret_cast<const int32_t*>(map_ + kBucketsOffset);
  int32_t prev = -1;
  int32_t at = heads[bucket];
  for (uint64_t steps = 0; at >= 0 && static_cast<uint64_t>(at) < slots_ && steps < slots_;
       ++steps) {
    if (static_cast<uint32_t>(at) == index) {
      const int32_t next = entry(index).chain_next;
      return prev < 0 ? SetBucket(bucket, next) : SetChainNext(prev, next);
    }
    prev = at;
    at = entry(at).chain_next;
  }
  return util::Status::OK();  // in no chain
}

int32_t CacheFile::Lookup(const Name& name, bool ready_only) {
  const int32_t* heads = reinterpret_cast<const int32_t*>(map_ + kBucketsOffset);
  int32_t at = heads[BucketOf(name.data(), buckets_)];
  for (uint64_t steps = 0; at >= 0 && static_cast<uint64_t>(at) < slots_ && steps < slots_;
       ++steps) {
    const Entry& e = entry(at);
    if (memcmp(e.name, name.data(), name.size()) == 0 &&
        (e.state == kReady || (!ready_only && e.state == kWriting))) {
      return at;
    }
    at = e.chain_next;
  }
  return -1;
}

// In passes over the mapped entries, with a few words per slot in memory
// rather than a copy of the index (which for a large cache is large).
util::Status CacheFile::Rebuild() {
  // The entries that hold a block by their own check; of two with one name
  // the more recently used.
  std::vector<std::pair<int64_t, uint32_t>> held;  // (used_at, index)
  for (uint32_t i = 0; i < slots_; ++i) {
    const Entry& e = entry(i);
    if (e.state == kReady && e.size > 0 && e.size <= kBlockSize && e.check == ContentCheck(e)) {
      held.emplace_back(e.used_at, i);
    }
  }
  auto name_order = [&](const std::pair<int64_t, uint32_t>& a,
                        const std::pair<int64_t, uint32_t>& b) {
    int c = memcmp(entry(a.second).name, entry(b.second).name, sizeof(Name));
    return c != 0 ? c < 0 : a.first > b.first;
  };
  std::sort(held.begin(), held.end(), name_order);
  held.erase(std::unique(held.begin(), held.end(),
                         [&](const auto& a, const auto& b) {
                           return memcmp(entry(a.second).name, entry(b.second).name,
                                         sizeof(Name)) == 0;
                         }),
             held.end());
  std::sort(held.begin(), held.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  // The order of use: the blocks, newest first, then the free slots.
  std::vector<bool> kept(slots_, false);
  std::vector<uint32_t> order;
  order.reserve(slots_);
  uint64_t bytes_held = 0;
  for (const auto& [used_at, index] : held) {
    kept[index] = true;
    order.push_back(index);
    bytes_held += entry(index).size;
  }
  for (uint32_t i = 0; i < slots_; ++i) {
    if (!kept[i]) order.push_back(i);
  }
  std::vector<int32_t> prev(slots_), next(slots_), chain(slots_, -1), heads(buckets_, -1);
  for (size_t at = 0; at < order.size(); ++at) {
    prev[order[at]] = at == 0 ? -1 : static_cast<int32_t>(order[at - 1]);
    next[order[at]] = at + 1 == order.size() ? -1 : static_cast<int32_t>(order[at + 1]);
  }
  for (size_t at = 0; at < held.size(); ++at) {
    const uint64_t bucket = BucketOf(entry(order[at]).name, buckets_);
    chain[order[at]] = heads[bucket];
    heads[bucket] = static_cast<int32_t>(order[at]);
  }
  util::Status status = WriteAt(map_ + kBucketsOffset, heads.data(), buckets_ * 4);
  constexpr uint32_t kChunk = 1024;
  std::vector<Entry> chunk(std::min<uint64_t>(kChunk, slots_));
  for (uint32_t start = 0; status.ok() && start < slots_; start += kChunk) {
    const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(slots_, start + kChunk));
    for (uint32_t i = start; i < end; ++i) {
      Entry e = entry(i);
      if (!kept[i]) {
        const uint64_t generation = e.generation + 1;
        e = Entry{};
        e.generation = generation;
        e.check = ContentCheck(e);
      }
      e.chain_next = chain[i];
      e.lru_prev = prev[i];
      e.lru_next = next[i];
      e.moved_at = 0;
      chunk[i - start] = e;
    }
    status = WriteAt(&entry(start), chunk.data(), (end - start) * sizeof(Entry));
  }
  struct {
    int32_t head, tail;
    uint64_t moves, blocks, bytes_held;
  } top = {static_cast<int32_t>(order.front()), static_cast<int32_t>(order.back()), slots_,
           held.size(), bytes_held};
  static_assert(sizeof top == sizeof(Header) - offsetof(Header, lru_head));
  if (status.ok()) status = WriteAt(&header().lru_head, &top, sizeof top);
  return status;
}

namespace {

// What a caller learns of the block that the entry of `slot` holds.
CacheFile::Block BlockOf(uint32_t slot, const CacheFile::Entry& e) {
  CacheFile::Block block;
  block.ref = CacheFile::Ref{slot, e.generation};
  block.size = e.size;
  std::copy(std::begin(e.checks), std::end(e.checks), block.checks.begin());
  return block;
}

}  // namespace

CacheFile::Quick CacheFile::FindUnlocked(const Name& name, Block* out) const {
  // Another process may be changing the index: every copy is checked
  // before it is believed, and a chain left broken is walked a few steps
  // at most (the locked lookup then repairs or walks it whole). A block
  // missed while it is being committed is only a miss.
  constexpr int kMaxSteps = 64;
  const Header& top = header();
  if (top.changing != 0) return Quick::kAskLocked;
  const int32_t* heads = reinterpret_cast<const int32_t*>(map_ + kBucketsOffset);
  int32_t at = heads[BucketOf(name.data(), buckets_)];
  for (int steps = 0; at >= 0; ++steps) {
    if (static_cast<uint64_t>(at) >= slots_ || steps == kMaxSteps) return Quick::kAskLocked;
    Entry e;
    memcpy(&e, &entry(at), sizeof e);
    if (memcmp(e.name, name.data(), name.size()) != 0) {
      at = e.chain_next;
      continue;
    }
    // The block stays where it is in the order while it is in the recent
    // half (fewer moves than half the slots since its own): most hits on
    // a working set then change nothing.
    const bool recent = top.lru_head == at || top.moves - e.moved_at < slots_ / 2;
    if (e.state != kReady || e.check != ContentCheck(e) || !recent) return Quick::kAskLocked;
    *out = BlockOf(static_cast<uint32_t>(at), e);
    return Quick::kFound;
  }
  return Quick::kMissing;
}

util::Status CacheFile::Find(const Name& name, Block* out, bool* found) {
  const Quick quick = FindUnlocked(name, out);
  *found = quick == Quick::kFound;
  if (quick != Quick::kAskLocked) return util::Status::OK();
  Locked locked(this);
  if (!locked.status().ok()) return locked.status();
  const int32_t at = Lookup(name, true);
  if (at < 0) return util::Status::OK();
  const Entry& e = entry(at);
  *found = true;
  *out = BlockOf(static_cast<uint32_t>(at), e);
  // (A block used at least once in every half turn of the order never
  // leaves.)
  util::Status status;
  if (header().lru_head != at && header().moves - e.moved_at >= slots_ / 2) {
    status = Unlink(at);
    if (status.ok()) status = PushFront(at);
  }
  return locked.Finish(status);
}

util::Status CacheFile::Reserve(const Name& name, uint32_t size, Ref* out, bool* reserved,
                                bool* evicted) {
  *reserved = false;
  *evicted = false;
  Locked locked(this);
  if (!locked.status().ok()) return locked.status();
  if (size == 0 || size > kBlockSize || Lookup(name, false) >= 0) return util::Status::OK();
  const int32_t tail = header().lru_tail;
  if (tail < 0 || static_cast<uint64_t>(tail) >= slots_) {
    return locked.Finish(Rebuild());  // cannot be: made consistent, nothing kept now
  }
  const Entry& victim = entry(tail);
  util::Status status;
  if (victim.state != kFree) status = Unchain(tail);
  if (status.ok() && victim.state == kReady) {
    *evicted = true;
    status = SetCounts(header().blocks - 1, header().bytes_held - victim.size);
  }
  Entry content = {};
  memcpy(content.name, name.data(), name.size());
  content.state = kWriting;
  content.size = size;
  content.generation = victim.generation + 1;
  content.check = ContentCheck(content);
  const uint64_t bucket = BucketOf(name.data(), buckets_);
  const int32_t* heads = reinterpret_cast<const int32_t*>(map_ + kBucketsOffset);
  if (status.ok()) status = SetContent(tail, content);
  if (status.ok()) status = SetChainNext(tail, heads[bucket]);
  if (status.ok()) status = SetBucket(bucket, tail);
  if (status.ok()) status = Unlink(tail);
  if (status.ok()) status = PushFront(tail);
  if (status.ok()) {
    *out = Ref{static_cast<uint32_t>(tail), content.generation};
    *reserved = true;
  }
  return locked.Finish(status);
}

util::Status CacheFile::Commit(const Ref& ref, const Checks& checks) {
  Locked locked(this);
  if (!locked.status().ok()) return locked.status();
  if (ref.slot >= slots_) return util::Status::OK();
  const Entry& e = entry(ref.slot);
  if (e.generation != ref.generation || e.state != kWriting) return util::Status::OK();
  Entry content = e;
  content.state = kReady;
  std::copy(checks.begin(), checks.end(), content.checks);
  content.check = ContentCheck(content);
  util::Status status = SetContent(ref.slot, content);
  if (status.ok()) status = SetCounts(header().blocks + 1, header().bytes_held + content.size);
  return locked.Finish(status);
}

util::Status CacheFile::Drop(const Ref& ref) {
  Locked locked(this);
  if (!locked.status().ok()) return locked.status();
  if (ref.slot >= slots_) return util::Status::OK();
  const Entry& e = entry(ref.slot);
  if (e.generation != ref.generation || e.state == kFree) return util::Status::OK();
  const bool was_ready = e.state == kReady;
  const uint32_t size = e.size;
  util::Status status = Unchain(ref.slot);
  Entry content = {};
  content.generation = e.generation + 1;
  content.check = ContentCheck(content);
  if (status.ok()) status = SetContent(ref.slot, content);
  if (status.ok() && was_ready) {
    status = SetCounts(header().blocks - 1, header().bytes_held - size);
  }
  if (status.ok()) status = Unlink(ref.slot);
  if (status.ok()) status = PushBack(ref.slot);
  return locked.Finish(status);
}

util::Status CacheFile::ReadSlot(uint32_t slot, uint64_t from, size_t length, char* buffer) {
  return Transfer(false, fd_, buffer, length, DataOffset(slots_, buckets_) + slot * kBlockSize + from);
}

util::Status CacheFile::WriteSlot(uint32_t slot, const char* data, size_t length) {
  return WriteFully(fd_, data, length, DataOffset(slots_, buckets_) + slot * kBlockSize);
}

CacheFile::Usage CacheFile::usage() const {
  // Without the lock, which another process may hold for long (a rebuild):
  // figures for the counters, which may be a change behind.
  return Usage{slots_, header().blocks, header().bytes_held};
}

}  // namespace quillfs
