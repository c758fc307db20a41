// FileSystem is the tree of one mount over a Store, in the terms of the
// kernel's FUSE protocol (inode numbers, lookups, open handles) but without
// any FUSE type, so that it can be driven by the low-level FUSE session
// (fuse_server.h) and read on its own. Every operation answers 0 or a
// positive errno.
//
// Names: inode 1 is the root. An object keeps its inode number for as long
// as the mount lives (inode_numbers.h), across renames and however often the
// kernel forgets the inode; the inode itself is dropped when the kernel
// forgets it.
//
// Consistency: attributes and missing names are cached for --stat-ttl,
// complete listings for --dir-ttl (metadata_cache.h); what this mount
// changes updates the caches at once. Written data is read back from its FileBuffer until it is
// uploaded, and uploaded on flush (every close), fsync, and at the latest
// when the last handle is released. With --write-back, a flush or release
// queues the upload instead (UploadQueue): the inode keeps its buffer, and
// so answers lookups, listings and reads, until the queue has uploaded it.
//
// Thread-safe: the FUSE session calls from many threads.
//
// The implementation is split by kind of operation: file_system.cc (the
// inode table and the store's view of a path), file_system_names.cc (names
// and attributes), file_system_io.cc (file I/O), file_system_tree.cc (tree
// changes), file_system_listing.cc (directory listings).
#ifndef QUILLFS_FILE_SYSTEM_H_
#define QUILLFS_FILE_SYSTEM_H_

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/quillfs/content.h"
#include "pkg/quillfs/file_buffer.h"
#include "pkg/quillfs/inode_numbers.h"
#include "pkg/quillfs/keys.h"
#include "pkg/quillfs/local_times.h"
#include "pkg/quillfs/metadata_cache.h"
#include "pkg/quillfs/options.h"
#include "pkg/quillfs/posix_meta.h"
#include "pkg/quillfs/store.h"
#include "pkg/quillfs/thread_pool.h"
#include "pkg/quillfs/upload_aborts.h"
#include "pkg/quillfs/xattrs.h"
#include "pkg/quillfs/upload_queue.h"

namespace quillfs {

class BlockCache;

constexpr Ino kRootIno = 1;

struct Entry {
  Ino ino = 0;
  struct stat attr = {};
};

// Who asks for a new entry: its owner and group (with --metadata).
struct Caller {
  uid_t uid = 0;
  gid_t gid = 0;
};

// One directory entry as readdir hands it out. `ino` is the inode whose
// lookup was counted (readdirplus only; 0 otherwise and for "." and "..").
struct DirEntry {
  std::string name;
  Ino ino = 0;
  struct stat attr = {};
};

class FileSystem {
 public:
  // `temp_dir_fd` is the open --temp-dir; `cache` the read cache of
  // --cache-dir, or null. The store and the cache must outlive this.
  FileSystem(const Options& options, Store* store, int temp_dir_fd, BlockCache* cache = nullptr);
  ~FileSystem();
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;

  // Names. A successful Lookup, Create or Mkdir counts one lookup of the
  // inode, to be given back by Forget.
  int Lookup(Ino parent, const std::string& name, Entry* out);
  void Forget(Ino ino, uint64_t count);
  int GetAttr(Ino ino, struct stat* out);
  // Fields not in `to_set` (FATTR-style bits below) are left alone. With
  // --metadata, a mode, owner, group or modification time changed here is
  // stored with the object: by one server-side copy of an object at rest,
  // with the upload of a file being written. The kernel checks who may
  // change what (default_permissions). Without it, only sizes and times
  // change, and times only on this mount.
  enum SetAttrBits {
    kSetSize = 1,
    kSetMtime = 2,
    kSetAtime = 4,
    kSetMode = 8,
    kSetUid = 16,
    kSetGid = 32,
  };
  int SetAttr(Ino ino, int to_set, const struct stat& values, struct stat* out);
  // A symbolic link's target (EINVAL for anything else).
  int ReadLink(Ino ino, std::string* target);

  // Files. Handles are opaque numbers.
  // `*keep_cache` (may be null) tells whether the kernel may keep what it
  // cached of the file's content: only while that is the version the store
  // holds, as far as this mount knows (see Inode::cached_etag).
  int Open(Ino ino, int flags, uint64_t* handle, bool* keep_cache = nullptr);
  // `mode` holds the permission bits of the new file (the caller's umask
  // applied), kept like its owner with --metadata.
  int Create(Ino parent, const std::string& name, int flags, mode_t mode, const Caller& caller,
             Entry* out, uint64_t* handle);
  int Read(uint64_t handle, uint64_t offset, size_t size, char* buffer, size_t* read);
  int Write(uint64_t handle, uint64_t offset, const char* data, size_t size);
  // Flush runs at every close of a descriptor, Fsync on fsync.
  int Flush(uint64_t handle);
  int Fsync(uint64_t handle);
  int Release(uint64_t handle);

