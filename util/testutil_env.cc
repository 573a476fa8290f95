/*
 * Three environments for tests, each layered over another Env. MemEnv keeps files and directories
 * in maps under one mutex; its file objects share each file's bytes, so they stay usable after a
 * delete or rename. FaultInjectionEnv asks MaybeFail before passing a call on, and its file
 * wrappers do the same. CrashEnv records how much of each written file was synced, and
 * SimulateCrash cuts the files of its target back to that. Files opened through the last two point
 * back into their environment, so they must be destroyed before it.
 */
#include "util/testutil_env.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <thread>
#include <utility>

#include "orvane/slice.h"

namespace orvane {
namespace test {

namespace {

// Second message of the NotFound statuses, after the file name.
const char kNoSuchFile[] = "No such file or directory";

// "/a/b" gives "/a"; both "/a" and "a" give the empty string. DirExistsLocked takes the empty
// string as an existing directory, and the ancestor loops in CreateDir end on it.
std::string ParentDir(const std::string& name) {
  const std::string::size_type slash = name.rfind('/');
  if (slash == std::string::npos || slash == 0) return std::string();
  return name.substr(0, slash);
}

// "/a//" becomes "/a", while "/" alone is kept.
std::string StripTrailingSlashes(std::string name) {
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  return name;
}

}  // namespace

// ---------------------------------------------------------------- MemEnv

struct MemEnv::FileState {
  // Where both locks are needed, MemEnv::mu_ is taken first and this one second. The file objects
  // take only this one.
  std::mutex mu;
  std::string data;  // Guarded by mu.
};

namespace {

using FileState = MemEnv::FileState;

// Reads from a position of its own over the shared bytes. Data appended after the file was opened
// is therefore seen by later reads.
class MemSequentialFile final : public SequentialFile {
 public:
  explicit MemSequentialFile(std::shared_ptr<FileState> file)
      : file_(std::move(file)), pos_(0) {}

  Status Read(size_t n, Slice* result, char* scratch) override {
    std::lock_guard<std::mutex> guard(file_->mu);
    const std::string& data = file_->data;
    // End of file is an empty result with an OK status. The position can also lie beyond the end,
    // after a long Skip or when the file was truncated meanwhile.
    if (pos_ >= data.size()) {
      *result = Slice(scratch, 0);
      return Status::OK();
    }
    const size_t available = data.size() - static_cast<size_t>(pos_);
    // Near the end fewer than n bytes come back.
    const size_t len = std::min(n, available);
    std::memcpy(scratch, data.data() + pos_, len);
    pos_ += len;
    *result = Slice(scratch, len);
    return Status::OK();
  }

  Status Skip(uint64_t n) override {
    // Saturates where the sum would wrap round to a small position: at position 10, skipping
    // UINT64_MAX bytes leaves it at UINT64_MAX. Skipping past the end is no error; the next Read
    // just returns nothing.
    pos_ = (n > UINT64_MAX - pos_) ? UINT64_MAX : pos_ + n;
    return Status::OK();
  }

 private:
  const std::shared_ptr<FileState> file_;
  // Skip changes it without a lock, so one reader object must not be used by two threads at once.
  uint64_t pos_;
};

// Keeps no position, so several threads may read through one object; the file's mutex covers each
// copy.
class MemRandomAccessFile final : public RandomAccessFile {
 public:
  explicit MemRandomAccessFile(std::shared_ptr<FileState> file)
      : file_(std::move(file)) {}

  Status Read(uint64_t offset, size_t n, Slice* result,
              char* scratch) const override {
    std::lock_guard<std::mutex> guard(file_->mu);
    const std::string& data = file_->data;
    // Must come before the subtraction below, which would wrap for an offset past the end.
    if (offset >= data.size()) {
      *result = Slice(scratch, 0);
      return Status::OK();
    }
    // In a 10-byte file, offset 8 with n = 5 yields 2 bytes.
    const size_t len =
        std::min(n, data.size() - static_cast<size_t>(offset));
    std::memcpy(scratch, data.data() + offset, len);
    *result = Slice(scratch, len);
    return Status::OK();
  }

 private:
  const std::shared_ptr<FileState> file_;
};

// Appends straight to the shared bytes without a buffer, so readers see the data at once. Being
// closed is a property of this object, not of the file, which other objects may still write.
class MemWritableFile final : public WritableFile {
 public:
  MemWritableFile(std::string name, std::shared_ptr<FileState> file)
      : name_(std::move(name)), file_(std::move(file)), closed_(false) {}

