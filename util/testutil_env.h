// Environments for tests: an in-memory Env, a fault-injecting wrapper and a
// power-cut simulator. They belong to the test-support library, never to the
// engine.
//
//   MemEnv            keeps every file and directory in memory; threads and
//                     time come from a base Env. Self-contained, so tests
//                     using it touch no disk.
//   FaultInjectionEnv forwards to a target Env and makes the Nth operation of
//                     a chosen kind fail, once or from then on, with an
//                     ENOSPC-like or an I/O error.
//   CrashEnv          forwards to a target Env, remembers what was synced,
//                     and at SimulateCrash() drops everything a power cut
//                     could lose.
//   NoThreadEnv       the default Env, except that StartThread throws, as
//                     when the process cannot have another thread.
//
// All of them are thread-safe like any Env. None owns the Env it wraps; every
// file object they hand out must be deleted before the environment is.
// Typical stacking: CrashEnv over FaultInjectionEnv over MemEnv.

#ifndef ORVANE_UTIL_TESTUTIL_ENV_H_
#define ORVANE_UTIL_TESTUTIL_ENV_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "orvane/env.h"
#include "orvane/status.h"

namespace orvane {
namespace test {

// An Env whose files and directories live in memory. Deleting it deletes
// them. Semantics as on POSIX:
// - A new file needs its parent directory (CreateDir creates any missing
//   ancestors too); names without a directory part, and "/x", need none.
// - Missing files and directories give NotFound; CreateDir of an existing
//   name, DeleteDir of a non-empty directory and a second LockFile of a name
//   give IOError (the lock's first message is "lock " + name).
// - Random-access reads at or past the end return fewer bytes, without
//   error. A file deleted or renamed while open stays readable and writable
//   through the open object.
// - Sync does nothing: data is "durable" as soon as it is appended.
// Schedule, StartThread, NowMicros and SleepForMicroseconds go to base.
class MemEnv : public EnvWrapper {
 public:
  explicit MemEnv(Env* base = Env::Default());
  ~MemEnv() override;

  Status NewSequentialFile(const std::string& fname,
                           SequentialFile** result) override;
  Status NewRandomAccessFile(const std::string& fname,
                             RandomAccessFile** result) override;
  Status NewWritableFile(const std::string& fname,
                         WritableFile** result) override;
  Status NewAppendableFile(const std::string& fname,
                           WritableFile** result) override;
  bool FileExists(const std::string& fname) override;
  Status GetChildren(const std::string& dir,
                     std::vector<std::string>* result) override;
  Status DeleteFile(const std::string& fname) override;
  Status CreateDir(const std::string& dirname) override;
  Status DeleteDir(const std::string& dirname) override;
  Status GetFileSize(const std::string& fname, uint64_t* file_size) override;
  Status RenameFile(const std::string& src, const std::string& target) override;
  Status LockFile(const std::string& fname, FileLock** lock) override;
  Status UnlockFile(FileLock* lock) override;
  // "/test", created if missing.
  Status GetTestDirectory(std::string* path) override;
  // Lines in the same format as the POSIX info log, kept in memory.
  Status NewLogger(const std::string& fname, Logger** result) override;

  struct FileState;

 private:
  // Opens (creating or truncating as asked) a file; requires mu_.
  Status OpenForWriteLocked(const std::string& fname, bool truncate,
                            std::shared_ptr<FileState>* state);
  bool DirExistsLocked(const std::string& dir) const;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<FileState>> files_;  // Guarded by mu_.
  std::set<std::string> dirs_;                               // Guarded by mu_.
  std::set<std::string> locked_;                             // Guarded by mu_.
};

// The operations FaultInjectionEnv counts and can fail. kOpen stands for any
// of the five file openings, kAny for every operation listed.
enum class FaultOp {
  kNewSequentialFile,
  kNewRandomAccessFile,
  kNewWritableFile,
  kNewAppendableFile,
  kNewLogger,
  kRead,  // SequentialFile::Read and Skip, RandomAccessFile::Read.
  kAppend,
  kFlush,
  kSync,
  kClose,
  kGetChildren,
  kDeleteFile,
  kCreateDir,
  kDeleteDir,
  kGetFileSize,
  kRename,
  kLockFile,
  kUnlockFile,
  kOpen,
  kAny
};

enum class FaultError {
  kNoSpace,  // IOError(file, "No space left on device")
  kIOError   // IOError(file, "Input/output error")
};

struct FaultSpec {
  FaultOp op = FaultOp::kAny;
  // The first operation counted after InjectFault is number 1.
  int nth = 1;
  // false: only the nth operation fails. true: the nth and every later one.
  bool persistent = false;
  FaultError error = FaultError::kIOError;
  // When not empty, only operations on files whose name contains this text
  // are counted (for a rename, either name).
  std::string name_filter;
};

// Forwards to a target Env; operations matching an injected FaultSpec fail
// without reaching the target: a failed open returns null, a failed Append
// writes nothing, a failed Sync syncs nothing, a failed rename or delete
// changes nothing, a failed Close closes nothing (deleting the file object
// then drops what the target file still buffered).
class FaultInjectionEnv : public EnvWrapper {
 public:
  explicit FaultInjectionEnv(Env* target);
  ~FaultInjectionEnv() override;