  // Tree changes.
  int Mkdir(Ino parent, const std::string& name, mode_t mode, const Caller& caller, Entry* out);
  // An object holding `target`, with the type S_IFLNK in its mode (as s3fs
  // stores links); EPERM without --metadata.
  int Symlink(Ino parent, const std::string& name, const std::string& target, const Caller& caller,
              Entry* out);
  // A FIFO, socket or device node (or an empty file): an empty object with
  // its type in its mode and, for a device, its number in "rdev" (s3fs
  // stores no number); EPERM for any but a file without --metadata. Device
  // nodes open only where the mount allows it (the default is nodev).
  int Mknod(Ino parent, const std::string& name, mode_t mode, dev_t rdev, const Caller& caller,
            Entry* out);
  int Unlink(Ino parent, const std::string& name);
  int Rmdir(Ino parent, const std::string& name);
  // `no_replace`: fail with EEXIST when the target exists.
  int Rename(Ino parent, const std::string& name, Ino new_parent, const std::string& new_name,
             bool no_replace);

  // Directories: entries are numbered from 0 ("." and ".." first); ReadDir
  // hands out entries from `offset` to `add` until it answers false. With
  // `plus`, each handed-out entry counts a lookup.
  int OpenDir(Ino ino, uint64_t* handle);
  int ReadDir(uint64_t handle, uint64_t offset, bool plus,
              const std::function<bool(const DirEntry&, uint64_t next_offset)>& add);
  int ReleaseDir(uint64_t handle);
  // Returns once the store has the directory's entries (and the directory)
  // that wait in the upload queue (--write-back; nothing waits without).
  int FsyncDir(Ino ino);

  int StatFs(struct statvfs* out);

  // Extended attributes of the "user." namespace, kept in the object's
  // metadata as s3fs keeps them (xattrs.h); ENOTSUP for other namespaces
  // and the root. Without --metadata ENOSYS, which the kernel remembers:
  // it answers ENOTSUP from then on without asking. `flags` as
  // setxattr(2)'s.
  int SetXattr(Ino ino, const std::string& name, std::string_view value, int flags);
  // ENODATA when there is none of that name (ENOTSUP outside "user.").
  int GetXattr(Ino ino, const std::string& name, std::string* value);
  int ListXattr(Ino ino, std::vector<std::string>* names);
  int RemoveXattr(Ino ino, const std::string& name);

  // Undoes a successful Create whose reply did not reach the kernel: the
  // handle and the lookup it counted go, and so does the new file unless
  // it was opened again meanwhile.
  void AbandonCreate(Ino ino, uint64_t handle);

  // Refuses every later change with EROFS once the changes under way are
  // done, so that a final FlushAll uploads every write ever acknowledged
  // (descriptors may outlive a lazy unmount).
  void Seal();
  // Uploads every file that holds unwritten data and aborts the uploads
  // that could not be aborted before (used before exiting); answers the
  // first failure. With --write-back the files go through the upload
  // queue, whose failures are tried again until `deadline`: an error then
  // tells what is not in the store yet, and stays queued.
  util::Status FlushAll(std::chrono::steady_clock::time_point deadline =
                            std::chrono::steady_clock::time_point::max());
  // The background uploads (--write-back; all zero without).
  UploadQueue::Stats queued_uploads();

  // Entry and attribute lifetime the kernel may cache, in seconds.
  double attr_timeout() const;