  Status Append(const Slice& data) override {
    if (closed_) return Status::IOError(name_, "file is closed");
    std::lock_guard<std::mutex> guard(file_->mu);
    file_->data.append(data.data(), data.size());
    return Status::OK();
  }
  Status Close() override {
    // A second Close succeeds as well.
    closed_ = true;
    return Status::OK();
  }
  Status Flush() override {
    // There is nothing to push out; only use after Close is reported.
    return closed_ ? Status::IOError(name_, "file is closed") : Status::OK();
  }
  Status Sync() override { return Flush(); }

 private:
  const std::string name_;
  const std::shared_ptr<FileState> file_;
  bool closed_;
};

// The info-log line format of the POSIX environment.
class MemLogger final : public Logger {
 public:
  explicit MemLogger(std::shared_ptr<FileState> file) : file_(std::move(file)) {}

  // Builds the whole line first and takes the file's mutex just for the append, so lines from
  // several threads do not mix.
  void Logv(const char* format, std::va_list ap) override {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const int milliseconds = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            now.time_since_epoch())
            .count() %
        1000);
    struct std::tm t;
#if defined(_WIN32)
    ::localtime_s(&t, &seconds);
#else
    ::localtime_r(&seconds, &t);
#endif
    std::ostringstream thread_stream;
    thread_stream << std::this_thread::get_id();
    std::string thread_id = thread_stream.str().substr(0, 32);

    // With a four-digit year the header takes at most 60 characters: 27 for the time and its
    // space, 32 for the thread, and one more space.
    char header[100];
    std::snprintf(header, sizeof(header),
                  "%04d/%02d/%02d-%02d:%02d:%02d.%06d %s ", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                  milliseconds * 1000,
                  thread_id.c_str());
    std::string line(header);
    std::va_list copy;
    va_copy(copy, ap);
    // A first pass only measures the message, a second writes it. Each pass uses its own copy of
    // the argument list, because vsnprintf leaves the one it is given unusable.
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // An empty message or a format the library rejects leaves only the header.
    if (n > 0) {
      // One extra byte takes the NUL that vsnprintf writes; the resize below cuts it off again.
      std::string message(static_cast<size_t>(n) + 1, '\0');
      va_copy(copy, ap);
      std::vsnprintf(&message[0], message.size(), format, copy);
      va_end(copy);
      message.resize(static_cast<size_t>(n));
      line += message;
    }
    // The header makes the line non-empty, so back() is valid.
    if (line.back() != '\n') line.push_back('\n');
    std::lock_guard<std::mutex> guard(file_->mu);
    file_->data += line;
  }

