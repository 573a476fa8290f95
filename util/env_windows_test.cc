// Tests of what is particular to the Windows environment: the mmap budget,
// error mapping, locks, directory listing, renames and the info-log line
// format. The shared Env contract suite covers the rest.

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "orvane/env.h"
#include "orvane/slice.h"
#include "orvane/status.h"
#include "util/env_windows_test_helper.h"
#include "util/testutil.h"
#include "util/windows_logger.h"

namespace orvane {
namespace {

// Two mapped files at most, so that the fallback to positional reads shows.
// Runs before main(), before anything builds the environment.
constexpr int kTestMmapLimit = 2;
const bool kMmapLimitSet = [] {
  EnvWindowsTestHelper::SetReadOnlyMMapLimit(kTestMmapLimit);
  return true;
}();

class EnvWindowsTest : public testing::Test {
 protected:
  EnvWindowsTest()
      : env_(Env::Default()), dir_(test::NewTempDir("env_windows")) {}

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string Contents(const std::string& fname) {
    std::string data;
    EXPECT_TRUE(ReadFileToString(env_, fname, &data).ok()) << fname;
    return data;
  }

  Env* const env_;
  const std::string dir_;
};

// Whether result points into scratch[0, n).
bool PointsInto(const Slice& result, const char* scratch, size_t n) {
  return result.data() >= scratch && result.data() + result.size() <= scratch + n;
}

TEST_F(EnvWindowsTest, MmapLimitFallsBackToPositionalReads) {
  ASSERT_TRUE(kMmapLimitSet);
  const std::string data(100, 'x');
  for (const char* name : {"f1", "f2", "f3", "f4"}) {
    ASSERT_TRUE(WriteStringToFile(env_, data, Path(name)).ok());
  }
  ASSERT_TRUE(WriteStringToFile(env_, "", Path("empty")).ok());

  char scratch[200];
  Slice result;

  // An empty file cannot be mapped: it reads nothing and gives its mmap
  // unit back.
  RandomAccessFile* empty = nullptr;
  ASSERT_TRUE(env_->NewRandomAccessFile(Path("empty"), &empty).ok());
  ASSERT_NE(empty, nullptr);
  ASSERT_TRUE(empty->Read(0, 10, &result, scratch).ok());
  EXPECT_EQ(result.size(), 0u);

  std::vector<std::unique_ptr<RandomAccessFile>> files;
  for (const char* name : {"f1", "f2", "f3"}) {
    RandomAccessFile* file = nullptr;
    ASSERT_TRUE(env_->NewRandomAccessFile(Path(name), &file).ok()) << name;
    files.emplace_back(file);
  }
  // Two mapped views (no copy), then positional reads into scratch.
  for (size_t i = 0; i < files.size(); i++) {
    ASSERT_TRUE(files[i]->Read(10, 20, &result, scratch).ok());
    EXPECT_EQ(result.ToString(), std::string(20, 'x'));
    EXPECT_EQ(PointsInto(result, scratch, sizeof(scratch)), i >= 2) << i;
  }

  // Closing a mapped file gives its unit back.
  files.erase(files.begin());
  RandomAccessFile* file = nullptr;
  ASSERT_TRUE(env_->NewRandomAccessFile(Path("f4"), &file).ok());
  files.emplace_back(file);
  ASSERT_TRUE(file->Read(0, 100, &result, scratch).ok());
  EXPECT_FALSE(PointsInto(result, scratch, sizeof(scratch)));

  // The empty file's handle is closed with its object: it can be deleted.
  delete empty;
  EXPECT_TRUE(env_->DeleteFile(Path("empty")).ok());
}

TEST_F(EnvWindowsTest, RandomAccessReadsAtAndPastTheEnd) {
  ASSERT_TRUE(WriteStringToFile(env_, std::string(100, 'y'), Path("m")).ok());
  ASSERT_TRUE(WriteStringToFile(env_, std::string(100, 'y'), Path("p")).ok());
  // Take the whole mmap budget so that the second file reads positionally.
  RandomAccessFile* holder1 = nullptr;
  RandomAccessFile* holder2 = nullptr;
  ASSERT_TRUE(env_->NewRandomAccessFile(Path("m"), &holder1).ok());
  std::unique_ptr<RandomAccessFile> mapped(holder1);
  ASSERT_TRUE(env_->NewRandomAccessFile(Path("m"), &holder2).ok());
  std::unique_ptr<RandomAccessFile> mapped2(holder2);
  RandomAccessFile* holder3 = nullptr;
  ASSERT_TRUE(env_->NewRandomAccessFile(Path("p"), &holder3).ok());
  std::unique_ptr<RandomAccessFile> positional(holder3);

  char scratch[64];
  Slice result;
  ASSERT_TRUE(mapped->Read(0, 1, &result, scratch).ok());
  ASSERT_FALSE(PointsInto(result, scratch, sizeof(scratch)));

  struct Case {
    uint64_t offset;
    size_t n;
    bool mapped_ok;         // The mapped view refuses reads beyond its end.
    size_t positional_size; // Positional reads come back short instead.
  };
  const Case cases[] = {
      {90, 10, true, 10},
      {100, 0, true, 0},
      {90, 20, false, 10},
      {100, 1, false, 0},
      {101, 0, false, 0},
      // offset + n wraps around in 64 bits.
      {UINT64_MAX, 2, false, 0},
      {2, SIZE_MAX - 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " n " << c.n);
    Status s = mapped->Read(c.offset, c.n, &result, scratch);
    EXPECT_EQ(s.ok(), c.mapped_ok) << s.ToString();
    if (s.ok()) {
      EXPECT_EQ(result.size(), c.n);
    } else {
      EXPECT_TRUE(s.IsIOError());
      EXPECT_EQ(result.size(), 0u);
      EXPECT_NE(s.ToString().find(Path("m")), std::string::npos);
    }
    if (c.n <= sizeof(scratch) && c.offset != UINT64_MAX) {
      s = positional->Read(c.offset, c.n, &result, scratch);
      EXPECT_TRUE(s.ok()) << s.ToString();
      EXPECT_EQ(result.size(), c.positional_size);
    }
  }
}

TEST_F(EnvWindowsTest, MissingFilesAreNotFound) {
  const std::string missing = Path("missing");
  const std::string in_missing_dir = Path("nodir/file");
  SequentialFile* sequential = reinterpret_cast<SequentialFile*>(1);
  RandomAccessFile* random = reinterpret_cast<RandomAccessFile*>(1);
  uint64_t size = 7;

  for (const std::string& name : {missing, in_missing_dir}) {
    SCOPED_TRACE(name);
    Status s = env_->NewSequentialFile(name, &sequential);
    EXPECT_TRUE(s.IsNotFound()) << s.ToString();
    EXPECT_EQ(sequential, nullptr);
    s = env_->NewRandomAccessFile(name, &random);
    EXPECT_TRUE(s.IsNotFound()) << s.ToString();
    EXPECT_EQ(random, nullptr);
    EXPECT_TRUE(env_->GetFileSize(name, &size).IsNotFound());
    EXPECT_TRUE(env_->DeleteFile(name).IsNotFound());
    EXPECT_FALSE(env_->FileExists(name));
  }

  // The message is the name, then the system's text on the same line.
  Status s = env_->NewSequentialFile(missing, &sequential);
  const std::string message = s.message().ToString();
  ASSERT_EQ(message.rfind(missing + ": ", 0), 0u) << message;
  EXPECT_GT(message.size(), missing.size() + 2);
  EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;

  // Creating a file in a missing directory fails, and says why.
  WritableFile* writable = reinterpret_cast<WritableFile*>(1);
  s = env_->NewWritableFile(in_missing_dir, &writable);
  EXPECT_TRUE(s.IsNotFound()) << s.ToString();
  EXPECT_EQ(writable, nullptr);
}

TEST_F(EnvWindowsTest, GetChildren) {
  std::vector<std::string> children = {"kept"};
  Status s = env_->GetChildren(Path("nodir"), &children);
  EXPECT_TRUE(s.IsNotFound()) << s.ToString();
  EXPECT_NE(s.ToString().find(Path("nodir")), std::string::npos);

  for (const char* name : {"000005.ovn", "CURRENT", "LOG.old", ".hidden"}) {
    ASSERT_TRUE(WriteStringToFile(env_, "x", Path(name)).ok());
  }
  ASSERT_TRUE(env_->CreateDir(Path("sub")).ok());
  ASSERT_TRUE(env_->GetChildren(dir_, &children).ok());
  std::sort(children.begin(), children.end());
  // Names only, without the directory; the vector is not cleared first.
  EXPECT_EQ(children,
            (std::vector<std::string>{".hidden", "000005.ovn",
                                      "CURRENT", "LOG.old", "kept", "sub"}));
}

// Names reach the environment as UTF-8 (the Java side converts its strings
// so); on disk they must be the same characters, whatever the ANSI code page.
TEST_F(EnvWindowsTest, NamesAreUtf8) {
  struct Case {
    const char* utf8;
    const wchar_t* wide;
  };
  const Case cases[] = {
      {"caf\xc3\xa9", L"caf\u00e9"},                  // In the ANSI code page.
      {"\xe6\x97\xa5\xe6\x9c\xac", L"\u65e5\u672c"},  // Outside it.
      {"\xf0\x9f\x90\xb3", L"\U0001F433"},            // A surrogate pair.
  };
  const std::wstring wide_dir(dir_.begin(), dir_.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    // A directory made by another program, found by its UTF-8 name.
    const std::wstring wide_sub = wide_dir + L"\\" + c.wide;
    const std::string sub = Path(c.utf8);
    ASSERT_TRUE(::CreateDirectoryW(wide_sub.c_str(), nullptr));
    EXPECT_TRUE(env_->FileExists(sub));

    // Files made through the environment carry the same characters.
    const std::string file = sub + "/" + c.utf8;
    const std::wstring wide_file = wide_sub + L"\\" + c.wide;
    ASSERT_TRUE(WriteStringToFileSync(env_, "data", file).ok());
    EXPECT_NE(::GetFileAttributesW(wide_file.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(Contents(file), "data");
    uint64_t size = 0;
    ASSERT_TRUE(env_->GetFileSize(file, &size).ok());
    EXPECT_EQ(size, 4u);
    RandomAccessFile* random = nullptr;
    ASSERT_TRUE(env_->NewRandomAccessFile(file, &random).ok());
    delete random;
    WritableFile* appendable = nullptr;
    ASSERT_TRUE(env_->NewAppendableFile(file, &appendable).ok());
    ASSERT_TRUE(appendable->Append("more").ok());
    ASSERT_TRUE(appendable->Close().ok());
    delete appendable;
    EXPECT_EQ(Contents(file), "datamore");

    std::vector<std::string> children;
    ASSERT_TRUE(env_->GetChildren(sub, &children).ok());
    EXPECT_EQ(children, std::vector<std::string>{c.utf8});

    FileLock* lock = nullptr;
    ASSERT_TRUE(env_->LockFile(sub + "/LOCK", &lock).ok());
    ASSERT_TRUE(env_->UnlockFile(lock).ok());
    Logger* logger = nullptr;
    ASSERT_TRUE(env_->NewLogger(file + ".log", &logger).ok());
    delete logger;
    EXPECT_NE(::GetFileAttributesW((wide_file + L".log").c_str()),
              INVALID_FILE_ATTRIBUTES);

    ASSERT_TRUE(env_->RenameFile(file, file + ".old").ok());
    EXPECT_NE(::GetFileAttributesW((wide_file + L".old").c_str()),
              INVALID_FILE_ATTRIBUTES);
    for (const char* suffix : {".old", ".log"}) {
      ASSERT_TRUE(env_->DeleteFile(file + suffix).ok()) << suffix;
    }
    ASSERT_TRUE(env_->DeleteFile(sub + "/LOCK").ok());
    ASSERT_TRUE(env_->DeleteDir(sub).ok());
    EXPECT_EQ(::GetFileAttributesW(wide_sub.c_str()), INVALID_FILE_ATTRIBUTES);

    ASSERT_TRUE(env_->CreateDir(sub).ok());
    EXPECT_NE(::GetFileAttributesW(wide_sub.c_str()), INVALID_FILE_ATTRIBUTES);
    ASSERT_TRUE(::RemoveDirectoryW(wide_sub.c_str()));
  }
  std::vector<std::string> children;
  ASSERT_TRUE(env_->GetChildren(dir_, &children).ok());
  EXPECT_TRUE(children.empty());
}

TEST_F(EnvWindowsTest, RenameReplacesTarget) {
  ASSERT_TRUE(WriteStringToFile(env_, "new", Path("src")).ok());
  ASSERT_TRUE(WriteStringToFile(env_, "old contents", Path("CURRENT")).ok());
  ASSERT_TRUE(env_->RenameFile(Path("src"), Path("CURRENT")).ok());
  EXPECT_FALSE(env_->FileExists(Path("src")));
  EXPECT_EQ(Contents(Path("CURRENT")), "new");

  // A failed rename names the source and leaves the target alone.
  Status s = env_->RenameFile(Path("src"), Path("CURRENT"));
  EXPECT_TRUE(s.IsNotFound()) << s.ToString();
  EXPECT_EQ(s.message().ToString().rfind(Path("src"), 0), 0u);
  EXPECT_EQ(Contents(Path("CURRENT")), "new");

  s = env_->RenameFile(Path("CURRENT"), Path("nodir/CURRENT"));
  EXPECT_TRUE(s.IsNotFound()) << s.ToString();
  EXPECT_EQ(Contents(Path("CURRENT")), "new");

  // A target held open without delete sharing cannot be replaced: IOError.
  SequentialFile* reader = nullptr;
  ASSERT_TRUE(WriteStringToFile(env_, "next", Path("src")).ok());
  ASSERT_TRUE(env_->NewSequentialFile(Path("CURRENT"), &reader).ok());
  s = env_->RenameFile(Path("src"), Path("CURRENT"));
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
  delete reader;
  EXPECT_EQ(Contents(Path("CURRENT")), "new");
  EXPECT_TRUE(env_->RenameFile(Path("src"), Path("CURRENT")).ok());
  EXPECT_EQ(Contents(Path("CURRENT")), "next");
}

TEST_F(EnvWindowsTest, LockFile) {
  const std::string lock_name = Path("LOCK");
  FileLock* lock = nullptr;
  ASSERT_TRUE(env_->LockFile(lock_name, &lock).ok());
  ASSERT_NE(lock, nullptr);

  // A second lock through the environment is refused when it opens the
  // file: the holder lets others only read it.
  FileLock* second = reinterpret_cast<FileLock*>(1);
  Status s = env_->LockFile(lock_name, &second);
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(s.message().ToString().rfind(lock_name + ": ", 0), 0u)
      << s.ToString();
  ASSERT_TRUE(env_->UnlockFile(lock).ok());

  // A byte-range lock held by another handle refuses the lock itself.
  HANDLE other = ::CreateFileA(lock_name.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(::LockFile(other, 0, 0, MAXDWORD, MAXDWORD));
  s = env_->LockFile(lock_name, &second);
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(s.message().ToString().rfind("lock " + lock_name + ": ", 0), 0u)
      << s.ToString();
  ASSERT_TRUE(::UnlockFile(other, 0, 0, MAXDWORD, MAXDWORD));
  ::CloseHandle(other);

  // Released locks can be taken again.
  ASSERT_TRUE(env_->LockFile(lock_name, &lock).ok());
  ASSERT_TRUE(env_->UnlockFile(lock).ok());
}

// Set in a child process started by LockFileAcrossProcesses: the lock file
// to try, and what the attempt must give.
constexpr char kChildLockFile[] = "ORVANE_TEST_CHILD_LOCK_FILE";
constexpr char kChildExpectLocked[] = "ORVANE_TEST_CHILD_EXPECT_LOCKED";

// Runs this test program again with only the child test selected; true if
// the child passed.
bool RunChild(const std::string& lock_file, bool expect_locked) {
  char program[MAX_PATH];
  const DWORD length = ::GetModuleFileNameA(nullptr, program, MAX_PATH);
  EXPECT_TRUE(length > 0 && length < MAX_PATH);
  std::string command = std::string("\"") + program +
                        "\" --gtest_filter=EnvWindowsChild.TryLock";
  EXPECT_TRUE(::SetEnvironmentVariableA(kChildLockFile, lock_file.c_str()));
  EXPECT_TRUE(::SetEnvironmentVariableA(kChildExpectLocked,
                                        expect_locked ? "1" : "0"));
  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  const BOOL started =
      ::CreateProcessA(program, &command[0], nullptr, nullptr, FALSE, 0,
                       nullptr, nullptr, &startup, &process);
  ::SetEnvironmentVariableA(kChildLockFile, nullptr);
  ::SetEnvironmentVariableA(kChildExpectLocked, nullptr);
  EXPECT_TRUE(started) << ::GetLastError();
  if (!started) return false;
  DWORD exit_code = 1;
  EXPECT_EQ(::WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
  ::GetExitCodeProcess(process.hProcess, &exit_code);
  ::CloseHandle(process.hProcess);
  ::CloseHandle(process.hThread);
  // The child leaves a mark, so that a child that skipped does not pass.
  const std::string mark = lock_file + ".child";
  const bool ran = Env::Default()->FileExists(mark);
  EXPECT_TRUE(ran) << "the child did not run its test";
  Env::Default()->DeleteFile(mark);
  return ran && exit_code == 0;
}

// Only does something in the child process of LockFileAcrossProcesses.
TEST(EnvWindowsChild, TryLock) {
  const char* lock_file = std::getenv(kChildLockFile);
  const char* expect_locked = std::getenv(kChildExpectLocked);
  if (lock_file == nullptr || expect_locked == nullptr) {
    GTEST_SKIP() << "runs as the child of LockFileAcrossProcesses";
  }
  ASSERT_TRUE(WriteStringToFile(Env::Default(), "ran",
                                std::string(lock_file) + ".child")
                  .ok());
  FileLock* lock = nullptr;
  Status s = Env::Default()->LockFile(lock_file, &lock);
  if (std::string(expect_locked) == "1") {
    EXPECT_TRUE(s.IsIOError()) << s.ToString();
    EXPECT_EQ(lock, nullptr);
  } else {
    ASSERT_TRUE(s.ok()) << s.ToString();
    EXPECT_TRUE(Env::Default()->UnlockFile(lock).ok());
  }
}

TEST_F(EnvWindowsTest, LockFileAcrossProcesses) {
  const std::string lock_name = Path("LOCK");
  FileLock* lock = nullptr;
  ASSERT_TRUE(env_->LockFile(lock_name, &lock).ok());
  EXPECT_TRUE(RunChild(lock_name, /*expect_locked=*/true));
  ASSERT_TRUE(env_->UnlockFile(lock).ok());
  EXPECT_TRUE(RunChild(lock_name, /*expect_locked=*/false));
  // The child has let go again.
  ASSERT_TRUE(env_->LockFile(lock_name, &lock).ok());
  ASSERT_TRUE(env_->UnlockFile(lock).ok());
}

TEST_F(EnvWindowsTest, WritableFileBuffering) {
  std::mt19937 rnd(test::RandomSeed());
  const std::string small = test::RandomBytes(&rnd, 10);
  const std::string large = test::RandomBytes(&rnd, 70000);
  const std::string huge = test::RandomBytes(&rnd, 200000);

  WritableFile* file = nullptr;
  ASSERT_TRUE(env_->NewWritableFile(Path("w"), &file).ok());
  ASSERT_TRUE(file->Append(small).ok());
  ASSERT_TRUE(file->Append(large).ok());    // Fills the buffer, keeps the rest.
  ASSERT_TRUE(file->Append(huge).ok());     // Bypasses the buffer.
  ASSERT_TRUE(file->Append(small).ok());
  ASSERT_TRUE(file->Flush().ok());
  uint64_t size = 0;
  ASSERT_TRUE(env_->GetFileSize(Path("w"), &size).ok());
  EXPECT_EQ(size, small.size() * 2 + large.size() + huge.size());
  ASSERT_TRUE(file->Append(small).ok());
  ASSERT_TRUE(file->Sync().ok());
  ASSERT_TRUE(file->Close().ok());
  delete file;
  EXPECT_EQ(Contents(Path("w")), small + large + huge + small + small);

  // Appendable files add at the end; unflushed data is discarded when the
  // object is deleted without Close.
  ASSERT_TRUE(env_->NewAppendableFile(Path("w"), &file).ok());
  ASSERT_TRUE(file->Append("tail").ok());
  ASSERT_TRUE(file->Close().ok());
  delete file;
  ASSERT_TRUE(env_->NewAppendableFile(Path("w"), &file).ok());
  ASSERT_TRUE(file->Append("lost").ok());
  delete file;
  EXPECT_EQ(Contents(Path("w")), small + large + huge + small + small + "tail");

  // NewWritableFile truncates.
  ASSERT_TRUE(env_->NewWritableFile(Path("w"), &file).ok());
  ASSERT_TRUE(file->Close().ok());
  delete file;
  ASSERT_TRUE(env_->GetFileSize(Path("w"), &size).ok());
  EXPECT_EQ(size, 0u);
}

TEST_F(EnvWindowsTest, SequentialSkip) {
  ASSERT_TRUE(WriteStringToFile(env_, "0123456789", Path("s")).ok());
  SequentialFile* file = nullptr;
  ASSERT_TRUE(env_->NewSequentialFile(Path("s"), &file).ok());
  std::unique_ptr<SequentialFile> guard(file);
  char scratch[16];
  Slice result;
  ASSERT_TRUE(file->Skip(3).ok());
  ASSERT_TRUE(file->Read(4, &result, scratch).ok());
  EXPECT_EQ(result.ToString(), "3456");
  ASSERT_TRUE(file->Skip(100).ok());
  ASSERT_TRUE(file->Read(4, &result, scratch).ok());
  EXPECT_EQ(result.size(), 0u);
}

TEST_F(EnvWindowsTest, DirectoriesAndTestDirectory) {
  const std::string sub = Path("d");
  ASSERT_TRUE(env_->CreateDir(sub).ok());
  EXPECT_TRUE(env_->CreateDir(sub).IsIOError());  // Already exists.
  EXPECT_TRUE(env_->FileExists(sub));
  ASSERT_TRUE(env_->DeleteDir(sub).ok());
  EXPECT_TRUE(env_->DeleteDir(sub).IsNotFound());

  const char* saved = std::getenv("TEST_TMPDIR");
  const std::string saved_value = saved != nullptr ? saved : "";
  std::string path;
  ASSERT_EQ(_putenv_s("TEST_TMPDIR", dir_.c_str()), 0);
  ASSERT_TRUE(env_->GetTestDirectory(&path).ok());
  EXPECT_EQ(path, dir_);
  ASSERT_EQ(_putenv_s("TEST_TMPDIR", ""), 0);
  ASSERT_TRUE(env_->GetTestDirectory(&path).ok());
  EXPECT_NE(path.find("orvanetest-" + std::to_string(::GetCurrentThreadId())),
            std::string::npos)
      << path;
  EXPECT_TRUE(env_->FileExists(path));
  ASSERT_EQ(_putenv_s("TEST_TMPDIR", saved_value.c_str()), 0);
}

TEST_F(EnvWindowsTest, NowMicrosCountsFrom1601) {
  // Seconds between 1601-01-01 and 1970-01-01.
  constexpr int64_t kEpochDifference = 11644473600;
  const uint64_t micros = env_->NowMicros();
  const int64_t unix_seconds =
      static_cast<int64_t>(micros / 1000000) - kEpochDifference;
  EXPECT_LE(std::llabs(unix_seconds - static_cast<int64_t>(std::time(nullptr))),
            5);
  env_->SleepForMicroseconds(0);
  env_->SleepForMicroseconds(-1);
  env_->SleepForMicroseconds(1000);
  EXPECT_GE(env_->NowMicros(), micros);
}

void LogAt(WindowsLogger* logger, const SYSTEMTIME& time,
           const std::string& thread_id, const char* format, ...) {
  std::va_list ap;
  va_start(ap, format);
  logger->LogvAt(time, thread_id, format, ap);
  va_end(ap);
}

TEST_F(EnvWindowsTest, LogLineFormat) {
  SYSTEMTIME time = {};
  time.wYear = 2024;
  time.wMonth = 3;
  time.wDay = 5;
  time.wHour = 7;
  time.wMinute = 8;
  time.wSecond = 9;
  time.wMilliseconds = 123;
  const std::string header = "2024/03/05-07:08:09.123000 1234 ";
  const std::string long_message(1000, 'm');
  const std::string long_thread(40, 't');

  std::FILE* fp = std::fopen(Path("LOG").c_str(), "w");
  ASSERT_NE(fp, nullptr);
  {
    WindowsLogger logger(fp);
    LogAt(&logger, time, "1234", "hello");
    LogAt(&logger, time, "1234", "hello\n");  // No second newline.
    // Too long for the stack buffer: formatted again on the heap, with the
    // argument list intact.
    LogAt(&logger, time, "1234", "%s|%d", long_message.c_str(), 42);
    LogAt(&logger, time, long_thread, "cut");
    LogAt(&logger, time, "1234", "%llu %lld", 18446744073709551615ull,
          -9223372036854775807ll - 1);
  }
  // Text mode stores every newline as CR LF.
  EXPECT_EQ(Contents(Path("LOG")),
            header + "hello\r\n" + header + "hello\r\n" + header +
                long_message + "|42\r\n" + "2024/03/05-07:08:09.123000 " +
                std::string(WindowsLogger::kMaxThreadIdSize, 't') + " cut\r\n" +
                header + "18446744073709551615 -9223372036854775808\r\n");
}

TEST_F(EnvWindowsTest, NewLoggerWritesTimestampedLines) {
  Logger* logger = nullptr;
  ASSERT_TRUE(env_->NewLogger(Path("LOG"), &logger).ok());
  Log(logger, "opened %s", "db");
  delete logger;
  const std::string contents = Contents(Path("LOG"));
  // "YYYY/MM/DD-hh:mm:ss.mmm000 <thread> opened db\r\n"
  ASSERT_GT(contents.size(), 27u);
  EXPECT_EQ(contents[4], '/');
  EXPECT_EQ(contents[10], '-');
  EXPECT_EQ(contents.substr(23, 4), "000 ");
  EXPECT_EQ(contents.substr(contents.size() - 12), " opened db\r\n");

  // A fresh logger truncates.
  ASSERT_TRUE(env_->NewLogger(Path("LOG"), &logger).ok());
  delete logger;
  EXPECT_EQ(Contents(Path("LOG")), "");

  EXPECT_TRUE(env_->NewLogger(Path("nodir/LOG"), &logger).IsNotFound());
  EXPECT_EQ(logger, nullptr);
}

// Child processes must not inherit the info log's handle: while one ran, the
// log could be neither deleted (DestroyDB) nor moved aside for a new one.
TEST_F(EnvWindowsTest, LoggerIsNotInheritedByChildProcesses) {
  Logger* logger = nullptr;
  ASSERT_TRUE(env_->NewLogger(Path("LOG"), &logger).ok());
  Log(logger, "started");

  // A suspended copy of this program that inherits every inheritable handle.
  char program[MAX_PATH];
  const DWORD length = ::GetModuleFileNameA(nullptr, program, MAX_PATH);
  ASSERT_TRUE(length > 0 && length < MAX_PATH);
  std::string command = std::string("\"") + program + "\" --gtest_list_tests";
  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  ASSERT_TRUE(::CreateProcessA(program, &command[0], nullptr, nullptr,
                               /*bInheritHandles=*/TRUE, CREATE_SUSPENDED,
                               nullptr, nullptr, &startup, &process))
      << ::GetLastError();
  delete logger;
  const Status renamed = env_->RenameFile(Path("LOG"), Path("LOG.old"));
  const Status deleted = env_->DeleteFile(Path("LOG.old"));
  ::TerminateProcess(process.hProcess, 0);
  ::WaitForSingleObject(process.hProcess, 60000);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  EXPECT_TRUE(renamed.ok()) << renamed.ToString();
  EXPECT_TRUE(deleted.ok()) << deleted.ToString();
}

// Opening a database that is already open moves its info log aside before
// the lock refuses the second opener: the open database's log must go on as
// LOG.old, and must never be truncated under it.
TEST_F(EnvWindowsTest, OpenLoggerCanBeMovedAside) {
  Logger* first = nullptr;
  ASSERT_TRUE(env_->NewLogger(Path("LOG"), &first).ok());
  Log(first, "one");
  Status s = env_->RenameFile(Path("LOG"), Path("LOG.old"));
  EXPECT_TRUE(s.ok()) << s.ToString();
  Logger* second = nullptr;
  ASSERT_TRUE(env_->NewLogger(Path("LOG"), &second).ok());
  Log(second, "two");
  Log(first, "three");

  // Not moved aside, an open log is not truncated by another logger.
  Logger* third = reinterpret_cast<Logger*>(1);
  s = env_->NewLogger(Path("LOG"), &third);
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
  EXPECT_EQ(third, nullptr);
  delete second;
  delete first;

  // The messages of the lines, each after a '|'.
  const auto messages = [](const std::string& contents) {
    std::string result;
    size_t start = 0;
    while (start < contents.size()) {
      const size_t end = contents.find("\r\n", start);
      if (end == std::string::npos) return result + "|unterminated";
      const size_t blank = contents.find(' ', start + 27);
      result += "|" + contents.substr(blank + 1, end - blank - 1);
      start = end + 2;
    }
    return result;
  };
  EXPECT_EQ(messages(Contents(Path("LOG.old"))), "|one|three");
  EXPECT_EQ(messages(Contents(Path("LOG"))), "|two");
}

}  // namespace
}  // namespace orvane
