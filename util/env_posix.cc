// The POSIX (Linux) environment returned by Env::Default().
//
// Every descriptor is opened with O_CLOEXEC; system calls interrupted by a
// signal are retried; reads and writes loop until the whole request is done.
// A file's first Sync also syncs its directory, so that a newly created
// manifest, table or temporary file survives a power cut together with its
// contents, and every rename is followed by a sync of the target directory
// (CURRENT is installed by a rename).

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvane/env.h"
#include "orvane/slice.h"
#include "orvane/status.h"
#include "util/env_common.h"
#include "util/env_posix_test_helper.h"
#include "util/posix_logger.h"
#include "util/write_buffer.h"

namespace orvane {

namespace {

constexpr int kDefaultMmapLimit = 1000;
// Changed only by EnvPosixTestHelper, before the environment exists.
int g_mmap_limit = kDefaultMmapLimit;

constexpr size_t kWritableFileBufferSize = 65536;

// A file written from its start has the kernel begin writing back each
// kWritebackStep bytes once they are written, so that the final sync
// waits for the last step only instead of the whole file.
constexpr uint64_t kWritebackStep = uint64_t{1} << 20;

// Changed only by EnvPosixTestHelper: how many chunks one log file may map
// before it goes on with positional writes; negative for no limit.
std::atomic<int> g_log_chunk_limit{-1};

std::string ErrorText(int error_number) {
  return std::generic_category().message(error_number);
}

// NotFound for a missing file or directory, IOError otherwise; the context
// (usually the file name) comes first, the system's text second.
Status PosixError(const std::string& context, int error_number) {
  if (error_number == ENOENT) {
    return Status::NotFound(context, ErrorText(error_number));
  }
  return Status::IOError(context, ErrorText(error_number));
}

// The directory part of a file name, "." when there is none.
std::string Dirname(const std::string& filename) {
  const std::string::size_type separator = filename.rfind('/');
  if (separator == std::string::npos) {
    return std::string(".");
  }
  if (separator == 0) {
    return std::string("/");
  }
  return filename.substr(0, separator);
}

int RetryOpen(const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Forces a directory's entries (created, renamed files) to stable storage.
Status SyncDirectory(const std::string& dirname) {
  const int fd = RetryOpen(dirname.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    return PosixError(dirname, errno);
  }
  Status status;
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    status = PosixError(dirname, errno);
  }
  ::close(fd);
  return status;
}

// Forces a file's data to stable storage; the directory entry of a new file
// is made durable once, with the file's first successful sync.
Status SyncFile(int fd, const std::string& filename,
                const std::string& dirname, bool* dir_synced) {
  int r;
  do {
    r = ::fdatasync(fd);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    return PosixError(filename, errno);
  }
  if (!*dir_synced) {
    Status status = SyncDirectory(dirname);
    if (!status.ok()) return status;
    *dir_synced = true;
  }
  return Status::OK();
}

class PosixSequentialFile final : public SequentialFile {
 public:
  PosixSequentialFile(std::string filename, int fd)
      : fd_(fd), filename_(std::move(filename)) {}
  ~PosixSequentialFile() override { ::close(fd_); }

  Status Read(size_t n, Slice* result, char* scratch) override {
    size_t total = 0;
    while (total < n) {
      const ::ssize_t r = ::read(fd_, scratch + total, n - total);
      if (r < 0) {
        if (errno == EINTR) continue;
        *result = Slice(scratch, 0);
        return PosixError(filename_, errno);
      }
      if (r == 0) break;  // End of file.
      total += static_cast<size_t>(r);
    }
    *result = Slice(scratch, total);
    return Status::OK();
  }

  Status Skip(uint64_t n) override {
    // Positions past the end are allowed; reads there return nothing.
    while (n > 0) {
      const uint64_t step = std::min<uint64_t>(
          n, static_cast<uint64_t>(std::numeric_limits<off_t>::max()));
      if (::lseek(fd_, static_cast<off_t>(step), SEEK_CUR) == -1) {
        return PosixError(filename_, errno);
      }
      n -= step;
    }
    return Status::OK();
  }