 private:
  const std::shared_ptr<FileState> file_;
};

// Only carries the name. What makes a file locked is the entry in MemEnv::locked_, which
// UnlockFile finds through this name.
class MemFileLock final : public FileLock {
 public:
  explicit MemFileLock(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

 private:
  const std::string name_;
};

}  // namespace

MemEnv::MemEnv(Env* base) : EnvWrapper(base) {}

MemEnv::~MemEnv() = default;

// The caller holds mu_. The root and the empty parent of a top-level name exist without an entry
// in dirs_.
bool MemEnv::DirExistsLocked(const std::string& dir) const {
  return dir.empty() || dir == "/" || dirs_.count(dir) > 0;
}

// Common start of the writable files, the logger and LockFile; the caller holds mu_. An existing
// file keeps its FileState even when truncated, so objects opened on it earlier see the change. A
// missing file is created, but only in a directory that exists.
Status MemEnv::OpenForWriteLocked(const std::string& fname, bool truncate,
                                  std::shared_ptr<FileState>* state) {
  if (dirs_.count(fname) > 0) {
    return Status::IOError(fname, "Is a directory");
  }
  auto it = files_.find(fname);
  if (it == files_.end()) {
    if (!DirExistsLocked(ParentDir(fname))) {
      return Status::NotFound(fname, kNoSuchFile);
    }
    *state = std::make_shared<FileState>();
    files_[fname] = *state;
    return Status::OK();
  }
  *state = it->second;
  if (truncate) {
    // Readers and writers of an open file do not hold mu_, so the file's own mutex is needed to
    // clear it.
    std::lock_guard<std::mutex> guard((*state)->mu);
    (*state)->data.clear();
  }
  return Status::OK();
}

// The new reader shares ownership of the contents, so deleting the file does not invalidate it. On
// failure *result is null.
Status MemEnv::NewSequentialFile(const std::string& fname,
                                 SequentialFile** result) {
  std::lock_guard<std::mutex> guard(mu_);
  *result = nullptr;
  auto it = files_.find(fname);
  if (it == files_.end()) return Status::NotFound(fname, kNoSuchFile);
  *result = new MemSequentialFile(it->second);
  return Status::OK();
}

Status MemEnv::NewRandomAccessFile(const std::string& fname,
                                   RandomAccessFile** result) {
  std::lock_guard<std::mutex> guard(mu_);
  *result = nullptr;
  auto it = files_.find(fname);
  if (it == files_.end()) return Status::NotFound(fname, kNoSuchFile);
  *result = new MemRandomAccessFile(it->second);
  return Status::OK();
}

Status MemEnv::NewWritableFile(const std::string& fname,
                               WritableFile** result) {
  std::lock_guard<std::mutex> guard(mu_);
  *result = nullptr;
  std::shared_ptr<FileState> state;
  // The true asks for truncation, which also empties the file for those who already have it open.
  Status s = OpenForWriteLocked(fname, true, &state);
  if (s.ok()) *result = new MemWritableFile(fname, std::move(state));
  return s;
}

Status MemEnv::NewAppendableFile(const std::string& fname,
                                 WritableFile** result) {
  std::lock_guard<std::mutex> guard(mu_);
  *result = nullptr;
  std::shared_ptr<FileState> state;
  // Existing contents are kept, and a missing file is created rather than reported.
  Status s = OpenForWriteLocked(fname, false, &state);
  if (s.ok()) *result = new MemWritableFile(fname, std::move(state));
  return s;
}

bool MemEnv::FileExists(const std::string& fname) {
  std::lock_guard<std::mutex> guard(mu_);
  // Only the directory lookup ignores trailing slashes: "/a/" finds a directory "/a" but not a
  // file "/a".
  return files_.count(fname) > 0 || dirs_.count(StripTrailingSlashes(fname)) > 0;
}

// Adds the direct children, files first and then directories, to whatever *result already holds.
Status MemEnv::GetChildren(const std::string& dir_in,
                           std::vector<std::string>* result) {
  const std::string dir = StripTrailingSlashes(dir_in);
  std::lock_guard<std::mutex> guard(mu_);
  if (!DirExistsLocked(dir)) {
    return Status::NotFound(dir_in, kNoSuchFile);
  }
  // The slash at the end keeps "/ab" from counting as part of "/a". The root already ends in one.
  const std::string prefix = (dir == "/") ? dir : dir + "/";
  auto add_direct_child = [&](const std::string& name) {
    // For prefix "/a/", "/a/b" yields "b", while "/a/b/c" has a further slash and is left out.
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        name.find('/', prefix.size()) == std::string::npos) {
      result->push_back(name.substr(prefix.size()));
    }
  };
  for (const auto& entry : files_) add_direct_child(entry.first);
  for (const auto& d : dirs_) add_direct_child(d);
  return Status::OK();
}

Status MemEnv::DeleteFile(const std::string& fname) {
  std::lock_guard<std::mutex> guard(mu_);
  if (dirs_.count(fname) > 0) return Status::IOError(fname, "Is a directory");
  // Removes the name only; file objects that are still open keep the contents alive.
  if (files_.erase(fname) == 0) return Status::NotFound(fname, kNoSuchFile);
  return Status::OK();
}

Status MemEnv::CreateDir(const std::string& dirname_in) {
  const std::string dirname = StripTrailingSlashes(dirname_in);
  std::lock_guard<std::mutex> guard(mu_);
  // An existing directory is an error, and so is a file of that name.
  if (dirname.empty() || DirExistsLocked(dirname) || files_.count(dirname) > 0) {
    return Status::IOError(dirname_in, "File exists");
  }
  // Missing ancestors are created too.
  for (std::string d = dirname; !d.empty(); d = ParentDir(d)) {
    // All ancestors are checked before the loop below inserts the first one, so a failure leaves
    // dirs_ unchanged.
    if (files_.count(d) > 0) return Status::IOError(d, "Not a directory");
  }
  // "/a/b/c" adds "/a/b/c", "/a/b" and "/a"; the parent of "/a" is empty and ends the loop.
  for (std::string d = dirname; !d.empty(); d = ParentDir(d)) {
    dirs_.insert(d);
  }
  return Status::OK();
}

