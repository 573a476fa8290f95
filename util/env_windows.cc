// The Windows environment: files, memory-mapped reads, directory locks, the
// background thread, clocks and the info log on 64-bit Windows. Names are
// UTF-8 and reach the system through the wide (UTF-16) Win32 interfaces.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#undef DeleteFile

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvane/env.h"
#include "orvane/slice.h"
#include "orvane/status.h"
#include "util/env_common.h"
#include "util/env_windows_test_helper.h"
#include "util/windows_logger.h"
#include "util/write_buffer.h"

namespace orvane {

namespace {

constexpr int kDefaultMmapLimit = 1000;

// Up to this many read-only files are memory-mapped at once.
int g_mmap_limit = kDefaultMmapLimit;

constexpr size_t kWritableFileBufferSize = 65536;

// The largest amount that one ReadFile or WriteFile call can move.
constexpr size_t kMaxIoChunk = std::numeric_limits<DWORD>::max();

// The system's text for error_code, or empty if it has none.
std::string GetWindowsErrorMessage(DWORD error_code) {
  std::string message;
  char* error_text = nullptr;
  const DWORD error_text_size = ::FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error_code, LANG_USER_DEFAULT,
      reinterpret_cast<char*>(&error_text), 0, nullptr);
  if (error_text == nullptr) {
    return message;
  }
  message.assign(error_text, error_text_size);
  ::LocalFree(error_text);
  // System texts end in a line break, which would split status messages
  // and info-log lines.
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' ||
          message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

// Names are UTF-8, as the Java side and the rest of the engine hand them
// over; the wide Win32 interfaces take them as UTF-16. A name that is not
// valid UTF-8 is read in the ANSI code page, as the narrow interfaces would.
std::wstring ToWide(const std::string& name) {
  if (name.empty()) {
    return std::wstring();
  }
  const int size = static_cast<int>(
      std::min<size_t>(name.size(), std::numeric_limits<int>::max()));
  UINT code_page = CP_UTF8;
  DWORD flags = MB_ERR_INVALID_CHARS;
  int length =
      ::MultiByteToWideChar(code_page, flags, name.data(), size, nullptr, 0);
  if (length == 0) {
    code_page = CP_ACP;
    flags = 0;
    length =
        ::MultiByteToWideChar(code_page, flags, name.data(), size, nullptr, 0);
  }
  std::wstring wide(length, L'\0');
  if (length > 0) {
    ::MultiByteToWideChar(code_page, flags, name.data(), size, &wide[0],
                          length);
  }
  return wide;
}

// The UTF-8 form of a name the system gave in UTF-16.
std::string ToUtf8(const wchar_t* wide) {
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) {
    return std::string();
  }
  std::string name(length, '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, &name[0], length, nullptr,
                        nullptr);
  name.resize(length - 1);  // Without the terminating NUL.
  return name;
}

// A missing file or directory is NotFound; everything else is an IOError.
Status WindowsError(const std::string& context, DWORD error_code) {
  if (error_code == ERROR_FILE_NOT_FOUND || error_code == ERROR_PATH_NOT_FOUND) {
    return Status::NotFound(context, GetWindowsErrorMessage(error_code));
  }
  return Status::IOError(context, GetWindowsErrorMessage(error_code));
}

// Owns a Win32 handle; null and INVALID_HANDLE_VALUE both mean no handle.
class ScopedHandle {
 public:
  ScopedHandle(HANDLE handle) : handle_(handle) {}  // NOLINT: implicit
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.Release()) {}
  ScopedHandle& operator=(ScopedHandle&& rhs) noexcept {
    if (this != &rhs) {
      Close();
      handle_ = rhs.Release();
    }
    return *this;
  }
  ~ScopedHandle() { Close(); }

  bool is_valid() const {
    return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
  }
  HANDLE get() const { return handle_; }

  // Closes the handle, if any; true unless CloseHandle failed.
  bool Close() {
    if (!is_valid()) {
      return true;
    }
    HANDLE handle = Release();
    return ::CloseHandle(handle) != FALSE;
  }

  HANDLE Release() {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }

 private:
  HANDLE handle_;
};

class WindowsSequentialFile final : public SequentialFile {
 public:
  WindowsSequentialFile(std::string filename, ScopedHandle handle)
      : handle_(std::move(handle)), filename_(std::move(filename)) {}
  ~WindowsSequentialFile() override = default;