 private:
  const int fd_;
  const std::string filename_;
};

// Positional reads through pread, used once the mmap budget is spent and for
// empty files.
class PosixRandomAccessFile final : public RandomAccessFile {
 public:
  PosixRandomAccessFile(std::string filename, int fd)
      : fd_(fd), filename_(std::move(filename)) {}
  ~PosixRandomAccessFile() override { ::close(fd_); }

  Status Read(uint64_t offset, size_t n, Slice* result,
              char* scratch) const override {
    const uint64_t max_offset =
        static_cast<uint64_t>(std::numeric_limits<off_t>::max());
    size_t total = 0;
    while (total < n && offset <= max_offset - total) {
      const ::ssize_t r = ::pread(fd_, scratch + total, n - total,
                                  static_cast<off_t>(offset + total));
      if (r < 0) {
        if (errno == EINTR) continue;
        *result = Slice(scratch, 0);
        return PosixError(filename_, errno);
      }
      if (r == 0) break;  // End of file.
      total += static_cast<size_t>(r);
    }
    *result = Slice(scratch, total);
    return Status::OK();
  }

 private:
  const int fd_;
  const std::string filename_;
};

// Reads straight from a read-only mapping of the whole file; holds one unit
// of the mmap budget from construction to destruction. A read that does not
// lie wholly inside the file is an error.
class PosixMmapReadableFile final : public RandomAccessFile {
 public:
  PosixMmapReadableFile(std::string filename, char* base, size_t length,
                        env_internal::Limiter* limiter)
      : base_(base),
        length_(length),
        limiter_(limiter),
        filename_(std::move(filename)) {}

  ~PosixMmapReadableFile() override {
    ::munmap(static_cast<void*>(base_), length_);
    limiter_->Release();
  }

  Status Read(uint64_t offset, size_t n, Slice* result,
              char* scratch) const override {
    if (offset > length_ || n > length_ - offset) {
      *result = Slice();
      return PosixError(filename_, EINVAL);
    }
    *result = Slice(base_ + offset, n);
    return Status::OK();
  }

 private:
  char* const base_;
  const size_t length_;
  env_internal::Limiter* const limiter_;
  const std::string filename_;
};

class PosixWritableFile final : public WritableFile {
 public:
  // With early_writeback (a file written from offset 0), writeback of the
  // written bytes is started every kWritebackStep bytes.
  PosixWritableFile(std::string filename, int fd, bool early_writeback)
      : pos_(0),
        fd_(fd),
        dir_synced_(false),
        early_writeback_(early_writeback),
        filename_(std::move(filename)),
        dirname_(Dirname(filename_)) {}

  ~PosixWritableFile() override {
    // Unwritten buffered data is discarded: callers Close first.
    if (fd_ >= 0) ::close(fd_);
  }

  Status Append(const Slice& data) override {
    return BufferedAppend(
        data, buf_, kWritableFileBufferSize, &pos_,
        [this]() { return FlushBuffer(); },
        [this](const char* p, size_t n) { return WriteUnbuffered(p, n); });
  }

  Status Close() override {
    Status status = FlushBuffer();
    if (fd_ >= 0) {
      // The descriptor is released even when close reports an error, so it
      // is never retried.
      const int r = ::close(fd_);
      if (r < 0 && status.ok()) {
        status = PosixError(filename_, errno);
      }
      fd_ = -1;
    }
    return status;
  }

  Status Flush() override { return FlushBuffer(); }

  Status Sync() override {
    Status status = FlushBuffer();
    if (!status.ok()) {
      return status;
    }
    return SyncFile(fd_, filename_, dirname_, &dir_synced_);
  }

 private:
  // The buffered bytes are gone afterwards, whether or not the write
  // succeeded.
  Status FlushBuffer() {
    Status status = WriteUnbuffered(buf_, pos_);
    pos_ = 0;
    return status;
  }

  Status WriteUnbuffered(const char* data, size_t size) {
    while (size > 0) {
      const ::ssize_t r = ::write(fd_, data, size);
      if (r < 0) {
        if (errno == EINTR) continue;
        return PosixError(filename_, errno);
      }
      data += r;
      size -= static_cast<size_t>(r);
      written_ += static_cast<uint64_t>(r);
    }
    if (early_writeback_ && written_ - writeback_start_ >= kWritebackStep) {
      StartWriteback();
    }
    return Status::OK();
  }