// Only an empty directory can go: one file or directory anywhere below it is enough to refuse.
Status MemEnv::DeleteDir(const std::string& dirname_in) {
  const std::string dirname = StripTrailingSlashes(dirname_in);
  std::lock_guard<std::mutex> guard(mu_);
  if (dirs_.count(dirname) == 0) return Status::NotFound(dirname_in, kNoSuchFile);
  // With the slash, a sibling such as "/ab" does not make "/a" look occupied.
  const std::string prefix = dirname + "/";
  auto under = [&](const std::string& name) {
    return name.compare(0, prefix.size(), prefix) == 0;
  };
  for (const auto& entry : files_) {
    if (under(entry.first)) return Status::IOError(dirname_in, "Directory not empty");
  }
  for (const auto& d : dirs_) {
    if (under(d)) return Status::IOError(dirname_in, "Directory not empty");
  }
  dirs_.erase(dirname);
  return Status::OK();
}

Status MemEnv::GetFileSize(const std::string& fname, uint64_t* file_size) {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = files_.find(fname);
  if (it == files_.end()) {
    *file_size = 0;
    return Status::NotFound(fname, kNoSuchFile);
  }
  // Appends run without mu_, so the size has to be read under the file's mutex.
  std::lock_guard<std::mutex> file_guard(it->second->mu);
  *file_size = it->second->data.size();
  return Status::OK();
}

// Replaces a file already at target; objects open on the replaced file keep its old contents, and
// those open on src follow their data to the new name.
Status MemEnv::RenameFile(const std::string& src, const std::string& target) {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = files_.find(src);
  if (it == files_.end()) return Status::NotFound(src, kNoSuchFile);
  if (!DirExistsLocked(ParentDir(target))) return Status::NotFound(src, kNoSuchFile);
  if (dirs_.count(target) > 0) return Status::IOError(src, "Is a directory");
  if (src == target) return Status::OK();
  // Taken before the erase, which invalidates the iterator and drops the map's reference.
  std::shared_ptr<FileState> state = it->second;
  files_.erase(it);
  files_[target] = std::move(state);
  return Status::OK();
}

// Creates the file if needed and leaves existing contents alone. The lock is tied to the name
// within this MemEnv, and a second attempt fails at once instead of waiting.
Status MemEnv::LockFile(const std::string& fname, FileLock** lock) {
  std::lock_guard<std::mutex> guard(mu_);
  *lock = nullptr;
  std::shared_ptr<FileState> state;
  Status s = OpenForWriteLocked(fname, false, &state);
  if (!s.ok()) return s;
  // Made first: out of memory, the file stays unlocked.
  std::unique_ptr<MemFileLock> result(new MemFileLock(fname));
  // insert reports false in second when the name is already present, which means the lock is held.
  if (!locked_.insert(fname).second) {
    return Status::IOError("lock " + fname, "already held by process");
  }
  *lock = result.release();
  return Status::OK();
}

// The lock must come from this class's LockFile, as the cast is unchecked. Success destroys it; on
// failure it still belongs to the caller.
Status MemEnv::UnlockFile(FileLock* lock) {
  MemFileLock* mem_lock = static_cast<MemFileLock*>(lock);
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (locked_.erase(mem_lock->name()) == 0) {
      return Status::IOError("unlock " + mem_lock->name(), "not locked");
    }
  }
  delete mem_lock;
  return Status::OK();
}

Status MemEnv::GetTestDirectory(std::string* path) {
  *path = "/test";
  // Takes mu_ itself, so this method must not hold it.
  CreateDir(*path);  // May exist already.
  return Status::OK();
}

Status MemEnv::NewLogger(const std::string& fname, Logger** result) {
  std::lock_guard<std::mutex> guard(mu_);
  *result = nullptr;
  std::shared_ptr<FileState> state;
  // Opening a log of the same name again starts it empty.
  Status s = OpenForWriteLocked(fname, true, &state);
  if (s.ok()) *result = new MemLogger(std::move(state));
  return s;
}

// ----------------------------------------------------- FaultInjectionEnv

namespace {

// The operations that a kOpen rule covers and that MaybeFail also counts under kOpen.
bool IsOpen(FaultOp op) {
  return op == FaultOp::kNewSequentialFile ||
         op == FaultOp::kNewRandomAccessFile ||
         op == FaultOp::kNewWritableFile || op == FaultOp::kNewAppendableFile ||
         op == FaultOp::kNewLogger;
}

// A rule applies to every operation, to the group of opens, or to exactly one operation.
bool Matches(FaultOp rule_op, FaultOp op) {
  return rule_op == FaultOp::kAny || rule_op == op ||
         (rule_op == FaultOp::kOpen && IsOpen(op));
}

// The texts are the usual POSIX ones for a full disk and an I/O error. Both are IOError statuses
// and differ in the message alone.
Status InjectedError(FaultError error, const std::string& fname) {
  switch (error) {
    case FaultError::kNoSpace:
      return Status::IOError(fname, "No space left on device");
    case FaultError::kIOError:
      break;
  }
  return Status::IOError(fname, "Input/output error");
}

// Asks the environment before each call, and an injected error keeps the call from reaching the
// target. Owns the target, but only borrows the environment.
class FaultSequentialFile final : public SequentialFile {
 public:
  FaultSequentialFile(FaultInjectionEnv* env, std::string name,
                      SequentialFile* target)
      : env_(env), name_(std::move(name)), target_(target) {}
  ~FaultSequentialFile() override { delete target_; }