  // Adds a rule; its counting starts now. Rules are independent.
  void InjectFault(const FaultSpec& spec);
  // Removes every rule.
  void ClearFaults();
  // How many rule firings (failed operations) there have been.
  int FaultsFired() const;
  // How many operations of this kind were seen since construction or
  // ResetCounts (kOpen and kAny count their groups).
  int OperationCount(FaultOp op) const;
  void ResetCounts();

  // Called by every operation, also those of the file objects handed out.
  // Returns the injected error, or OK to go on.
  Status MaybeFail(FaultOp op, const std::string& fname,
                   const std::string& other_name = std::string());

  Status NewSequentialFile(const std::string& fname,
                           SequentialFile** result) override;
  Status NewRandomAccessFile(const std::string& fname,
                             RandomAccessFile** result) override;
  Status NewWritableFile(const std::string& fname,
                         WritableFile** result) override;
  Status NewAppendableFile(const std::string& fname,
                           WritableFile** result) override;
  Status GetChildren(const std::string& dir,
                     std::vector<std::string>* result) override;
  Status DeleteFile(const std::string& fname) override;
  Status CreateDir(const std::string& dirname) override;
  Status DeleteDir(const std::string& dirname) override;
  Status GetFileSize(const std::string& fname, uint64_t* file_size) override;
  Status RenameFile(const std::string& src, const std::string& target) override;
  Status LockFile(const std::string& fname, FileLock** lock) override;
  Status UnlockFile(FileLock* lock) override;
  Status NewLogger(const std::string& fname, Logger** result) override;

 private:
  struct Rule {
    FaultSpec spec;
    int seen = 0;
  };

  mutable std::mutex mu_;
  std::vector<Rule> rules_;                // Guarded by mu_.
  std::map<FaultOp, int> counts_;          // Guarded by mu_.
  int fired_ = 0;                          // Guarded by mu_.
};

// Forwards to a target Env and models what survives a power cut, under the
// guarantees the POSIX environment gives:
// - appended data survives once a later Sync of the same file succeeded;
// - a file created by NewWritableFile or NewAppendableFile survives once it
//   has been synced (its first Sync also makes its directory entry durable);
// - RenameFile and DeleteFile are durable when they return.
// SimulateCrash() applies that to the target: every file written through
// this Env since the last crash is cut back to its last synced size, and
// deleted if its creation never became durable. Writable files opened
// before the crash are dead afterwards: every call on them fails with an
// IOError and changes nothing, so a database still holding them cannot
// write behind the crash. Delete the database, then reopen it. Info-log
// files (NewLogger) are not tracked.
class CrashEnv : public EnvWrapper {
 public:
  explicit CrashEnv(Env* target);
  ~CrashEnv() override;

  // Returns the first error of the target while cutting files back.
  Status SimulateCrash();

  // Number of crashes simulated so far.
  int crash_count() const;

  Status NewWritableFile(const std::string& fname,
                         WritableFile** result) override;
  Status NewAppendableFile(const std::string& fname,
                           WritableFile** result) override;
  Status DeleteFile(const std::string& fname) override;
  Status RenameFile(const std::string& src, const std::string& target) override;

  struct Tracked;

 private:
  Status OpenTracked(const std::string& fname, bool append,
                     WritableFile** result);

  mutable std::mutex mu_;
  // Files written since the last crash, by current name. Guarded by mu_.
  std::map<std::string, std::shared_ptr<Tracked>> tracked_;
  int crash_count_ = 0;  // Guarded by mu_.
};

// The default Env, except that StartThread throws std::system_error (as
// starting a thread does when the process is out of them).
class NoThreadEnv : public EnvWrapper {
 public:
  NoThreadEnv() : EnvWrapper(Env::Default()) {}
  void StartThread(void (*)(void*), void*) override {
    throw std::system_error(
        std::make_error_code(std::errc::resource_unavailable_try_again));
  }
};

}  // namespace test
}  // namespace orvane

#endif  // ORVANE_UTIL_TESTUTIL_ENV_H_
