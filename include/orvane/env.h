// Env: everything the engine needs from the operating system — files,
// directory locks, the background thread, time and the info log.
//
// Env operations may be called from any thread at once. Objects returned
// through out-parameters belong to the caller (a FileLock goes back through
// UnlockFile); on failure the out-parameter is null. A missing file or
// directory is a NotFound status, every other failure an IOError whose first
// message names the file and whose second is the system's text.
// Env::Default() lives for the whole process and is never deleted.

#ifndef ORVANE_INCLUDE_ENV_H_
#define ORVANE_INCLUDE_ENV_H_

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "orvane/status.h"

#if defined(__MINGW32__)
// mingw-w64's C++ runtime formats with its C99 printf (%zu, %lld), not the
// system's; check formats against that one.
#define ORVANE_PRINTF_FORMAT(fmt, first) \
  __attribute__((__format__(__gnu_printf__, fmt, first)))
#elif defined(__GNUC__) || defined(__clang__)
#define ORVANE_PRINTF_FORMAT(fmt, first) \
  __attribute__((__format__(__printf__, fmt, first)))
#else
#define ORVANE_PRINTF_FORMAT(fmt, first)
#endif

namespace orvane {

class FileLock;
class Logger;
class RandomAccessFile;
class SequentialFile;
class Slice;
class WritableFile;

class Env {
 public:
  Env();
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  virtual ~Env();

  // The process-wide environment of this platform.
  static Env* Default();

  virtual Status NewSequentialFile(const std::string& fname,
                                   SequentialFile** result) = 0;
  virtual Status NewRandomAccessFile(const std::string& fname,
                                     RandomAccessFile** result) = 0;
  // Creates fname, or truncates it if it exists.
  virtual Status NewWritableFile(const std::string& fname,
                                 WritableFile** result) = 0;
  // Opens fname for appending, creating it if missing. The base class
  // returns NotSupported.
  virtual Status NewAppendableFile(const std::string& fname,
                                   WritableFile** result);
  virtual bool FileExists(const std::string& fname) = 0;
  // Appends the names (not paths) of dir's entries to *result.
  virtual Status GetChildren(const std::string& dir,
                             std::vector<std::string>* result) = 0;
  virtual Status DeleteFile(const std::string& fname) = 0;
  virtual Status CreateDir(const std::string& dirname) = 0;
  virtual Status DeleteDir(const std::string& dirname) = 0;
  virtual Status GetFileSize(const std::string& fname, uint64_t* file_size) = 0;
  // Renames src to target, replacing target if it exists.
  virtual Status RenameFile(const std::string& src,
                            const std::string& target) = 0;
  // Creates fname if needed and takes an exclusive lock on it. A lock held
  // by anyone else, in this process or another, makes it fail.
  virtual Status LockFile(const std::string& fname, FileLock** lock) = 0;
  virtual Status UnlockFile(FileLock* lock) = 0;
  // Runs function(arg) once on the background thread. Scheduled functions
  // run one at a time, in the order they were scheduled.
  virtual void Schedule(void (*function)(void* arg), void* arg) = 0;
  // Runs function(arg) on a new thread that nobody joins.
  virtual void StartThread(void (*function)(void* arg), void* arg) = 0;
  virtual Status GetTestDirectory(std::string* path) = 0;
  // Creates (truncates) an info-log file.
  virtual Status NewLogger(const std::string& fname, Logger** result) = 0;
  // Microseconds since some fixed point; only differences are meaningful.
  virtual uint64_t NowMicros() = 0;
  virtual void SleepForMicroseconds(int micros) = 0;
};

// Reads a file front to back. One user at a time.
class SequentialFile {
 public:
  SequentialFile() = default;
  SequentialFile(const SequentialFile&) = delete;
  SequentialFile& operator=(const SequentialFile&) = delete;
  virtual ~SequentialFile();

  // Reads up to n bytes; *result may point into scratch (n bytes). Fewer than
  // n bytes means the end was reached.
  virtual Status Read(size_t n, Slice* result, char* scratch) = 0;
  // Skipping past the end is not an error.
  virtual Status Skip(uint64_t n) = 0;
};

// Positional reads; safe for concurrent use.
class RandomAccessFile {
 public:
  RandomAccessFile() = default;
  RandomAccessFile(const RandomAccessFile&) = delete;
  RandomAccessFile& operator=(const RandomAccessFile&) = delete;
  virtual ~RandomAccessFile();