  Status Read(size_t n, Slice* result, char* scratch) override {
    Status s = env_->MaybeFail(FaultOp::kRead, name_);
    if (!s.ok()) {
      *result = Slice(scratch, 0);
      return s;
    }
    return target_->Read(n, result, scratch);
  }
  Status Skip(uint64_t n) override {
    // Skips count as reads, so they move a kRead rule towards its nth match too.
    Status s = env_->MaybeFail(FaultOp::kRead, name_);
    return s.ok() ? target_->Skip(n) : s;
  }

 private:
  FaultInjectionEnv* const env_;
  const std::string name_;
  SequentialFile* const target_;
};

// As with the sequential wrapper, the fault check precedes the real read. An injected failure
// hands back an empty slice.
class FaultRandomAccessFile final : public RandomAccessFile {
 public:
  FaultRandomAccessFile(FaultInjectionEnv* env, std::string name,
                        RandomAccessFile* target)
      : env_(env), name_(std::move(name)), target_(target) {}
  ~FaultRandomAccessFile() override { delete target_; }

  Status Read(uint64_t offset, size_t n, Slice* result,
              char* scratch) const override {
    Status s = env_->MaybeFail(FaultOp::kRead, name_);
    if (!s.ok()) {
      *result = Slice(scratch, 0);
      return s;
    }
    return target_->Read(offset, n, result, scratch);
  }

 private:
  FaultInjectionEnv* const env_;
  const std::string name_;
  RandomAccessFile* const target_;
};

// An injected failure acts as if the operation had not begun: a failed Append adds no bytes, and a
// failed Sync does not sync the target.
class FaultWritableFile final : public WritableFile {
 public:
  FaultWritableFile(FaultInjectionEnv* env, std::string name,
                    WritableFile* target)
      : env_(env), name_(std::move(name)), target_(target) {}
  ~FaultWritableFile() override { delete target_; }

  Status Append(const Slice& data) override {
    Status s = env_->MaybeFail(FaultOp::kAppend, name_);
    return s.ok() ? target_->Append(data) : s;
  }
  Status Close() override {
    // After an injected failure the target has not been closed; deleting it in the destructor is
    // then its end.
    Status s = env_->MaybeFail(FaultOp::kClose, name_);
    return s.ok() ? target_->Close() : s;
  }
  Status Flush() override {
    Status s = env_->MaybeFail(FaultOp::kFlush, name_);
    return s.ok() ? target_->Flush() : s;
  }
  Status Sync() override {
    Status s = env_->MaybeFail(FaultOp::kSync, name_);
    return s.ok() ? target_->Sync() : s;
  }

 private:
  FaultInjectionEnv* const env_;
  const std::string name_;
  WritableFile* const target_;
};

}  // namespace

FaultInjectionEnv::FaultInjectionEnv(Env* target) : EnvWrapper(target) {}

FaultInjectionEnv::~FaultInjectionEnv() = default;

void FaultInjectionEnv::InjectFault(const FaultSpec& spec) {
  std::lock_guard<std::mutex> guard(mu_);
  // The match count starts at 0, so nth is counted from this call and earlier operations do not
  // matter.
  rules_.push_back(Rule{spec, 0});
}

// Removes the rules only; the operation counts and the number of fired faults stay.
void FaultInjectionEnv::ClearFaults() {
  std::lock_guard<std::mutex> guard(mu_);
  rules_.clear();
}

int FaultInjectionEnv::FaultsFired() const {
  std::lock_guard<std::mutex> guard(mu_);
  return fired_;
}

// An operation that has not occurred gives 0. Injected failures are included, since MaybeFail
// counts before it looks at the rules.
int FaultInjectionEnv::OperationCount(FaultOp op) const {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = counts_.find(op);
  return it == counts_.end() ? 0 : it->second;
}

// Each rule has a match count of its own, so this does not alter when a rule fires.
void FaultInjectionEnv::ResetCounts() {
  std::lock_guard<std::mutex> guard(mu_);
  counts_.clear();
}