 private:
  struct Inode;
  struct Handle;
  struct DirHandle;
  struct PageFetch;
  // 0 while changes are allowed, holding `*lock` (which Seal waits for);
  // EROFS on a read-only or sealed mount.
  int BeginChange(std::shared_lock<std::shared_mutex>* lock);
  // ENAMETOOLONG for a name longer than we report, or one whose key the
  // store could not hold.
  int CheckName(const std::string& name, const std::string& path) const;
  // What the store says about `path`: a file, a directory, or nothing.
  int Probe(const std::string& path, Kind* kind, ObjectAttr* file_attr, bool* has_marker);
  // Finds or makes the inode of `path` (mu_ held) and counts a lookup.
  // `asked_at` is the UploadCount() before `info` was read from the store
  // (kCurrent for what this mount made itself).
  static constexpr uint64_t kCurrent = UINT64_MAX;
  std::shared_ptr<Inode> Remember(const std::string& path, const NameInfo& info,
                                  uint64_t asked_at = kCurrent);
  std::shared_ptr<Inode> Find(Ino ino);
  // Find with mu_ not held.
  std::shared_ptr<Inode> FindUnlocked(Ino ino);
  // The number of the object at `path`, which has no inode (mu_ held).
  Ino NumberOf(const std::string& path);
  // Notes that the kernel got bytes of the version `etag` of the inode's
  // object (mu_ not held).
  void NoteCachedVersion(Inode* inode, const std::string& etag);
  // The open file `handle` (mu_ held); null when there is none.
  std::shared_ptr<Handle> FindHandle(uint64_t handle);
  // The inode under `path`, if there is one.
  std::shared_ptr<Inode> Known(const std::string& path);
  // Takes what the store said about an inode's object, unless this mount
  // uploaded a newer version since the store was asked (mu_ held).
  void Refresh(Inode* inode, const NameInfo& info, uint64_t asked_at);
  // The uploads completed so far (mu_ held). A store answer read before
  // one of them may predate it: such an answer is not cached, since the
  // caches would then show the old version after the new one.
  uint64_t UploadCount() const { return uploads_; }
  bool OvertakenByUpload(uint64_t asked_at) const {
    return asked_at != kCurrent && uploads_ != asked_at;
  }
  // UploadCount() with mu_ not held.
  uint64_t AskedAt();
  // Adds to `names` the names in `dir` that uploads since `asked_at` made
  // (mu_ held): a listing begun before them may lack them. False when those
  // uploads are too many to be remembered.
  bool NamesUploadedSince(uint64_t asked_at, const std::string& dir,
                          std::set<std::string>* names) const;
  void FillAttr(const Inode& inode, uint64_t size, struct stat* out) const;
  void FillAttr(const NameInfo& info, Ino ino, struct stat* out) const;
  // What an object of the store is as a file (`file` from Head, or from a
  // listing without metadata).
  NameInfo FileInfo(const ObjectAttr& file) const;
  // What a listing tells of an object that cannot be a link: with
  // --metadata, its metadata is still to be read (meta_unread).
  NameInfo ListedInfo(const ObjectAttr& object) const;
  // Starts reading the metadata of the listed file `name` of `dir`, and
  // ReadAhead of it, unless under way (mu_ held); answers the read of
  // `name`. Each read leaves its answer in the caches, unless one of our
  // uploads may be newer, and answers it (none when the store failed).
  // While lookups in `dir` want attributes, each read that ends starts the
  // next, so that the reads stay ahead of the walker.
  using MetaRead = std::shared_future<std::optional<NameInfo>>;
  MetaRead ReadListedMeta(Inode* dir, const std::string& name);
  MetaRead ReadMetaOf(const std::string& path);
  // Starts reading the next unread files listed after `name` in `dir`, as
  // many as kListingHeads reads in flight allow (mu_ held).
  void ReadAhead(Inode* dir, const std::string& name);
  // What Resolve found: the path of the name and what is there.
  struct Resolved {
    std::string path;
    NameInfo info;  // of kind kMissing when nothing is there
  };
  // Asks the store for the attributes of a directory's marker, if it has
  // one and --metadata is on (mu_ not held).
  int DirMeta(const std::string& path, bool has_marker, PosixMeta* out);
  // The user metadata the object of `inode` gets with its next upload or
  // metadata copy: what it has (read from the store once when not known)
  // with our attributes set, the times only `with_times` (mu_ not held).
  int MetadataToStore(const std::shared_ptr<Inode>& inode, bool with_times, Metadata* out,
                      std::string* content_type);
  // Notes a change of the content of `inode` now: its times, to the second,
  // which is what the store keeps of them (mu_ held).
  void StampWrite(Inode* inode);
  // Notes that an entry of the directory `dir` was made, removed or renamed
  // now: its modification and change times, on this mount (mu_ held).
  void TouchDir(Ino dir);
  // Reads the object's user metadata into the inode unless known (mu_ not
  // held).
  int KnowUserMetadata(const std::shared_ptr<Inode>& inode);
  // Stores the attributes of `inode` in its object, or has its next upload
  // carry them when it is being written; `edit` (may be empty) changes the
  // metadata to store first, or answers why not (mu_ not held).
  int StoreMeta(const std::shared_ptr<Inode>& inode,
                const std::function<int(Metadata*)>& edit = nullptr);
  // StoreMeta with the inode's io_mu held.
  int StoreMetaLocked(const std::shared_ptr<Inode>& inode,
                      const std::function<int(Metadata*)>& edit = nullptr);
  // StoreMeta with --write-back: the attributes of an object at rest are
  // stored by the upload queue, and show here at once (mu_ not held).
  int EnqueueMeta(const std::shared_ptr<Inode>& inode);
  // Makes the attributes of an entry new at `now` (to the second).
  PosixMeta NewMeta(mode_t type_and_mode, const Caller& caller, Clock::time_point now) const;
  // Looks `name` up in `parent` with the caches (mu_ not held).
  int Resolve(Ino parent, const std::string& name, Resolved* out);
  // BeginChange, then Resolve: the start of every change of a name.
  int BeginNameChange(Ino parent, const std::string& name,
                      std::shared_lock<std::shared_mutex>* change, Resolved* entry);
  // The entry of `inode` as a listing shows it.
  static NameInfo InfoOf(const Inode& inode);
  // Changes the extended attributes of `ino` with `edit`, which answers
  // why not.
  int EditXattrs(Ino ino, const std::string& name, const std::function<int(Xattrs*)>& edit);
  // The extended attributes of `ino` (the store is asked when unknown).
  int XattrsOfInode(Ino ino, Xattrs* out);
  // Creates the object of a new entry that is not a regular file being
  // written: a link holding its target, a special file.
  int MakeObject(Ino parent, const std::string& name, mode_t type_and_mode, dev_t rdev,
                 const std::string& body, const Caller& caller, Entry* out);
  // Keeps an implicit directory alive when its last entry goes away.
  int KeepDir(const std::string& dir);
  // Sets the size of a file, uploading it at once when no handle will.
  int Truncate(const std::shared_ptr<Inode>& inode, uint64_t size);
  int FlushInode(const std::shared_ptr<Inode>& inode);
  // Where a flush would upload, with --write-back: queues the upload of the
  // inode's unwritten data, unless it is queued already; a file being
  // streamed is flushed now instead (its parts have left the node, and its
  // close must hear whether they arrived). Answers what that flush answers
  // (mu_ not held).
  int WriteBack(const std::shared_ptr<Inode>& inode);
  // Marks the inode queued and queues it, unless it is queued already or
  // holds nothing to upload (mu_ not held; its io_mu may be).
  void Enqueue(const std::shared_ptr<Inode>& inode, bool wait_for_room = true);
  // The queue's job: uploads the inode's data, then lets go of its buffer
  // (and of the inode) if nobody holds it any more.
  util::Status UploadQueued(const std::shared_ptr<Inode>& inode);
  // Lets go of the buffer of an inode that nobody has open and nothing
  // waits to upload, and of the inode if the kernel forgot it (mu_ held).
  // `failed`: the last upload failed, and its data goes.
  void LetGo(const std::shared_ptr<Inode>& inode, bool failed);
  // FlushInode with the inode's io_mu held.
  int FlushLocked(const std::shared_ptr<Inode>& inode);
  // Gives up the unwritten data of an inode whose last holder failed to
  // upload it: from then on it shows what the store holds, and a new file
  // that never reached the store is gone (mu_ held).
  void DropUnwritten(const std::shared_ptr<Inode>& inode);
  // Takes the inode's path away from it, if it still has it (mu_ held).
  void Unname(const Inode& inode);
  // Removes an inode nobody knows any longer from the tables; its object
  // keeps its number (mu_ held).
  void Evict(const Inode& inode);
  // Takes the inode's name away; open handles keep its content (loaded
  // into its buffer first, since its object is about to go).
  int Detach(const std::shared_ptr<Inode>& inode, const std::string& key);
  int FlushBelow(const std::string& dir);
  int ListAll(const std::string& prefix, std::vector<ObjectAttr>* out);
  int RenameDir(const std::string& from, const std::string& to);
  // Whether `path` is also a directory object as old s3fs versions made
  // them (IsDirObject), with --metadata (mu_ not held).
  int FindDirObject(const std::string& path, bool* found);
  // Moves such an object along with its directory's rename.
  int MoveDirObject(const std::string& from, const std::string& to);
  // Starts the HEADs of the entries of `fetch`'s page (with --metadata;
  // without, its objects are what the listing says). They wait for
  // nothing, so this may run on a pool thread.
  void StartHeads(const std::shared_ptr<PageFetch>& fetch, const std::string& prefix);
  // Waits for them (mu_ not held).
  int FinishHeads(PageFetch* fetch, const std::string& prefix);
  // Calls `each` with the name and what it is of every entry of the
  // finished `fetch` of a listing of `prefix`: directories first. Names
  // that cannot be entries, and objects gone since the listing, are left out.
  void ForEachEntry(const PageFetch& fetch, const std::string& prefix,
                    const std::function<void(std::string_view, const NameInfo&)>& each);
  // Reads the next page of `dir`'s listing; the directories on it are
  // added to `subdirs` when given.
  int FetchPage(DirHandle* dir, std::vector<std::string>* subdirs);
  // Lists (one page each, in the background) subdirectories that are
  // likely to be read next, as find, du or cp -r do.
  void PrefetchListings(const std::vector<std::string>& dirs);
  // The subdirectories that follow `path` in its parent's fresh listing
  // (mu_ held): a walker that opens one opens those next.
  std::vector<std::string> NextSiblingDirs(const std::string& path);
  // Refreshes the attributes of `name` in `dir` and of up to a page of the
  // names that follow it, with one listing (and its HEADs, in parallel,
  // with --metadata): what a walker of a large directory whose attributes
  // expired asks about next (mu_ not held).
  int RefreshFrom(const std::string& dir, const std::string& name);
  // Lists the small directory `dir` again without its HEADs, to learn
  // whether its expired listing still names what the store holds: if so, a
  // name it lacks is known missing for --dir-ttl more (a directory being
  // filled asks about each new name), else the listing is dropped (mu_ not
  // held).
  int RecheckNames(const std::string& dir);
  // The files created here and not yet in the store that still hold their
  // names (mu_ held).
  std::vector<const Inode*> LocalOnly() const;
  // Those of them in `dir` (mu_ held).
  std::vector<const Inode*> LocalOnlyIn(const std::string& dir) const;
  // Waits for a prefetch of `dir`'s listing in flight, if any, then takes
  // the directory's fresh listing if there is one by now (mu_ not held).
  void AdoptPrefetch(DirHandle* dir);
  bool Expired(Clock::time_point expiry) const { return Clock::now() >= expiry; }
  Clock::time_point StatExpiry() const { return Clock::now() + options_.stat_ttl; }