  // Asks the kernel to start writing back what was written since the last
  // request, without waiting. Only a hint: a failure here (a file system
  // that does not support it) is ignored, and Sync still reports every
  // write error.
  void StartWriteback() {
#if defined(__linux__)
    const uint64_t length = written_ - writeback_start_;
    if (::sync_file_range(fd_, static_cast<off_t>(writeback_start_),
                          static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE) != 0) {
      early_writeback_ = false;  // not supported here; stop asking
    }
#else
    early_writeback_ = false;
#endif
    writeback_start_ = written_;
  }

  char buf_[kWritableFileBufferSize];
  size_t pos_;
  int fd_;
  bool dir_synced_;
  bool early_writeback_;
  uint64_t written_ = 0;          // bytes written to the descriptor
  uint64_t writeback_start_ = 0;  // first byte not yet handed to writeback
  const std::string filename_;
  const std::string dirname_;
};

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14 and later
#endif

// Faults in, on a thread of its own, the pages of the log chunks that
// writers map ahead of their writes, so that the first write to each page
// (a fault that reserves and zeroes a page of the file, several
// microseconds here) does not land on the writer. Nothing is written to
// the file: populating makes the pages present and writable, as a write
// fault would. One thread serves the process, started with the first
// request; where the kernel cannot populate, or no thread or memory can be
// had, requests are dropped and writers fault the pages themselves, as
// before.
class LogPrefaulter {
 public:
  // One writer's request; its fields are guarded by the prefaulter's mutex.
  struct Request {
    char* base = nullptr;
    size_t length = 0;
    size_t done = 0;
    bool queued = false;
    bool running = false;
    bool stop = false;
  };

  static LogPrefaulter* Get() {
    static LogPrefaulter* const prefaulter = new LogPrefaulter;
    return prefaulter;
  }

  // Asks for [base, base + length) to be populated; r must not be queued or
  // running (Stop it first).
  void Submit(Request* r, char* base, size_t length) {
    std::lock_guard<std::mutex> l(mu_);
    if (disabled_) return;
    if (!started_) {
      try {
        std::thread(&LogPrefaulter::Loop, this).detach();
        started_ = true;
      } catch (...) {
        disabled_ = true;
        return;
      }
    }
    r->base = base;
    r->length = length;
    r->done = 0;
    r->stop = false;
    try {
      queue_.push_back(r);
    } catch (...) {
      return;  // no memory for the request: dropped like the others
    }
    r->queued = true;
    cv_.notify_all();
  }