  // Reads up to n bytes at offset. *result may point into scratch or into
  // memory owned by the file, valid while the file object lives. A read at
  // or past the end yields fewer bytes, except that a memory-mapped file
  // reports a read that does not lie wholly inside it as an IOError.
  virtual Status Read(uint64_t offset, size_t n, Slice* result,
                      char* scratch) const = 0;
};

// A sequential writer with its own buffering. One user at a time. Deleting
// it closes the handle without flushing: callers Close first.
class WritableFile {
 public:
  WritableFile() = default;
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;
  virtual ~WritableFile();

  virtual Status Append(const Slice& data) = 0;
  virtual Status Close() = 0;
  virtual Status Flush() = 0;
  // Flushes and forces the data to stable storage.
  virtual Status Sync() = 0;
};

// An info-log sink. Logv must be safe to call from several threads at once.
class Logger {
 public:
  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  virtual ~Logger();

  virtual void Logv(const char* format, std::va_list ap) = 0;
};

// A held lock; given back with Env::UnlockFile.
class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  virtual ~FileLock();
};

// Writes one line to info_log, if it is not null.
void Log(Logger* info_log, const char* format, ...) ORVANE_PRINTF_FORMAT(2, 3);

// Replace the contents of fname with data; on failure no file of that name
// is left behind.
Status WriteStringToFile(Env* env, const Slice& data, const std::string& fname);
Status WriteStringToFileSync(Env* env, const Slice& data,
                             const std::string& fname);

// Clears *data, then reads the whole of fname into it.
Status ReadFileToString(Env* env, const std::string& fname, std::string* data);

// Forwards every call to another Env (not owned). Subclasses override what
// they want to change.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* t) : target_(t) {}
  ~EnvWrapper() override;

  Env* target() const { return target_; }

  Status NewSequentialFile(const std::string& f, SequentialFile** r) override {
    return target_->NewSequentialFile(f, r);
  }
  Status NewRandomAccessFile(const std::string& f,
                             RandomAccessFile** r) override {
    return target_->NewRandomAccessFile(f, r);
  }
  Status NewWritableFile(const std::string& f, WritableFile** r) override {
    return target_->NewWritableFile(f, r);
  }
  Status NewAppendableFile(const std::string& f, WritableFile** r) override {
    return target_->NewAppendableFile(f, r);
  }
  bool FileExists(const std::string& f) override {
    return target_->FileExists(f);
  }
  Status GetChildren(const std::string& dir,
                     std::vector<std::string>* r) override {
    return target_->GetChildren(dir, r);
  }
  Status DeleteFile(const std::string& f) override {
    return target_->DeleteFile(f);
  }
  Status CreateDir(const std::string& d) override {
    return target_->CreateDir(d);
  }
  Status DeleteDir(const std::string& d) override {
    return target_->DeleteDir(d);
  }
  Status GetFileSize(const std::string& f, uint64_t* s) override {
    return target_->GetFileSize(f, s);
  }
  Status RenameFile(const std::string& s, const std::string& t) override {
    return target_->RenameFile(s, t);
  }
  Status LockFile(const std::string& f, FileLock** l) override {
    return target_->LockFile(f, l);
  }
  Status UnlockFile(FileLock* l) override { return target_->UnlockFile(l); }
  void Schedule(void (*f)(void*), void* a) override {
    return target_->Schedule(f, a);
  }
  void StartThread(void (*f)(void*), void* a) override {
    return target_->StartThread(f, a);
  }
  Status GetTestDirectory(std::string* path) override {
    return target_->GetTestDirectory(path);
  }
  Status NewLogger(const std::string& fname, Logger** result) override {
    return target_->NewLogger(fname, result);
  }
  uint64_t NowMicros() override { return target_->NowMicros(); }
  void SleepForMicroseconds(int micros) override {
    target_->SleepForMicroseconds(micros);
  }

 private:
  Env* target_;
};

}  // namespace orvane

#endif  // ORVANE_INCLUDE_ENV_H_
