// Fuzzes what a process makes of a cache file that a crash or a damaged
// disk left behind: the input is laid over the index of a cache file of a
// few slots (the header's changing fields and the index from 4 KiB on).
// Opening it must repair or replace it, and the repaired index must then
// work: blocks stored are found, none is found twice, the counts add up.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/quillfs/cache_file.h"

namespace {

constexpr uint64_t kSlots = 5;
constexpr uint64_t kCapacity = kSlots * quillfs::CacheFile::kBlockSize + (64 << 10);

const std::string& Dir() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/cache-file-fuzz.XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    return std::string(pattern) + "/cache";
  }();
  return dir;
}

quillfs::CacheFile::Name NameOf(int n) {
  quillfs::CacheFile::Name name{};
  name[0] = static_cast<uint8_t>(n);
  name[9] = static_cast<uint8_t>(n * 3);
  return name;
}

std::unique_ptr<quillfs::CacheFile> Open() {
  std::unique_ptr<quillfs::CacheFile> file;
  std::string note;
  if (!quillfs::CacheFile::Open(Dir(), kCapacity, std::nullopt, &file, &note).ok()) std::abort();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Open();  // makes the file when there is none
  const std::string path = Dir() + "/" + quillfs::CacheFile::kFileName;
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  const size_t head = size < 40 ? size : 40;
  if (pwrite(fd, data, head, 48) != static_cast<ssize_t>(head)) std::abort();
  if (size > head && pwrite(fd, data + head, size - head, 4096) != static_cast<ssize_t>(size - head)) {
    std::abort();
  }
  close(fd);

  std::unique_ptr<quillfs::CacheFile> file = Open();
  quillfs::CacheFile::Usage usage = file->usage();
  if (usage.blocks > usage.slots) std::abort();
  for (int n = 0; n < 8; ++n) {
    quillfs::CacheFile::Ref ref;
    bool reserved = false, evicted = false;
    if (!file->Reserve(NameOf(n), 1000, &ref, &reserved, &evicted).ok()) std::abort();
    quillfs::CacheFile::Checks checks{};
    checks[0] = static_cast<uint64_t>(n);
    if (reserved && !file->Commit(ref, checks).ok()) std::abort();
    quillfs::CacheFile::Block block;
    bool found = false;
    if (!file->Find(NameOf(n), &block, &found).ok()) std::abort();
    if (reserved && (!found || block.checks != checks || block.size != 1000)) std::abort();
    if (n % 3 == 0 && found && !file->Drop(block.ref).ok()) std::abort();
  }
  usage = file->usage();
  if (usage.blocks > usage.slots || usage.bytes_held != usage.blocks * 1000) std::abort();
  return 0;
}