  Status Read(size_t n, Slice* result, char* scratch) override {
    assert(n <= std::numeric_limits<DWORD>::max());
    DWORD bytes_read;
    if (!::ReadFile(handle_.get(), scratch, static_cast<DWORD>(n), &bytes_read,
                    nullptr)) {
      *result = Slice(scratch, 0);
      return WindowsError(filename_, ::GetLastError());
    }
    *result = Slice(scratch, bytes_read);
    return Status::OK();
  }

  Status Skip(uint64_t n) override {
    LARGE_INTEGER distance;
    distance.QuadPart = static_cast<LONGLONG>(n);
    if (!::SetFilePointerEx(handle_.get(), distance, nullptr, FILE_CURRENT)) {
      return WindowsError(filename_, ::GetLastError());
    }
    return Status::OK();
  }

 private:
  const ScopedHandle handle_;
  const std::string filename_;
};

// Positional reads through ReadFile with an offset; each call passes its own
// offset, so concurrent reads do not disturb each other.
class WindowsRandomAccessFile final : public RandomAccessFile {
 public:
  WindowsRandomAccessFile(std::string filename, ScopedHandle handle)
      : handle_(std::move(handle)), filename_(std::move(filename)) {}
  ~WindowsRandomAccessFile() override = default;

  Status Read(uint64_t offset, size_t n, Slice* result,
              char* scratch) const override {
    assert(n <= std::numeric_limits<DWORD>::max());
    DWORD bytes_read = 0;
    OVERLAPPED overlapped = {};
    overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
    overlapped.Offset = static_cast<DWORD>(offset);
    if (!::ReadFile(handle_.get(), scratch, static_cast<DWORD>(n), &bytes_read,
                    &overlapped)) {
      const DWORD error_code = ::GetLastError();
      if (error_code != ERROR_HANDLE_EOF) {
        *result = Slice(scratch, 0);
        return Status::IOError(filename_, GetWindowsErrorMessage(error_code));
      }
    }
    *result = Slice(scratch, bytes_read);
    return Status::OK();
  }

 private:
  const ScopedHandle handle_;
  const std::string filename_;
};

// A read-only view of a whole file. Reads return pointers into the view and
// copy nothing. Holds one unit of the mmap limiter for its lifetime.
class WindowsMmapReadableFile final : public RandomAccessFile {
 public:
  // base[0, length-1] is the view; the file takes ownership of it and of
  // one unit of *mmap_limiter.
  WindowsMmapReadableFile(std::string filename, char* mmap_base, size_t length,
                          env_internal::Limiter* mmap_limiter)
      : mmap_base_(mmap_base),
        length_(length),
        mmap_limiter_(mmap_limiter),
        filename_(std::move(filename)) {}

  ~WindowsMmapReadableFile() override {
    ::UnmapViewOfFile(mmap_base_);
    mmap_limiter_->Release();
  }

  Status Read(uint64_t offset, size_t n, Slice* result,
              char* scratch) const override {
    // Written so that offset + n cannot overflow.
    if (offset > length_ || n > length_ - offset) {
      *result = Slice();
      return Status::IOError(filename_,
                             GetWindowsErrorMessage(ERROR_INVALID_PARAMETER));
    }
    *result = Slice(mmap_base_ + offset, n);
    return Status::OK();
  }

 private:
  char* const mmap_base_;
  const size_t length_;
  env_internal::Limiter* const mmap_limiter_;
  const std::string filename_;
};

class WindowsWritableFile final : public WritableFile {
 public:
  WindowsWritableFile(std::string filename, ScopedHandle handle)
      : pos_(0), handle_(std::move(handle)), filename_(std::move(filename)) {}
  // Buffered data that was never written out is discarded.
  ~WindowsWritableFile() override = default;

  Status Append(const Slice& data) override {
    return BufferedAppend(
        data, buf_, kWritableFileBufferSize, &pos_,
        [this]() { return FlushBuffer(); },
        [this](const char* p, size_t n) { return WriteUnbuffered(p, n); });
  }

  Status Close() override {
    Status status = FlushBuffer();
    if (!handle_.Close() && status.ok()) {
      status = WindowsError(filename_, ::GetLastError());
    }
    return status;
  }

  Status Flush() override { return FlushBuffer(); }

  Status Sync() override {
    Status status = FlushBuffer();
    if (!status.ok()) {
      return status;
    }
    if (!::FlushFileBuffers(handle_.get())) {
      return Status::IOError(filename_,
                             GetWindowsErrorMessage(::GetLastError()));
    }
    return Status::OK();
  }

 private:
  // Writes out the buffer; it is empty afterwards, even on failure.
  Status FlushBuffer() {
    Status status = WriteUnbuffered(buf_, pos_);
    pos_ = 0;
    return status;
  }

