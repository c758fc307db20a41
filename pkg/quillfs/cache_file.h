// CacheFile is the file of a node's block cache: a fixed number of slots of
// kBlockSize bytes and an index of the blocks they hold, shared by every
// process that opens the same directory, with one least-recently-used order
// for all of them. The file's size is fixed when it is made, so the users
// together never take more than the capacity it was made for.
//
// The file, DIR/"quillfs-cache-v1" (the layout's version is in the name, so
// that processes of another version keep their own file until it is unused),
// holds a header, the heads of the index's hash chains, one entry per slot
// and the slots. The index is read through a shared read-only mapping and
// changed only by pwrite under a lock of the file (an open file description
// lock, which the kernel lets go when its process dies): a full or read-only
// disk then answers an error, which turns the cache off, instead of a
// signal. Each entry carries a checksum of what it says, so that a lookup
// that changes nothing may read the index without the lock: it believes
// only a copy of an entry that passes its checksum.
//
// Crash safety: a process marks the index as being changed before it
// changes it and unmarks it after. Whoever takes the lock and finds the mark
// (its holder was killed midway) rebuilds the index from the entries that
// pass their checksum, in their order of use. So does the only user of a
// file when it opens it (the machine may have crashed); a file that is torn,
// truncated, foreign or of another layout is made anew, when no other
// process uses it. Nothing here reads or checks the slots' bytes: the
// checks kept with each entry are its users' (BlockCache).
//
// Thread-safe; every call that can fail answers a Status, after which the
// file must not be used further (its index may be half changed).
#ifndef QUILLFS_CACHE_FILE_H_
#define QUILLFS_CACHE_FILE_H_

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/util/status.h"

namespace quillfs {

class CacheFile {
 public:
  static constexpr uint64_t kBlockSize = 256 << 10;
  static constexpr size_t kChecks = 64;  // checksums kept with each block, of 4 KiB each
  static constexpr char kFileName[] = "quillfs-cache-v1";
  using Name = std::array<uint8_t, 32>;
  using Checks = std::array<uint64_t, kChecks>;

  // A slot as reserved or found: valid while `generation` is the slot's.
  struct Ref {
    uint32_t slot = 0;
    uint64_t generation = 0;
  };
  struct Block {
    Ref ref;
    uint32_t size = 0;
    Checks checks{};
  };
  struct Usage {
    uint64_t slots = 0;       // of the file
    uint64_t blocks = 0;      // slots that hold a block
    uint64_t bytes_held = 0;  // the sizes of those blocks
  };

  // Opens the cache in `dir` (made with mode 0700 when missing) for
  // `capacity` bytes, file and index included. New files and a new directory
  // belong to `owner` when given (the ids the process will serve as). A file
  // in use by other processes is used as it is, also when it was made for
  // another capacity; `*note` then says so (else it is left empty).
  static util::Status Open(const std::string& dir, uint64_t capacity,
                           std::optional<std::pair<uid_t, gid_t>> owner,
                           std::unique_ptr<CacheFile>* out, std::string* note);
  ~CacheFile();
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;

  // The block named `name`, made the most recently used; false when none
  // is held. A block used lately, or one not held, is answered without the
  // lock and without a change of the index.
  util::Status Find(const Name& name, Block* out, bool* found);
  // Takes a slot for a block of `size` bytes named `name`, making room by
  // dropping the least recently used block (`*evicted`). False when the
  // block is already held or being written. The slot holds nothing until
  // Commit; a slot never committed (its writer died) ages out as any other.
  util::Status Reserve(const Name& name, uint32_t size, Ref* out, bool* reserved, bool* evicted);
  // Makes a reserved slot's block available with its checks; nothing when
  // the slot was taken away meanwhile.
  util::Status Commit(const Ref& ref, const Checks& checks);
  // Forgets the slot's block, if it is still the one `ref` names.
  util::Status Drop(const Ref& ref);

  // The slots' bytes, in place: no lock, so a block read may be one being
  // replaced; its users check the bytes.
  util::Status ReadSlot(uint32_t slot, uint64_t from, size_t length, char* buffer);
  util::Status WriteSlot(uint32_t slot, const char* data, size_t length);

  Usage usage() const;

  // The checksum of the index entries, also for the blocks' own checks.
  static uint64_t Checksum(const void* data, size_t size, uint64_t seed);

  struct Header;
  struct Entry;

 private:
  class Locked;
  CacheFile(int fd, const char* map, size_t map_size, uint64_t slots);

  const Header& header() const;
  const Entry& entry(uint32_t index) const;
  // Index changes, each one pwrite; the lock held, the index marked.
  util::Status WriteAt(const void* in_map, const void* value, size_t size);
  util::Status SetHeadTail(int32_t head, int32_t tail);
  util::Status SetLinks(uint32_t index, int32_t prev, int32_t next);
  util::Status SetChainNext(int32_t index, int32_t next);  // -1: the bucket's head
  util::Status SetBucket(uint64_t bucket, int32_t head);
  util::Status SetContent(uint32_t index, const Entry& entry);
  util::Status SetCounts(uint64_t blocks, uint64_t bytes_held);
  util::Status MarkChanging(bool changing);
  // Takes the entry out of the order / its chain.
  util::Status Unlink(uint32_t index);
  util::Status PushFront(uint32_t index);
  util::Status PushBack(uint32_t index);
  util::Status Unchain(uint32_t index);
  // Lookup without a change; -1 when not held.
  int32_t Lookup(const Name& name, bool ready_only);
  // Find's way without the lock, for a block that needs no move and for
  // one not held.
  enum class Quick { kFound, kMissing, kAskLocked };
  Quick FindUnlocked(const Name& name, Block* out) const;
  util::Status Rebuild();

  const int fd_;
  const char* const map_;
  const size_t map_size_;
  const uint64_t slots_;
  const uint64_t buckets_;
  std::mutex mu_;  // the file's lock is per open file description: ours
  bool changing_ = false;  // the index is marked as being changed by us
};

}  // namespace quillfs

#endif  // QUILLFS_CACHE_FILE_H_