  // On return r is neither queued nor running: its range may be unmapped.
  // Waits at most for one step of populating.
  void Stop(Request* r) {
    std::unique_lock<std::mutex> l(mu_);
    r->stop = true;
    if (r->queued) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), r));
      r->queued = false;
    }
    while (r->running) cv_.wait(l);
  }

 private:
  static constexpr size_t kStep = 64 * 1024;

  LogPrefaulter() = default;

  void Loop() {
    std::unique_lock<std::mutex> l(mu_);
    while (true) {
      while (queue_.empty()) cv_.wait(l);
      Request* r = queue_.front();
      queue_.pop_front();
      r->queued = false;
      r->running = true;
      while (!r->stop && !disabled_ && r->done < r->length) {
        char* const start = r->base + r->done;
        const size_t n = std::min(kStep, r->length - r->done);
        l.unlock();
        const int rc = ::madvise(start, n, MADV_POPULATE_WRITE);
        const int error = rc == 0 ? 0 : errno;
        l.lock();
        if (error == EINTR) continue;
        if (error == EINVAL) disabled_ = true;  // the kernel cannot populate
        if (error != 0) break;
        r->done += n;
      }
      r->running = false;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;  // a change of the queue or of a running flag
  std::deque<Request*> queue_;
  bool started_ = false;
  bool disabled_ = false;
};

// A write-ahead log written through a shared mapping of the file. A record
// reaches the page cache with a memory copy instead of a system call, so it
// survives a crash of the process exactly as a write() would; Sync forces it
// to stable storage. The file grows by chunks that are reserved with
// fallocate before they are mapped, so storing into the mapping can never
// fault for want of disk space. When reserving or mapping fails (a full
// disk, a file system without fallocate), the file goes on with positional
// writes. Close cuts the reserved tail off; after a crash the file ends in
// zero bytes, which the log reader skips as preallocated space.
//
// While one chunk is being written, the next one is already reserved and
// mapped, and the prefaulter makes its pages present, so that writes into
// it do not fault.
class PosixMmapLogFile final : public WritableFile {
 public:
  // size is the file's current length: new records follow it.
  PosixMmapLogFile(std::string filename, int fd, uint64_t size,
                   size_t page_size)
      : fd_(fd),
        page_size_(page_size),
        size_(size),
        reserved_end_(size),
        chunk_size_(kMinChunk),
        dir_synced_(false),
        filename_(std::move(filename)),
        dirname_(Dirname(filename_)) {}

  ~PosixMmapLogFile() override {
    if (fd_ >= 0) {
      // The appended bytes are already in the file; only the reserved tail
      // is dropped.
      Release();
    }
  }

  Status Append(const Slice& data) override {
    const char* src = data.data();
    size_t left = data.size();
    while (left > 0 && !positional_) {
      if (dst_ == limit_) {
        if (!MapNextChunk()) {
          positional_ = true;  // From here on the file is written with pwrite.
          break;
        }
      }
      const size_t n = std::min(left, static_cast<size_t>(limit_ - dst_));
      std::memcpy(dst_, src, n);
      dst_ += n;
      src += n;
      left -= n;
      size_ += n;
    }
    return left == 0 ? Status::OK() : WritePositional(src, left);
  }

  Status Close() override {
    Status status;
    if (fd_ >= 0) {
      status = Release();
    }
    return status;
  }

  // Nothing is held back in this process: every appended byte is already in
  // the page cache.
  Status Flush() override { return Status::OK(); }

  Status Sync() override {
    // fdatasync writes back the pages dirtied through the mapping as well,
    // including those of chunks already unmapped.
    return SyncFile(fd_, filename_, dirname_, &dir_synced_);
  }

 private:
  static constexpr size_t kMinChunk = 64 * 1024;
  static constexpr size_t kMaxChunk = 1024 * 1024;

  // Makes the chunk that starts at the page holding the end of the file the
  // current one: the chunk mapped ahead when it is that one, else a new
  // mapping. Then maps the following chunk ahead. False when the space
  // cannot be reserved or mapped; nothing is mapped then.
  bool MapNextChunk() {
    const uint64_t start = size_ - size_ % page_size_;
    Unmap();
    if (ahead_base_ != nullptr && ahead_start_ == start) {
      LogPrefaulter::Get()->Stop(&prefault_);
      base_ = ahead_base_;
      limit_ = ahead_base_ + ahead_length_;
      ahead_base_ = nullptr;
    } else {
      UnmapAhead();
      size_t length;
      char* base = MapChunk(start, &length);
      if (base == nullptr) return false;
      base_ = base;
      limit_ = base + length;
    }
    base_start_ = start;
    dst_ = base_ + (size_ - start);
    MapAhead();
    return true;
  }

  // Reserves (when needed) and maps the chunk at start, a page boundary;
  // null when that fails or the chunk limit is reached.
  char* MapChunk(uint64_t start, size_t* length_out) {
    const int chunk_limit = g_log_chunk_limit.load(std::memory_order_relaxed);
    if (chunk_limit >= 0 && chunks_mapped_ >= chunk_limit) return nullptr;
    chunks_mapped_++;
    size_t length = chunk_size_;
    if (chunk_size_ < kMaxChunk) chunk_size_ *= 2;
    if (start + length > reserved_end_) {
      int r;
      do {
        r = ::fallocate(fd_, 0, static_cast<off_t>(start),
                        static_cast<off_t>(length));
      } while (r != 0 && errno == EINTR);
      if (r != 0) return nullptr;
      reserved_end_ = start + length;
    } else {
      length = static_cast<size_t>(reserved_end_ - start);
    }
    void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED,
                        fd_, static_cast<off_t>(start));
    if (base == MAP_FAILED) return nullptr;
    *length_out = length;
    return static_cast<char*>(base);
  }

  // Maps the chunk after the current one and has it populated. When that
  // fails the writer tries again when it gets there.
  void MapAhead() {
    const uint64_t start = base_start_ + static_cast<uint64_t>(limit_ - base_);
    size_t length;
    char* base = MapChunk(start, &length);
    if (base == nullptr) return;
    ahead_base_ = base;
    ahead_length_ = length;
    ahead_start_ = start;
    LogPrefaulter::Get()->Submit(&prefault_, base, length);
  }

  void Unmap() {
    if (base_ != nullptr) {
      ::munmap(base_, static_cast<size_t>(limit_ - base_));
      base_ = dst_ = limit_ = nullptr;
    }
  }

  void UnmapAhead() {
    if (ahead_base_ != nullptr) {
      LogPrefaulter::Get()->Stop(&prefault_);
      ::munmap(ahead_base_, ahead_length_);
      ahead_base_ = nullptr;
    }
  }

  Status WritePositional(const char* data, size_t left) {
    while (left > 0) {
      const ::ssize_t r =
          ::pwrite(fd_, data, left, static_cast<off_t>(size_));
      if (r < 0) {
        if (errno == EINTR) continue;
        return PosixError(filename_, errno);
      }
      data += r;
      left -= static_cast<size_t>(r);
      size_ += static_cast<uint64_t>(r);
    }
    if (size_ > reserved_end_) reserved_end_ = size_;
    return Status::OK();
  }

  // Unmaps, cuts the file to the appended bytes and closes the descriptor,
  // which is released even when a step fails.
  Status Release() {
    UnmapAhead();
    Unmap();
    Status status;
    if (reserved_end_ > size_) {
      int r;
      do {
        r = ::ftruncate(fd_, static_cast<off_t>(size_));
      } while (r != 0 && errno == EINTR);
      if (r != 0) status = PosixError(filename_, errno);
    }
    if (::close(fd_) < 0 && status.ok()) {
      status = PosixError(filename_, errno);
    }
    fd_ = -1;
    return status;
  }

  int fd_;
  const size_t page_size_;
  uint64_t size_;          // bytes appended, counting those already present
  uint64_t reserved_end_;  // end of the space the file holds
  size_t chunk_size_;      // length of the next mapping
  char* base_ = nullptr;   // the current mapping, or null
  char* dst_ = nullptr;    // where the next byte goes
  char* limit_ = nullptr;  // end of the current mapping
  uint64_t base_start_ = 0;  // file offset of base_
  // The chunk mapped ahead of the current one, or null, and its request
  // to the prefaulter.
  char* ahead_base_ = nullptr;
  size_t ahead_length_ = 0;
  uint64_t ahead_start_ = 0;
  LogPrefaulter::Request prefault_;
  int chunks_mapped_ = 0;
  bool positional_ = false;
  bool dir_synced_;
  const std::string filename_;
  const std::string dirname_;
};