  Status WriteUnbuffered(const char* data, size_t size) {
    while (size > 0) {
      const DWORD chunk = static_cast<DWORD>(std::min(size, kMaxIoChunk));
      DWORD bytes_written = 0;
      if (!::WriteFile(handle_.get(), data, chunk, &bytes_written, nullptr)) {
        return Status::IOError(filename_,
                               GetWindowsErrorMessage(::GetLastError()));
      }
      if (bytes_written == 0) {
        // A synchronous handle writes everything or fails; never spin.
        return Status::IOError(filename_,
                               GetWindowsErrorMessage(ERROR_WRITE_FAULT));
      }
      data += bytes_written;
      size -= bytes_written;
    }
    return Status::OK();
  }

  // buf_[0, pos_ - 1] holds data not yet written to the file.
  char buf_[kWritableFileBufferSize];
  size_t pos_;

  ScopedHandle handle_;
  const std::string filename_;
};

// Holds a lock on the whole of a file, taken with the Win32 LockFile.
class WindowsFileLock final : public FileLock {
 public:
  WindowsFileLock(ScopedHandle handle, std::string filename)
      : handle_(std::move(handle)), filename_(std::move(filename)) {}

  const ScopedHandle& handle() const { return handle_; }
  const std::string& filename() const { return filename_; }

 private:
  const ScopedHandle handle_;
  const std::string filename_;
};

class WindowsEnv final : public Env {
 public:
  WindowsEnv();
  ~WindowsEnv() override {
    static const char msg[] =
        "WindowsEnv singleton destroyed. Unsupported behavior!\n";
    std::fwrite(msg, 1, sizeof(msg) - 1, stderr);
    std::abort();
  }

  Status NewSequentialFile(const std::string& filename,
                           SequentialFile** result) override {
    *result = nullptr;
    ScopedHandle handle =
        ::CreateFileW(ToWide(filename).c_str(), GENERIC_READ, FILE_SHARE_READ,
                      /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, /*hTemplateFile=*/nullptr);
    if (!handle.is_valid()) {
      return WindowsError(filename, ::GetLastError());
    }
    *result = new WindowsSequentialFile(filename, std::move(handle));
    return Status::OK();
  }

  Status NewRandomAccessFile(const std::string& filename,
                             RandomAccessFile** result) override {
    *result = nullptr;
    ScopedHandle handle =
        ::CreateFileW(ToWide(filename).c_str(), GENERIC_READ, FILE_SHARE_READ,
                      /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_READONLY, /*hTemplateFile=*/nullptr);
    if (!handle.is_valid()) {
      return WindowsError(filename, ::GetLastError());
    }

    if (!mmap_limiter_.Acquire()) {
      *result = new WindowsRandomAccessFile(filename, std::move(handle));
      return Status::OK();
    }

    LARGE_INTEGER file_size;
    if (!::GetFileSizeEx(handle.get(), &file_size)) {
      const DWORD error_code = ::GetLastError();
      mmap_limiter_.Release();
      return WindowsError(filename, error_code);
    }
    if (file_size.QuadPart == 0) {
      // An empty file cannot be mapped; positional reads yield nothing.
      mmap_limiter_.Release();
      *result = new WindowsRandomAccessFile(filename, std::move(handle));
      return Status::OK();
    }

    // The view stays valid after both handles are closed.
    ScopedHandle mapping = ::CreateFileMappingA(
        handle.get(), /*lpFileMappingAttributes=*/nullptr, PAGE_READONLY,
        /*dwMaximumSizeHigh=*/0, /*dwMaximumSizeLow=*/0, /*lpName=*/nullptr);
    if (mapping.is_valid()) {
      void* mmap_base = ::MapViewOfFile(mapping.get(), FILE_MAP_READ,
                                        /*dwFileOffsetHigh=*/0,
                                        /*dwFileOffsetLow=*/0,
                                        /*dwNumberOfBytesToMap=*/0);
      if (mmap_base != nullptr) {
        try {
          *result = new WindowsMmapReadableFile(
              filename, reinterpret_cast<char*>(mmap_base),
              static_cast<size_t>(file_size.QuadPart), &mmap_limiter_);
        } catch (...) {
          // Out of memory: the view and its share of the budget go back.
          ::UnmapViewOfFile(mmap_base);
          mmap_limiter_.Release();
          throw;
        }
        return Status::OK();
      }
    }
    const DWORD error_code = ::GetLastError();
    mmap_limiter_.Release();
    return WindowsError(filename, error_code);
  }

