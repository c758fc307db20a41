/*
 * Keeps file content within a shared memory limit. Growth in Content first asks MemoryBudget for
 * room; when refused, Spill moves the bytes to a temporary file and returns their reservation, and
 * later calls work on that file. In memory, the reservation equals the size of memory_, so each
 * change of size must adjust both.
 */
#include "pkg/quillfs/content.h"

#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>

namespace quillfs {

bool MemoryBudget::TryReserve(uint64_t bytes) {
  // A failed exchange reloads `used`, so the limit is checked again against the current total.
  uint64_t used = used_.load();
  do {
    if (used + bytes > limit_) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes));
  return true;
}

void MemoryBudget::Release(uint64_t bytes) {
  assert(used_ >= bytes);
  used_ -= bytes;
}

void MemoryBudget::ReserveUpload(uint64_t bytes) {
  std::unique_lock<std::mutex> lock(uploads_mu_);
  // With a limit of 100 and 80 used, 30 of it uploading, a request for 25 waits; once the 30 are
  // released it proceeds at 75.
  upload_done_.wait(lock, [&] { return uploading_ == 0 || used_ + bytes <= limit_; });
  uploading_ += bytes;
  used_ += bytes;
}

void MemoryBudget::ReleaseUpload(uint64_t bytes) {
  {
    // Both counters change under the lock, so a waiter cannot miss the change between its check
    // and its sleep.
    std::lock_guard<std::mutex> lock(uploads_mu_);
    assert(uploading_ >= bytes);
    uploading_ -= bytes;
    Release(bytes);
  }
  upload_done_.notify_all();
}

Content::Content(MemoryBudget* budget, int temp_dir_fd)
    : budget_(budget), temp_dir_fd_(temp_dir_fd) {}

Content::~Content() {
  if (fd_ >= 0) {
    close(fd_);
  } else {
    budget_->Release(memory_.size());
  }
}

util::Status Content::Spill() {
  assert(fd_ < 0);
  // O_TMPFILE gives the file no name, so it disappears when the descriptor is closed.
  int fd = openat(temp_dir_fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return util::Status::FromErrno(errno, "cannot create a temporary file");
  size_t done = 0;
  while (done < memory_.size()) {
    // Bytes go to their own file offsets, leaving a hole before start_. pwrite may write less than
    // asked, hence the loop.
    ssize_t n = pwrite(fd, memory_.data() + done, memory_.size() - done, start_ + done);
    if (n < 0) {
      int err = errno;
      close(fd);
      return util::Status::FromErrno(err, "cannot write a temporary file");
    }
    done += n;
  }
  if (ftruncate(fd, end_) != 0) {
    int err = errno;
    close(fd);
    return util::Status::FromErrno(err, "cannot size a temporary file");
  }
  // Released only once the whole copy succeeded; the earlier returns leave memory_ and its
  // reservation as they were.
  budget_->Release(memory_.size());
  // Swapping with a temporary frees the buffer, which clear() would keep.
  std::string().swap(memory_);
  fd_ = fd;
  return util::Status::OK();
}

util::Status Content::Write(uint64_t offset, std::string_view data) {
  assert(offset >= start_);
  uint64_t new_end = std::max<uint64_t>(end_, offset + data.size());
  // Only growth is reserved, gap included: with end_ at 10, writing 4 bytes at 12 asks for 6.
  if (fd_ < 0 && new_end > end_ && !budget_->TryReserve(new_end - end_)) {
    util::Status status = Spill();
    if (!status.ok()) return status;
  }
  if (fd_ < 0) {
    if (new_end > end_) memory_.resize(new_end - start_);
    memcpy(memory_.data() + (offset - start_), data.data(), data.size());
    end_ = new_end;
    return util::Status::OK();
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = pwrite(fd_, data.data() + done, data.size() - done, offset + done);
    if (n < 0) return util::Status::FromErrno(errno, "cannot write a temporary file");
    done += n;
  }
  end_ = new_end;
  return util::Status::OK();
}

util::Status Content::Read(uint64_t offset, size_t size, char* buffer, size_t* read) const {
  assert(offset >= start_);
  *read = 0;
  if (offset >= end_) return util::Status::OK();
  size = std::min<uint64_t>(size, end_ - offset);
  if (fd_ < 0) {
    memcpy(buffer, memory_.data() + (offset - start_), size);
    *read = size;
    return util::Status::OK();
  }
  while (*read < size) {
    ssize_t n = pread(fd_, buffer + *read, size - *read, offset + *read);
    if (n < 0) return util::Status::FromErrno(errno, "cannot read a temporary file");
    if (n == 0) {  // a hole at the end of the file reads as zeros
      memset(buffer + *read, 0, size - *read);
      *read = size;
      break;
    }
    *read += n;
  }
  return util::Status::OK();
}

util::Status Content::Resize(uint64_t end) {
  assert(end >= start_);
  if (fd_ < 0 && end > end_ && !budget_->TryReserve(end - end_)) {
    util::Status status = Spill();
    if (!status.ok()) return status;
  }
  if (fd_ < 0) {
    // Growth was reserved above, so only a cut is settled here.
    if (end < end_) budget_->Release(end_ - end);
    memory_.resize(end - start_);
  } else if (ftruncate(fd_, end) != 0) {
    return util::Status::FromErrno(errno, "cannot size a temporary file");
  }
  end_ = end;
  return util::Status::OK();
}

void Content::Reserve(uint64_t bytes) {
  if (fd_ < 0 && memory_.capacity() < bytes) memory_.reserve(bytes);
}

util::Status Content::TakeFront(size_t size, std::string* out) {
  assert(size <= end_ - start_);
  if (fd_ < 0) {
    // Taking everything hands over the buffer without copying; clear() then drops what `out` held
    // before.
    if (size == memory_.size()) {
      out->swap(memory_);
      memory_.clear();
    } else {
      out->assign(memory_, 0, size);
      memory_.erase(0, size);
    }
    budget_->Release(size);
  } else {
    out->resize(size);
    size_t read = 0;
    util::Status status = Read(start_, size, out->data(), &read);
    // On failure start_ has not moved, so the same bytes can be taken again.
    if (!status.ok()) return status;
    // Give the disk space back; failure only costs space.
    fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, start_, size);
  }
  start_ += size;
  return util::Status::OK();
}

}  // namespace quillfs