// Runs make, which builds the file object that takes over fd; when that
// throws (out of memory), fd is closed before the exception goes on.
template <typename Make>
auto NewFileOrClose(int fd, Make make) -> decltype(make()) {
  try {
    return make();
  } catch (...) {
    ::close(fd);
    throw;
  }
}

// True for the names of write-ahead logs ("<number>.log").
bool IsLogFileName(const std::string& filename) {
  static constexpr char kSuffix[] = ".log";
  constexpr size_t kSuffixLength = sizeof(kSuffix) - 1;
  return filename.size() > kSuffixLength &&
         filename.compare(filename.size() - kSuffixLength, kSuffixLength,
                          kSuffix) == 0;
}

// A lock taken with an open-file-description lock, which conflicts with
// every other open of the file, in this process or another. ofd is false
// when the kernel lacks such locks and a process-level record lock is used.
class PosixFileLock final : public FileLock {
 public:
  PosixFileLock(int fd, std::string filename, bool ofd)
      : fd_(fd), ofd_(ofd), filename_(std::move(filename)) {}

  int fd() const { return fd_; }
  bool ofd() const { return ofd_; }
  const std::string& filename() const { return filename_; }

 private:
  const int fd_;
  const bool ofd_;
  const std::string filename_;
};

// The names locked through this process's environment. Record locks do not
// conflict within a process, so this set keeps two opens of one database in
// one process apart even without open-file-description locks.
class PosixLockTable {
 public:
  bool Insert(const std::string& fname) {
    std::lock_guard<std::mutex> guard(mu_);
    return locked_files_.insert(fname).second;
  }
  void Remove(const std::string& fname) {
    std::lock_guard<std::mutex> guard(mu_);
    locked_files_.erase(fname);
  }