  Status NewWritableFile(const std::string& filename,
                         WritableFile** result) override {
    *result = nullptr;
    ScopedHandle handle = ::CreateFileW(
        ToWide(filename).c_str(), GENERIC_WRITE, /*dwShareMode=*/0,
        /*lpSecurityAttributes=*/nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
        /*hTemplateFile=*/nullptr);
    if (!handle.is_valid()) {
      return WindowsError(filename, ::GetLastError());
    }
    *result = new WindowsWritableFile(filename, std::move(handle));
    return Status::OK();
  }

  Status NewAppendableFile(const std::string& filename,
                           WritableFile** result) override {
    *result = nullptr;
    ScopedHandle handle = ::CreateFileW(
        ToWide(filename).c_str(), FILE_APPEND_DATA, /*dwShareMode=*/0,
        /*lpSecurityAttributes=*/nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
        /*hTemplateFile=*/nullptr);
    if (!handle.is_valid()) {
      return WindowsError(filename, ::GetLastError());
    }
    *result = new WindowsWritableFile(filename, std::move(handle));
    return Status::OK();
  }

  bool FileExists(const std::string& filename) override {
    return ::GetFileAttributesW(ToWide(filename).c_str()) !=
           INVALID_FILE_ATTRIBUTES;
  }

  Status GetChildren(const std::string& directory_path,
                     std::vector<std::string>* result) override {
    const std::wstring find_pattern = ToWide(directory_path + "\\*");
    WIN32_FIND_DATAW find_data;
    HANDLE dir_handle = ::FindFirstFileW(find_pattern.c_str(), &find_data);
    if (dir_handle == INVALID_HANDLE_VALUE) {
      const DWORD last_error = ::GetLastError();
      if (last_error == ERROR_FILE_NOT_FOUND) {
        return Status::OK();
      }
      return WindowsError(directory_path, last_error);
    }
    do {
      // Like the other environments, list only real entries: callers that
      // walk a tree would otherwise descend into "." and "..".
      if (std::wcscmp(find_data.cFileName, L".") == 0 ||
          std::wcscmp(find_data.cFileName, L"..") == 0) {
        continue;
      }
      wchar_t base_name[_MAX_FNAME];
      wchar_t ext[_MAX_EXT];
      if (_wsplitpath_s(find_data.cFileName, nullptr, 0, nullptr, 0, base_name,
                        _MAX_FNAME, ext, _MAX_EXT) == 0) {
        try {
          result->emplace_back(ToUtf8(base_name) + ToUtf8(ext));
        } catch (...) {
          // Out of memory: the search handle would keep the directory.
          ::FindClose(dir_handle);
          throw;
        }
      }
    } while (::FindNextFileW(dir_handle, &find_data));
    const DWORD last_error = ::GetLastError();
    ::FindClose(dir_handle);
    if (last_error != ERROR_NO_MORE_FILES) {
      return WindowsError(directory_path, last_error);
    }
    return Status::OK();
  }

  Status DeleteFile(const std::string& filename) override {
    if (!::DeleteFileW(ToWide(filename).c_str())) {
      return WindowsError(filename, ::GetLastError());
    }
    return Status::OK();
  }

  Status CreateDir(const std::string& dirname) override {
    if (!::CreateDirectoryW(ToWide(dirname).c_str(), nullptr)) {
      return WindowsError(dirname, ::GetLastError());
    }
    return Status::OK();
  }

  Status DeleteDir(const std::string& dirname) override {
    if (!::RemoveDirectoryW(ToWide(dirname).c_str())) {
      return WindowsError(dirname, ::GetLastError());
    }
    return Status::OK();
  }

  Status GetFileSize(const std::string& filename, uint64_t* size) override {
    WIN32_FILE_ATTRIBUTE_DATA file_attributes;
    if (!::GetFileAttributesExW(ToWide(filename).c_str(), GetFileExInfoStandard,
                                &file_attributes)) {
      *size = 0;
      return WindowsError(filename, ::GetLastError());
    }
    *size = (static_cast<uint64_t>(file_attributes.nFileSizeHigh) << 32) |
            file_attributes.nFileSizeLow;
    return Status::OK();
  }