// Decides the fate of one operation: counts it, lets every rule see it, and returns either OK or
// the error to report. The mutex makes this one step, so operations on several threads get
// distinct positions in the count.
Status FaultInjectionEnv::MaybeFail(FaultOp op, const std::string& fname,
                                    const std::string& other_name) {
  std::lock_guard<std::mutex> guard(mu_);
  counts_[op]++;
  // One open therefore shows up three times: under its own name, under kOpen and under kAny.
  if (IsOpen(op)) counts_[FaultOp::kOpen]++;
  counts_[FaultOp::kAny]++;
  Status result;
  // The loop goes on after a rule has fired, so that the match counts of later rules stay right.
  for (Rule& rule : rules_) {
    if (!Matches(rule.spec.op, op)) continue;
    const std::string& filter = rule.spec.name_filter;
    // The filter is a substring of either name; an empty one accepts all names.
    if (!filter.empty() && fname.find(filter) == std::string::npos &&
        other_name.find(filter) == std::string::npos) {
      continue;
    }
    rule.seen++;
    // nth counts from 1. With nth = 3, a plain rule fails the third match only, a persistent one
    // the third and all after it.
    const bool fire = rule.spec.persistent ? rule.seen >= rule.spec.nth
                                           : rule.seen == rule.spec.nth;
    // If two rules fire on one operation, the earlier rule supplies the error and only one fault
    // is counted.
    if (fire && result.ok()) {
      result = InjectedError(rule.spec.error, fname);
      fired_++;
    }
  }
  return result;
}

// Two failures are possible, injected or from the target, and *result is null after either. On
// success the wrapper takes over the target's file.
Status FaultInjectionEnv::NewSequentialFile(const std::string& fname,
                                            SequentialFile** result) {
  *result = nullptr;
  Status s = MaybeFail(FaultOp::kNewSequentialFile, fname);
  if (!s.ok()) return s;
  SequentialFile* file;
  s = target()->NewSequentialFile(fname, &file);
  if (s.ok()) *result = new FaultSequentialFile(this, fname, file);
  return s;
}

Status FaultInjectionEnv::NewRandomAccessFile(const std::string& fname,
                                              RandomAccessFile** result) {
  *result = nullptr;
  Status s = MaybeFail(FaultOp::kNewRandomAccessFile, fname);
  if (!s.ok()) return s;
  RandomAccessFile* file;
  s = target()->NewRandomAccessFile(fname, &file);
  if (s.ok()) *result = new FaultRandomAccessFile(this, fname, file);
  return s;
}

Status FaultInjectionEnv::NewWritableFile(const std::string& fname,
                                          WritableFile** result) {
  *result = nullptr;
  // Comes before the target is called, so an injected failure neither creates nor truncates the
  // file.
  Status s = MaybeFail(FaultOp::kNewWritableFile, fname);
  if (!s.ok()) return s;
  WritableFile* file;
  s = target()->NewWritableFile(fname, &file);
  if (s.ok()) *result = new FaultWritableFile(this, fname, file);
  return s;
}

Status FaultInjectionEnv::NewAppendableFile(const std::string& fname,
                                            WritableFile** result) {
  *result = nullptr;
  // An injected failure leaves the target's file as it was.
  Status s = MaybeFail(FaultOp::kNewAppendableFile, fname);
  if (!s.ok()) return s;
  WritableFile* file;
  s = target()->NewAppendableFile(fname, &file);
  if (s.ok()) *result = new FaultWritableFile(this, fname, file);
  return s;
}

Status FaultInjectionEnv::GetChildren(const std::string& dir,
                                      std::vector<std::string>* result) {
  // The rule's name filter is matched against the directory's name here.
  Status s = MaybeFail(FaultOp::kGetChildren, dir);
  return s.ok() ? target()->GetChildren(dir, result) : s;
}

Status FaultInjectionEnv::DeleteFile(const std::string& fname) {
  Status s = MaybeFail(FaultOp::kDeleteFile, fname);
  return s.ok() ? target()->DeleteFile(fname) : s;
}

Status FaultInjectionEnv::CreateDir(const std::string& dirname) {
  Status s = MaybeFail(FaultOp::kCreateDir, dirname);
  return s.ok() ? target()->CreateDir(dirname) : s;
}

Status FaultInjectionEnv::DeleteDir(const std::string& dirname) {
  Status s = MaybeFail(FaultOp::kDeleteDir, dirname);
  return s.ok() ? target()->DeleteDir(dirname) : s;
}