 private:
  std::mutex mu_;
  std::set<std::string> locked_files_;
};

// Sets (F_WRLCK) or clears (F_UNLCK) a lock on the whole file.
int LockOrUnlock(int fd, short type, bool ofd) {
  struct ::flock file_lock_info;
  std::memset(&file_lock_info, 0, sizeof(file_lock_info));
  file_lock_info.l_type = type;
  file_lock_info.l_whence = SEEK_SET;
  file_lock_info.l_start = 0;
  file_lock_info.l_len = 0;  // The whole file.
  int r;
  do {
    r = ::fcntl(fd, ofd ? F_OFD_SETLK : F_SETLK, &file_lock_info);
  } while (r == -1 && errno == EINTR);
  return r;
}

class PosixEnv : public Env {
 public:
  PosixEnv();
  ~PosixEnv() override {
    static const char msg[] =
        "PosixEnv singleton destroyed. Unsupported behavior!\n";
    std::fwrite(msg, 1, sizeof(msg) - 1, stderr);
    std::abort();
  }

  Status NewSequentialFile(const std::string& filename,
                           SequentialFile** result) override {
    *result = nullptr;
    const int fd = RetryOpen(filename.c_str(), O_RDONLY);
    if (fd < 0) {
      return PosixError(filename, errno);
    }
    *result = NewFileOrClose(
        fd, [&] { return new PosixSequentialFile(filename, fd); });
    return Status::OK();
  }

  Status NewRandomAccessFile(const std::string& filename,
                             RandomAccessFile** result) override {
    *result = nullptr;
    const int fd = RetryOpen(filename.c_str(), O_RDONLY);
    if (fd < 0) {
      return PosixError(filename, errno);
    }
    if (!mmap_limiter_.Acquire()) {
      *result = NewFileOrClose(
          fd, [&] { return new PosixRandomAccessFile(filename, fd); });
      return Status::OK();
    }
    struct ::stat file_stat;
    if (::fstat(fd, &file_stat) != 0) {
      const int error = errno;
      mmap_limiter_.Release();
      ::close(fd);
      return PosixError(filename, error);
    }
    const uint64_t file_size = static_cast<uint64_t>(file_stat.st_size);
    if (file_size == 0 ||
        file_size > std::numeric_limits<size_t>::max()) {
      // An empty file cannot be mapped; it reads nothing.
      mmap_limiter_.Release();
      *result = NewFileOrClose(
          fd, [&] { return new PosixRandomAccessFile(filename, fd); });
      return Status::OK();
    }
    void* base = ::mmap(nullptr, static_cast<size_t>(file_size), PROT_READ,
                        MAP_SHARED, fd, 0);
    const int error = errno;
    ::close(fd);  // The mapping stays valid without the descriptor.
    if (base == MAP_FAILED) {
      mmap_limiter_.Release();
      return PosixError(filename, error);
    }
    try {
      *result = new PosixMmapReadableFile(filename, static_cast<char*>(base),
                                          static_cast<size_t>(file_size),
                                          &mmap_limiter_);
    } catch (...) {
      // Out of memory: the mapping and its share of the budget go back.
      ::munmap(base, static_cast<size_t>(file_size));
      mmap_limiter_.Release();
      throw;
    }
    return Status::OK();
  }

  Status NewWritableFile(const std::string& filename,
                         WritableFile** result) override {
    *result = nullptr;
    if (IsLogFileName(filename)) {
      return NewMmapLogFile(filename, O_TRUNC, result);
    }
    const int fd =
        RetryOpen(filename.c_str(), O_TRUNC | O_WRONLY | O_CREAT, 0644);
    if (fd < 0) {
      return PosixError(filename, errno);
    }
    *result = NewFileOrClose(fd, [&] {
      return new PosixWritableFile(filename, fd, /*early_writeback=*/true);
    });
    return Status::OK();
  }