  // One MoveFileExW replaces an existing target atomically, so a reader
  // sees either the old target or the new one, never none (CURRENT relies
  // on this). Write-through makes the rename durable before returning.
  Status RenameFile(const std::string& from, const std::string& to) override {
    if (!::MoveFileExW(ToWide(from).c_str(), ToWide(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return WindowsError(from, ::GetLastError());
    }
    return Status::OK();
  }

  Status LockFile(const std::string& filename, FileLock** lock) override {
    *lock = nullptr;
    // Others may only read the lock file while we hold it open.
    ScopedHandle handle = ::CreateFileW(
        ToWide(filename).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
        /*lpSecurityAttributes=*/nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
        /*hTemplateFile=*/nullptr);
    if (!handle.is_valid()) {
      return WindowsError(filename, ::GetLastError());
    }
    if (!::LockFile(handle.get(), /*dwFileOffsetLow=*/0,
                    /*dwFileOffsetHigh=*/0,
                    /*nNumberOfBytesToLockLow=*/MAXDWORD,
                    /*nNumberOfBytesToLockHigh=*/MAXDWORD)) {
      const DWORD error_code = ::GetLastError();
      handle.Close();
      return WindowsError("lock " + filename, error_code);
    }
    *lock = new WindowsFileLock(std::move(handle), filename);
    return Status::OK();
  }

  Status UnlockFile(FileLock* lock) override {
    WindowsFileLock* windows_file_lock = static_cast<WindowsFileLock*>(lock);
    if (!::UnlockFile(windows_file_lock->handle().get(),
                      /*dwFileOffsetLow=*/0, /*dwFileOffsetHigh=*/0,
                      /*nNumberOfBytesToUnlockLow=*/MAXDWORD,
                      /*nNumberOfBytesToUnlockHigh=*/MAXDWORD)) {
      return WindowsError("unlock " + windows_file_lock->filename(),
                          ::GetLastError());
    }
    delete windows_file_lock;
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
      return Status::OK();
    }

    wchar_t tmp_path[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, tmp_path);
    if (length == 0 || length > MAX_PATH) {
      // A result longer than the buffer is the size it would need.
      return WindowsError("GetTempPath",
                          length == 0 ? ::GetLastError() : ERROR_BUFFER_OVERFLOW);
    }
    std::string path = ToUtf8(tmp_path);
    path += "orvanetest-";
    path += std::to_string(::GetCurrentThreadId());
    *result = path;

    // The directory may already exist.
    CreateDir(*result);
    return Status::OK();
  }

  Status NewLogger(const std::string& filename, Logger** result) override {
    *result = nullptr;
    // Created here, not with fopen, whose handles child processes inherit:
    // a child would keep the log open, so that it could be neither deleted
    // nor moved aside while the child runs. Others may read the open log
    // and move it aside (the logger goes on writing under the new name),
    // but not write it: a second logger must not truncate it.
    ScopedHandle handle = ::CreateFileW(
        ToWide(filename).c_str(), GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_DELETE, /*lpSecurityAttributes=*/nullptr,
        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, /*hTemplateFile=*/nullptr);
    if (!handle.is_valid()) {
      return WindowsError(filename, ::GetLastError());
    }
    // Text mode: the runtime stores each newline as CR LF.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()),
                                     _O_WRONLY | _O_TEXT);
    if (fd == -1) {
      return Status::IOError(filename, std::strerror(errno));
    }
    handle.Release();  // The descriptor owns it now.
    std::FILE* fp = ::_fdopen(fd, "w");
    if (fp == nullptr) {
      const int error = errno;
      ::_close(fd);
      return Status::IOError(filename, std::strerror(error));
    }
    try {
      *result = new WindowsLogger(fp);
    } catch (...) {
      std::fclose(fp);  // out of memory: the file goes with it
      throw;
    }
    return Status::OK();
  }

  uint64_t NowMicros() override {
    // 100-nanosecond intervals since 1601-01-01 UTC.
    FILETIME ft;
    ::GetSystemTimeAsFileTime(&ft);
    const uint64_t num_ticks =
        (static_cast<uint64_t>(ft.dwHighDateTime) << 32) + ft.dwLowDateTime;
    return num_ticks / 10;
  }

  void SleepForMicroseconds(int micros) override {
    if (micros <= 0) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(micros));
  }

 private:
  env_internal::BackgroundWorker background_worker_;

  env_internal::Limiter mmap_limiter_;  // Thread-safe.
};

WindowsEnv::WindowsEnv() : mmap_limiter_(g_mmap_limit) {}

void WindowsEnv::Schedule(
    void (*background_work_function)(void* background_work_arg),
    void* background_work_arg) {
  background_worker_.Schedule(background_work_function, background_work_arg);
}

using WindowsDefaultEnv = env_internal::SingletonEnv<WindowsEnv>;

}  // namespace

void EnvWindowsTestHelper::SetReadOnlyMMapLimit(int limit) {
  WindowsDefaultEnv::AssertEnvNotInitialized();
  g_mmap_limit = limit;
}

Env* Env::Default() {
  static WindowsDefaultEnv env_container;
  return env_container.env();
}

}  // namespace orvane