Status FaultInjectionEnv::GetFileSize(const std::string& fname,
                                      uint64_t* file_size) {
  // An injected failure reports size 0 along with the error.
  Status s = MaybeFail(FaultOp::kGetFileSize, fname);
  if (!s.ok()) {
    *file_size = 0;
    return s;
  }
  return target()->GetFileSize(fname, file_size);
}

Status FaultInjectionEnv::RenameFile(const std::string& src,
                                     const std::string& target_name) {
  // Passing both names lets a filter match the old or the new one; the error message carries the
  // old one.
  Status s = MaybeFail(FaultOp::kRename, src, target_name);
  return s.ok() ? target()->RenameFile(src, target_name) : s;
}

Status FaultInjectionEnv::LockFile(const std::string& fname, FileLock** lock) {
  *lock = nullptr;
  Status s = MaybeFail(FaultOp::kLockFile, fname);
  // The target's own lock object is returned unwrapped, which is why UnlockFile can hand it
  // straight back.
  return s.ok() ? target()->LockFile(fname, lock) : s;
}

Status FaultInjectionEnv::UnlockFile(FileLock* lock) {
  // The lock is passed without a file name, so a name filter has nothing to match here. If the
  // fault fires, the file remains locked.
  Status s = MaybeFail(FaultOp::kUnlockFile, std::string());
  return s.ok() ? target()->UnlockFile(lock) : s;
}

Status FaultInjectionEnv::NewLogger(const std::string& fname,
                                    Logger** result) {
  *result = nullptr;
  Status s = MaybeFail(FaultOp::kNewLogger, fname);
  // The logger is not wrapped: opening it can fail by injection, but its writes are not counted or
  // failed.
  return s.ok() ? target()->NewLogger(fname, result) : s;
}

// -------------------------------------------------------------- CrashEnv

struct CrashEnv::Tracked {
  uint64_t size = 0;         // Bytes appended so far.
  uint64_t synced_size = 0;  // Bytes covered by the last successful Sync.
  // Whether the name itself survives a crash. For a newly created file this becomes true at its
  // first successful Sync.
  bool durable_entry = false;
  bool dead = false;  // Set at a crash; the open file object is dead.
};

namespace {

// Forwards to the target under the environment's mutex and notes what was written and synced. Its
// record is shared with CrashEnv, which marks it dead at a crash; from then on the calls fail
// without touching the target.
class CrashWritableFile final : public WritableFile {
 public:
  CrashWritableFile(std::mutex* mu, std::string name,
                    std::shared_ptr<CrashEnv::Tracked> tracked,
                    WritableFile* target)
      : mu_(mu),
        name_(std::move(name)),
        tracked_(std::move(tracked)),
        target_(target) {}
  // Deleting the target closes it without flushing its buffer.
  ~CrashWritableFile() override { delete target_; }

  Status Append(const Slice& data) override {
    std::lock_guard<std::mutex> guard(*mu_);
    if (tracked_->dead) return Dead();
    Status s = target_->Append(data);
    // Only successful appends count towards the size.
    if (s.ok()) tracked_->size += data.size();
    return s;
  }
  Status Close() override {
    std::lock_guard<std::mutex> guard(*mu_);
    if (tracked_->dead) return Dead();
    return target_->Close();
  }
  Status Flush() override {
    std::lock_guard<std::mutex> guard(*mu_);
    if (tracked_->dead) return Dead();
    return target_->Flush();
  }
  Status Sync() override {
    std::lock_guard<std::mutex> guard(*mu_);
    if (tracked_->dead) return Dead();
    Status s = target_->Sync();
    if (s.ok()) {
      // Appending 100 bytes, syncing and appending 50 more leaves size 150 and synced_size 100,
      // and a crash cuts the file to 100. Flush does not move this mark.
      tracked_->synced_size = tracked_->size;
      tracked_->durable_entry = true;
    }
    return s;
  }

 private:
  Status Dead() const {
    return Status::IOError(name_, "file belongs to a simulated crash");
  }

  // CrashEnv's mutex: file calls run while SimulateCrash cannot.
  std::mutex* const mu_;
  const std::string name_;
  const std::shared_ptr<CrashEnv::Tracked> tracked_;
  WritableFile* const target_;
};

}  // namespace

CrashEnv::CrashEnv(Env* target) : EnvWrapper(target) {}

CrashEnv::~CrashEnv() = default;

int CrashEnv::crash_count() const {
  std::lock_guard<std::mutex> guard(mu_);
  return crash_count_;
}