  Status NewAppendableFile(const std::string& filename,
                           WritableFile** result) override {
    *result = nullptr;
    if (IsLogFileName(filename)) {
      return NewMmapLogFile(filename, 0, result);
    }
    const int fd =
        RetryOpen(filename.c_str(), O_APPEND | O_WRONLY | O_CREAT, 0644);
    if (fd < 0) {
      return PosixError(filename, errno);
    }
    *result = NewFileOrClose(fd, [&] {
      return new PosixWritableFile(filename, fd, /*early_writeback=*/false);
    });
    return Status::OK();
  }

  // A write-ahead log opened for writing through a mapping; a new one when
  // extra_flags holds O_TRUNC, else appended to.
  Status NewMmapLogFile(const std::string& filename, int extra_flags,
                        WritableFile** result) {
    // A mapping needs the descriptor open for reading too.
    const int fd =
        RetryOpen(filename.c_str(), O_RDWR | O_CREAT | extra_flags, 0644);
    if (fd < 0) {
      return PosixError(filename, errno);
    }
    struct ::stat file_stat;
    if (::fstat(fd, &file_stat) != 0) {
      const int error = errno;
      ::close(fd);
      return PosixError(filename, error);
    }
    *result = NewFileOrClose(fd, [&] {
      return new PosixMmapLogFile(
          filename, fd, static_cast<uint64_t>(file_stat.st_size), page_size_);
    });
    return Status::OK();
  }

  bool FileExists(const std::string& filename) override {
    return ::access(filename.c_str(), F_OK) == 0;
  }