  const Options options_;
  Store* const store_;
  const KeyMap keys_;
  // The time directories show: the store keeps none for them.
  const Clock::time_point dir_time_;
  MemoryBudget budget_;
  UploadAborts aborts_;
  TransferContext context_;

  std::shared_mutex seal_mu_;
  bool sealed_ = false;  // guarded by seal_mu_

  std::mutex mu_;
  InodeNumbers numbers_;
  uint64_t uploads_ = 0;
  // The paths of the last uploads, with their UploadCount() (background
  // uploads finish during most listings of a directory being filled).
  std::deque<std::pair<uint64_t, std::string>> recent_uploads_;
  uint64_t next_handle_ = 1;
  std::unordered_map<Ino, std::shared_ptr<Inode>> inodes_;
  std::unordered_map<std::string, Ino> by_path_;
  // The inodes with local_only set: few, so that a listing or a rmdir
  // need not look through every inode the kernel knows.
  std::unordered_set<Ino> local_only_;
  // Kept up to date with what this mount changes.
  MetadataCache cache_;
  // Times set by utimens without --metadata.
  LocalTimes local_times_;
  std::unordered_map<uint64_t, std::shared_ptr<Handle>> handles_;
  std::unordered_map<uint64_t, std::shared_ptr<DirHandle>> dir_handles_;
  std::atomic<int> prefetching_{0};
  // Reads of the metadata of listed files under way, by path.
  std::unordered_map<std::string, MetaRead> meta_reads_;
  // Listings being prefetched, by directory: a reader of one waits for it
  // rather than asking the store again.
  std::unordered_map<std::string, std::shared_future<void>> prefetches_;

  // Last, so that their workers are joined before anything they use goes.
  ThreadPool transfers_;
  ThreadPool metadata_;
  // The HEADs of listed entries (--metadata); they wait for nothing else,
  // so that a listing on a metadata thread can wait for them.
  ThreadPool heads_;
  // With --write-back; its jobs use everything above.
  std::unique_ptr<UploadQueue> write_back_;
};

}  // namespace quillfs

#endif  // QUILLFS_FILE_SYSTEM_H_