// Opens the file in the target and starts a record of what a crash would leave of it. The mutex is
// held throughout, so no crash can fall between the opening and the recording.
Status CrashEnv::OpenTracked(const std::string& fname, bool append,
                             WritableFile** result) {
  *result = nullptr;
  std::lock_guard<std::mutex> guard(mu_);
  auto previous = tracked_.find(fname);
  // Has to be asked before the open below, which creates the file.
  const bool existed = target()->FileExists(fname);
  uint64_t existing_size = 0;
  if (append && existed) {
    Status s = target()->GetFileSize(fname, &existing_size);
    if (!s.ok()) return s;
  }
  WritableFile* file;
  Status s = append ? target()->NewAppendableFile(fname, &file)
                    : target()->NewWritableFile(fname, &file);
  if (!s.ok()) return s;

  auto tracked = std::make_shared<Tracked>();
  if (previous != tracked_.end()) {
    // Reopening a file written since the last crash keeps what is durable
    // about it.
    tracked->durable_entry = previous->second->durable_entry;
    // Truncation gives up the synced contents, so until the next Sync a crash leaves at most an
    // empty file.
    tracked->synced_size =
        append ? previous->second->synced_size : 0;
  } else {
    // A file without a record counts as fully durable. Appending 20 bytes to one of 80 without a
    // Sync and then crashing gives 80 again.
    tracked->durable_entry = existed;
    tracked->synced_size = append ? existing_size : 0;
  }
  tracked->size = append ? existing_size : 0;
  // Stored before the next statement moves the pointer into the file object; both then share one
  // record.
  tracked_[fname] = tracked;
  *result = new CrashWritableFile(&mu_, fname, std::move(tracked), file);
  return Status::OK();
}

Status CrashEnv::NewWritableFile(const std::string& fname,
                                 WritableFile** result) {
  return OpenTracked(fname, false, result);
}

Status CrashEnv::NewAppendableFile(const std::string& fname,
                                   WritableFile** result) {
  return OpenTracked(fname, true, result);
}

Status CrashEnv::DeleteFile(const std::string& fname) {
  std::lock_guard<std::mutex> guard(mu_);
  // Deletion counts as durable at once: a crash does not bring the file back.
  Status s = target()->DeleteFile(fname);
  if (s.ok()) tracked_.erase(fname);
  return s;
}

// The new name takes effect immediately, but the data gets no more durable by it. A file that was
// created and renamed without a Sync is still deleted by a crash, under its new name.
Status CrashEnv::RenameFile(const std::string& src,
                            const std::string& target_name) {
  std::lock_guard<std::mutex> guard(mu_);
  Status s = target()->RenameFile(src, target_name);
  // For equal names the code below would store the record and then erase it, losing track of the
  // file.
  if (s.ok() && src != target_name) {
    auto it = tracked_.find(src);
    if (it != tracked_.end()) {
      // Also replaces any record of the file that was overwritten.
      tracked_[target_name] = it->second;
      tracked_.erase(src);
    } else {
      // The target is now a file this Env never wrote: durable as it is.
      tracked_.erase(target_name);
    }
  }
  return s;
}

// Brings each tracked file in the target back to its durable state and disables the file objects
// that share the records. One failure does not stop the rest; the first error is returned. The
// work goes to target() directly, because this class's own methods would lock mu_ a second time.
Status CrashEnv::SimulateCrash() {
  std::lock_guard<std::mutex> guard(mu_);
  Status result;
  for (auto& entry : tracked_) {
    const std::string& name = entry.first;
    Tracked* t = entry.second.get();
    t->dead = true;
    Status s;
    // A new file that was never synced disappears altogether, name included.
    if (!t->durable_entry) {
      s = target()->DeleteFile(name);
      // Already gone is the wanted outcome.
      if (s.IsNotFound()) s = Status::OK();
    } else {
      uint64_t size = 0;
      s = target()->GetFileSize(name, &size);
      // A file no longer than its synced part is left as it is.
      if (s.ok() && size > t->synced_size) {
        std::string contents;
        s = ReadFileToString(target(), name, &contents);
        if (s.ok()) {
          // The minimum lets resize only shorten: if fewer bytes were read than were synced, no
          // zero bytes are added.
          contents.resize(std::min<uint64_t>(contents.size(), t->synced_size));
          // The shortened contents replace the whole file.
          s = WriteStringToFileSync(target(), contents, name);
        }
      }
    }
    if (result.ok() && !s.ok()) result = s;
  }
  // Without records, the surviving files count as fully durable when they are next opened.
  tracked_.clear();
  // Counted even if restoring some file failed.
  crash_count_++;
  return result;
}

}  // namespace test
}  // namespace orvane