  Status GetChildren(const std::string& directory_path,
                     std::vector<std::string>* result) override {
    ::DIR* dir = ::opendir(directory_path.c_str());
    if (dir == nullptr) {
      return PosixError(directory_path, errno);
    }
    Status status;
    while (true) {
      errno = 0;
      struct ::dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) status = PosixError(directory_path, errno);
        break;
      }
      if (std::strcmp(entry->d_name, ".") == 0 ||
          std::strcmp(entry->d_name, "..") == 0) {
        continue;
      }
      try {
        result->emplace_back(entry->d_name);
      } catch (...) {
        ::closedir(dir);
        throw;
      }
    }
    ::closedir(dir);
    return status;
  }

  Status DeleteFile(const std::string& filename) override {
    if (::unlink(filename.c_str()) != 0) {
      return PosixError(filename, errno);
    }
    return Status::OK();
  }

  Status CreateDir(const std::string& dirname) override {
    if (::mkdir(dirname.c_str(), 0755) != 0) {
      return PosixError(dirname, errno);
    }
    return Status::OK();
  }

  Status DeleteDir(const std::string& dirname) override {
    if (::rmdir(dirname.c_str()) != 0) {
      return PosixError(dirname, errno);
    }
    return Status::OK();
  }

  Status GetFileSize(const std::string& filename, uint64_t* size) override {
    struct ::stat file_stat;
    if (::stat(filename.c_str(), &file_stat) != 0) {
      *size = 0;
      return PosixError(filename, errno);
    }
    *size = static_cast<uint64_t>(file_stat.st_size);
    return Status::OK();
  }

  Status RenameFile(const std::string& from, const std::string& to) override {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
      return PosixError(from, errno);
    }
    // Once the rename has happened it is reported as done: a caller that
    // took it for failed could delete the file the new name refers to. The
    // directory sync that makes it durable is therefore best effort.
    const std::string to_dir = Dirname(to);
    SyncDirectory(to_dir);
    const std::string from_dir = Dirname(from);
    if (from_dir != to_dir) SyncDirectory(from_dir);
    return Status::OK();
  }

  Status LockFile(const std::string& filename, FileLock** lock) override {
    *lock = nullptr;
    // The table is asked before the file is opened: with record locks,
    // closing any descriptor of the file would drop the lock this process
    // already holds on it.
    if (!locks_.Insert(filename)) {
      return Status::IOError("lock " + filename, "already held by process");
    }
    const int fd = RetryOpen(filename.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0) {
      const int error = errno;
      locks_.Remove(filename);
      return PosixError(filename, error);
    }
    bool ofd = true;
    int r = LockOrUnlock(fd, F_WRLCK, ofd);
    if (r == -1 && errno == EINVAL) {
      // Kernels without open-file-description locks.
      ofd = false;
      r = LockOrUnlock(fd, F_WRLCK, ofd);
    }
    if (r == -1) {
      const int error = errno;
      ::close(fd);
      locks_.Remove(filename);
      return PosixError("lock " + filename, error);
    }
    try {
      *lock = new PosixFileLock(fd, filename, ofd);
    } catch (...) {
      // Out of memory: the lock is not taken after all.
      ::close(fd);
      locks_.Remove(filename);
      throw;
    }
    return Status::OK();
  }

  Status UnlockFile(FileLock* lock) override {
    PosixFileLock* posix_file_lock = static_cast<PosixFileLock*>(lock);
    if (LockOrUnlock(posix_file_lock->fd(), F_UNLCK, posix_file_lock->ofd()) ==
        -1) {
      return PosixError("unlock " + posix_file_lock->filename(), errno);
    }
    locks_.Remove(posix_file_lock->filename());
    ::close(posix_file_lock->fd());
    delete posix_file_lock;
    return Status::OK();
  }

  void Schedule(void (*background_work_function)(void* background_work_arg),
                void* background_work_arg) override;

  void StartThread(void (*thread_main)(void* thread_main_arg),
                   void* thread_main_arg) override {
    std::thread new_thread(thread_main, thread_main_arg);
    new_thread.detach();
  }

  Status GetTestDirectory(std::string* result) override {
    const char* env = std::getenv("TEST_TMPDIR");
    if (env != nullptr && env[0] != '\0') {
      *result = env;
    } else {
      std::error_code ec;
      std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
      if (ec) temp = "/tmp";
      std::ostringstream thread_stream;
      thread_stream << std::this_thread::get_id();
      *result = (temp / ("orvanetest-" + thread_stream.str())).string();
    }
    // The directory may exist already.
    CreateDir(*result);
    return Status::OK();
  }

  Status NewLogger(const std::string& filename, Logger** result) override {
    *result = nullptr;
    const int fd =
        RetryOpen(filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
      return PosixError(filename, errno);
    }
    std::FILE* fp = ::fdopen(fd, "w");
    if (fp == nullptr) {
      const int error = errno;
      ::close(fd);
      return PosixError(filename, error);
    }
    try {
      *result = new PosixLogger(fp);
    } catch (...) {
      std::fclose(fp);  // out of memory: the file goes with it
      throw;
    }
    return Status::OK();
  }

  uint64_t NowMicros() override {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
  }

  void SleepForMicroseconds(int micros) override {
    if (micros <= 0) return;
    // sleep_for resumes after interruptions until the time has passed.
    std::this_thread::sleep_for(std::chrono::microseconds(micros));
  }

 private:
  env_internal::BackgroundWorker background_worker_;

  PosixLockTable locks_;
  env_internal::Limiter mmap_limiter_;
  const size_t page_size_;
};

PosixEnv::PosixEnv()
    : mmap_limiter_(g_mmap_limit),
      page_size_(static_cast<size_t>(::sysconf(_SC_PAGESIZE))) {}

void PosixEnv::Schedule(
    void (*background_work_function)(void* background_work_arg),
    void* background_work_arg) {
  background_worker_.Schedule(background_work_function, background_work_arg);
}

using PosixDefaultEnv = env_internal::SingletonEnv<PosixEnv>;

}  // namespace

void EnvPosixTestHelper::SetReadOnlyMMapLimit(int limit) {
  PosixDefaultEnv::AssertEnvNotInitialized();
  g_mmap_limit = limit;
}

void EnvPosixTestHelper::SetLogFileChunkLimit(int limit) {
  g_log_chunk_limit.store(limit, std::memory_order_relaxed);
}

Env* Env::Default() {
  static PosixDefaultEnv env_container;
  return env_container.env();
}

}  // namespace orvane
