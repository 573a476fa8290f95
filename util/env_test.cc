// One contract suite run against every Env implementation, followed by the
// behaviour specific to the POSIX environment (memory-mapping budget,
// locking across processes, descriptors closed on exec).

#include "orvane/env.h"

#if !defined(_WIN32)
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "orvane/slice.h"
#include "orvane/status.h"
#if !defined(_WIN32)
#include "util/env_posix_test_helper.h"
#include "util/testutil_alloc.h"
#endif
#include "util/env_common.h"
#include "util/testutil.h"
#include "util/testutil_env.h"

namespace orvane {
namespace {

// ------------------------------------------------------------ fixture

struct EnvKind {
  const char* name;
  // Builds the environment under test and the directory to work in.
  std::function<Env*(std::unique_ptr<Env>* owned)> make;
};

Env* MakePosix(std::unique_ptr<Env>* owned) { return Env::Default(); }

Env* MakeMem(std::unique_ptr<Env>* owned) {
  owned->reset(new test::MemEnv(Env::Default()));
  return owned->get();
}

// Wrappers with nothing to inject must behave exactly like their target.
class FaultOverMem : public test::FaultInjectionEnv {
 public:
  FaultOverMem() : test::FaultInjectionEnv(&mem_) {}

 private:
  test::MemEnv mem_;
};

Env* MakeFaultOverMem(std::unique_ptr<Env>* owned) {
  owned->reset(new FaultOverMem);
  return owned->get();
}

Env* MakeCrashOverPosix(std::unique_ptr<Env>* owned) {
  owned->reset(new test::CrashEnv(Env::Default()));
  return owned->get();
}

class EnvContractTest : public ::testing::TestWithParam<EnvKind> {
 protected:
  void SetUp() override {
    env_ = GetParam().make(&owned_);
    std::string base;
    ASSERT_TRUE(env_->GetTestDirectory(&base).ok());
    static std::atomic<int> counter{0};
    dir_ = base + "/env_contract-" + std::to_string(test::ProcessId()) + "-" +
           std::to_string(counter.fetch_add(1));
    DeleteTree(dir_);
    ASSERT_TRUE(env_->CreateDir(dir_).ok()) << dir_;
  }

  void TearDown() override { DeleteTree(dir_); }

  void DeleteTree(const std::string& dir) {
    std::vector<std::string> children;
    if (!env_->GetChildren(dir, &children).ok()) return;
    for (const std::string& child : children) {
      const std::string path = dir + "/" + child;
      if (!env_->DeleteFile(path).ok()) DeleteTree(path);
    }
    env_->DeleteDir(dir);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  void Write(const std::string& name, const std::string& contents) {
    ASSERT_TRUE(WriteStringToFile(env_, contents, Path(name)).ok());
  }

  std::string Read(const std::string& name) {
    std::string data;
    Status s = ReadFileToString(env_, Path(name), &data);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return data;
  }

  std::unique_ptr<Env> owned_;
  Env* env_ = nullptr;
  std::string dir_;
};

// ------------------------------------------------------ files and dirs

TEST_P(EnvContractTest, WritableFileKeepsOrderAcrossItsBuffer) {
  // 10 bytes stay in the buffer; the 70000 that follow overflow it. The
  // 3 MiB after a sync cross the points at which a file written from its
  // start has its writeback started.
  std::mt19937 rnd(301);
  const std::string a = test::RandomBytes(&rnd, 10);
  const std::string b = test::RandomBytes(&rnd, 70000);
  const std::string c = test::RandomBytes(&rnd, 65536);
  const std::string d = test::RandomBytes(&rnd, 3 << 20);
  WritableFile* file;
  ASSERT_TRUE(env_->NewWritableFile(Path("f"), &file).ok());
  ASSERT_TRUE(file->Append(a).ok());
  ASSERT_TRUE(file->Append(b).ok());
  ASSERT_TRUE(file->Flush().ok());
  ASSERT_TRUE(file->Append(c).ok());
  ASSERT_TRUE(file->Append("").ok());
  ASSERT_TRUE(file->Sync().ok());
  for (size_t i = 0; i < d.size(); i += 100003) {
    ASSERT_TRUE(file->Append(Slice(d.data() + i,
                                   std::min<size_t>(100003, d.size() - i)))
                    .ok());
  }
  ASSERT_TRUE(file->Sync().ok());
  ASSERT_TRUE(file->Append("tail").ok());
  ASSERT_TRUE(file->Close().ok());
  delete file;

  uint64_t size;
  ASSERT_TRUE(env_->GetFileSize(Path("f"), &size).ok());
  EXPECT_EQ(10u + 70000u + 65536u + d.size() + 4u, size);
  EXPECT_TRUE(Read("f") == a + b + c + d + "tail");
}

TEST_P(EnvContractTest, NewWritableFileTruncatesAndAppendableAppends) {
  Write("f", "old contents");
  WritableFile* file;
  ASSERT_TRUE(env_->NewWritableFile(Path("f"), &file).ok());
  ASSERT_TRUE(file->Append("new").ok());
  ASSERT_TRUE(file->Close().ok());
  delete file;
  EXPECT_EQ("new", Read("f"));

  for (const char* name : {"f", "created"}) {
    ASSERT_TRUE(env_->NewAppendableFile(Path(name), &file).ok()) << name;
    ASSERT_TRUE(file->Append("+more").ok());
    ASSERT_TRUE(file->Close().ok());
    delete file;
  }
  EXPECT_EQ("new+more", Read("f"));
  EXPECT_EQ("+more", Read("created"));
}

TEST_P(EnvContractTest, SequentialReadsAndSkips) {
  std::string contents;
  for (int i = 0; i < 1000; i++) contents += std::to_string(i) + ",";
  Write("f", contents);

  SequentialFile* file;
  ASSERT_TRUE(env_->NewSequentialFile(Path("f"), &file).ok());
  char scratch[100];
  Slice result;
  ASSERT_TRUE(file->Read(10, &result, scratch).ok());
  EXPECT_EQ(contents.substr(0, 10), result.ToString());
  ASSERT_TRUE(file->Skip(100).ok());
  ASSERT_TRUE(file->Read(5, &result, scratch).ok());
  EXPECT_EQ(contents.substr(110, 5), result.ToString());
  // Skipping past the end is no error; reads there return nothing.
  ASSERT_TRUE(file->Skip(contents.size()).ok());
  ASSERT_TRUE(file->Read(sizeof(scratch), &result, scratch).ok());
  EXPECT_EQ(0u, result.size());
  delete file;
}

TEST_P(EnvContractTest, ReadFileToStringSizes) {
  std::mt19937 rnd(17);
  for (size_t size : {size_t{0}, size_t{1}, size_t{8192}, size_t{20000}}) {
    const std::string contents = test::RandomBytes(&rnd, size);
    Write("f", contents);
    std::string data = "previous";
    ASSERT_TRUE(ReadFileToString(env_, Path("f"), &data).ok());
    EXPECT_TRUE(data == contents) << size;
  }
}

TEST_P(EnvContractTest, WriteStringToFileSyncReplacesContents) {
  Write("f", std::string(5000, 'x'));
  ASSERT_TRUE(WriteStringToFileSync(env_, "short", Path("f")).ok());
  EXPECT_EQ("short", Read("f"));
}

TEST_P(EnvContractTest, RandomAccessReadsInsideAndPastTheEnd) {
  std::mt19937 rnd(5);
  const std::string contents = test::RandomBytes(&rnd, 4000);
  Write("f", contents);
  RandomAccessFile* file;
  ASSERT_TRUE(env_->NewRandomAccessFile(Path("f"), &file).ok());
  std::vector<char> scratch(5000);
  Slice result;
  ASSERT_TRUE(file->Read(1000, 500, &result, scratch.data()).ok());
  EXPECT_TRUE(result == Slice(contents.data() + 1000, 500));
  ASSERT_TRUE(file->Read(0, 4000, &result, scratch.data()).ok());
  EXPECT_TRUE(result == Slice(contents));

  // A read that leaves the file yields fewer bytes or an error (memory
  // mapped files), never bytes that are not in the file.
  struct {
    uint64_t offset;
    size_t n;
  } past_end[] = {{3990, 20}, {4000, 1}, {5000, 10}, {UINT64_MAX - 5, 10}};
  for (const auto& c : past_end) {
    Status s = file->Read(c.offset, c.n, &result, scratch.data());
    if (s.ok()) {
      const size_t expected = c.offset < 4000 ? 4000 - c.offset : 0;
      ASSERT_EQ(expected, result.size()) << c.offset;
      EXPECT_TRUE(result == Slice(contents.data() + c.offset, expected));
    } else {
      EXPECT_TRUE(s.IsIOError()) << s.ToString();
      EXPECT_EQ(0u, result.size());
    }
  }
  delete file;

  // An empty file opens and reads nothing.
  Write("empty", "");
  ASSERT_TRUE(env_->NewRandomAccessFile(Path("empty"), &file).ok());
  ASSERT_TRUE(file->Read(0, 10, &result, scratch.data()).ok());
  EXPECT_EQ(0u, result.size());
  delete file;
}

TEST_P(EnvContractTest, ConcurrentRandomAccessReads) {
  std::mt19937 rnd(7);
  const std::string contents = test::RandomBytes(&rnd, 100000);
  Write("f", contents);
  RandomAccessFile* file;
  ASSERT_TRUE(env_->NewRandomAccessFile(Path("f"), &file).ok());
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      std::vector<char> scratch(1000);
      for (int i = 0; i < 500; i++) {
        const uint64_t offset = (i * 7919 + t * 104729) % 99000;
        Slice result;
        if (!file->Read(offset, 1000, &result, scratch.data()).ok() ||
            result != Slice(contents.data() + offset, 1000)) {
          mismatches++;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(0, mismatches.load());
  delete file;
}

TEST_P(EnvContractTest, MissingFilesAreNotFound) {
  const std::string missing = Path("missing");
  const std::string missing_dir = Path("nodir");
  SequentialFile* seq = reinterpret_cast<SequentialFile*>(1);
  RandomAccessFile* rnd = reinterpret_cast<RandomAccessFile*>(1);
  WritableFile* writable = reinterpret_cast<WritableFile*>(1);
  uint64_t size;
  std::vector<std::string> children;
  std::string data;

  struct Case {
    const char* what;
    Status status;
  } cases[] = {
      {"NewSequentialFile", env_->NewSequentialFile(missing, &seq)},
      {"NewRandomAccessFile", env_->NewRandomAccessFile(missing, &rnd)},
      {"NewWritableFile in missing dir",
       env_->NewWritableFile(missing_dir + "/f", &writable)},
      {"GetFileSize", env_->GetFileSize(missing, &size)},
      {"DeleteFile", env_->DeleteFile(missing)},
      {"RenameFile", env_->RenameFile(missing, Path("target"))},
      {"GetChildren", env_->GetChildren(missing_dir, &children)},
      {"DeleteDir", env_->DeleteDir(missing_dir)},
      {"ReadFileToString", ReadFileToString(env_, missing, &data)},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.status.IsNotFound()) << c.what << ": " << c.status.ToString();
    // The message names the file or directory involved.
    EXPECT_NE(std::string::npos, c.status.ToString().find(dir_)) << c.what;
  }
  EXPECT_EQ(nullptr, seq);
  EXPECT_EQ(nullptr, rnd);
  EXPECT_EQ(nullptr, writable);
  EXPECT_FALSE(env_->FileExists(missing));
  EXPECT_FALSE(env_->FileExists(Path("target")));
}

TEST_P(EnvContractTest, RenameReplacesExistingTarget) {
  Write("src", "new");
  Write("dst", "old and longer");
  ASSERT_TRUE(env_->RenameFile(Path("src"), Path("dst")).ok());
  EXPECT_FALSE(env_->FileExists(Path("src")));
  EXPECT_EQ("new", Read("dst"));
}

TEST_P(EnvContractTest, GetChildrenAppendsBareNames) {
  Write("a", "1");
  Write("b.log", "2");
  ASSERT_TRUE(env_->CreateDir(Path("sub")).ok());
  Write("sub/inner", "3");
  std::vector<std::string> children = {"kept"};
  ASSERT_TRUE(env_->GetChildren(dir_, &children).ok());
  std::sort(children.begin() + 1, children.end());
  EXPECT_EQ((std::vector<std::string>{"kept", "a", "b.log", "sub"}), children);

  children.clear();
  ASSERT_TRUE(env_->GetChildren(Path("sub"), &children).ok());
  EXPECT_EQ(std::vector<std::string>{"inner"}, children);
}

TEST_P(EnvContractTest, DirectoryErrors) {
  ASSERT_TRUE(env_->CreateDir(Path("d")).ok());
  EXPECT_TRUE(env_->FileExists(Path("d")));
  // Creating an existing directory fails; callers ignore that result.
  EXPECT_FALSE(env_->CreateDir(Path("d")).ok());
  Write("d/f", "x");
  Status s = env_->DeleteDir(Path("d"));
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
  ASSERT_TRUE(env_->DeleteFile(Path("d/f")).ok());
  ASSERT_TRUE(env_->DeleteDir(Path("d")).ok());
  EXPECT_FALSE(env_->FileExists(Path("d")));
}

TEST_P(EnvContractTest, LockIsExclusiveWithinTheProcess) {
  const std::string name = Path("LOCK");
  FileLock* lock = nullptr;
  ASSERT_TRUE(env_->LockFile(name, &lock).ok());
  ASSERT_NE(nullptr, lock);
  EXPECT_TRUE(env_->FileExists(name));

  FileLock* second = reinterpret_cast<FileLock*>(1);
  Status s = env_->LockFile(name, &second);
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
#if defined(_WIN32)
  // The holder's handle lets others only read the file, so the Windows
  // environment refuses the second attempt already when it opens the file.
  EXPECT_TRUE(s.message().starts_with("lock " + name) ||
              s.message().starts_with(name))
      << s.ToString();
#else
  EXPECT_TRUE(s.message().starts_with("lock " + name)) << s.ToString();
#endif
  EXPECT_EQ(nullptr, second);

  // Other names are independent.
  FileLock* other;
  ASSERT_TRUE(env_->LockFile(Path("LOCK2"), &other).ok());
  ASSERT_TRUE(env_->UnlockFile(other).ok());

  ASSERT_TRUE(env_->UnlockFile(lock).ok());
  ASSERT_TRUE(env_->LockFile(name, &lock).ok());
  ASSERT_TRUE(env_->UnlockFile(lock).ok());
}

TEST_P(EnvContractTest, AppendableFileOfBaseEnvIsNotSupported) {
  // An Env that does not provide appendable files.
  class NoAppendEnv : public EnvWrapper {
   public:
    using EnvWrapper::EnvWrapper;
    Status NewAppendableFile(const std::string& f, WritableFile** r) override {
      return Env::NewAppendableFile(f, r);
    }
  };
  NoAppendEnv env(env_);
  WritableFile* file = reinterpret_cast<WritableFile*>(1);
  Status s = env.NewAppendableFile(Path("f"), &file);
  EXPECT_TRUE(s.IsNotSupportedError());
  EXPECT_EQ("Not implemented: NewAppendableFile: " + Path("f"), s.ToString());
  EXPECT_EQ(nullptr, file);
}

// ------------------------------------------------------------ info log

// The local time as the info log prints it, up to the minute.
std::string MinutePrefix(std::time_t t) {
  struct std::tm tm;
#if defined(_WIN32)
  ::localtime_s(&tm, &t);
#else
  ::localtime_r(&t, &tm);
#endif
  char buf[40];
  std::snprintf(buf, sizeof(buf), "%04d/%02d/%02d-%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
  return buf;
}

std::string ThreadIdText() {
  std::ostringstream s;
  s << std::this_thread::get_id();
  return s.str().substr(0, 32);
}

// Splits "YYYY/MM/DD-HH:MM:SS.mmm000 <thread> <message>" into its minute
// prefix, thread text and message; false if the line has another shape.
bool ParseLogLine(const std::string& line, std::string* minute,
                  std::string* thread, std::string* message) {
  const char kShape[] = "dddd/dd/dd-dd:dd:dd.ddd000 ";
  const size_t header = sizeof(kShape) - 1;
  if (line.size() < header) return false;
  for (size_t i = 0; i < header; i++) {
    const bool ok = kShape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9')
                                     : line[i] == kShape[i];
    if (!ok) return false;
  }
  const size_t space = line.find(' ', header);
  if (space == std::string::npos || space == header) return false;
  *minute = line.substr(0, 16);
  *thread = line.substr(header, space - header);
  *message = line.substr(space + 1);
  return true;
}

TEST_P(EnvContractTest, InfoLogLineFormat) {
  const std::string name = Path("LOG");
  Logger* logger;
  ASSERT_TRUE(env_->NewLogger(name, &logger).ok());
  const std::time_t before = std::time(nullptr);
  Log(logger, "hello");
  Log(logger, "already ends in newline\n");
  // Longer than the stack buffer, with several string arguments: the second
  // formatting attempt must see the same arguments.
  const std::string part(300, 'p');
  Log(logger, "%s|%s|%s|%d", part.c_str(), part.c_str(), part.c_str(), 42);
  Log(nullptr, "dropped");  // A null logger does nothing.
  const std::time_t after = std::time(nullptr);
  delete logger;

  std::string contents = Read("LOG");
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < contents.size()) {
    const std::string::size_type end = contents.find('\n', start);
    ASSERT_NE(std::string::npos, end) << "last line lacks its newline";
    lines.push_back(contents.substr(start, end - start));
    start = end + 1;
#if defined(_WIN32)
    // The Windows info log is a text-mode stream: lines end in CR LF.
    if (!lines.back().empty() && lines.back().back() == '\r') {
      lines.back().pop_back();
    }
#endif
  }
  ASSERT_EQ(3u, lines.size()) << contents;

  const std::string messages[] = {"hello", "already ends in newline",
                                  part + "|" + part + "|" + part + "|42"};
  const std::set<std::string> minutes = {MinutePrefix(before),
                                         MinutePrefix(after)};
  for (size_t i = 0; i < lines.size(); i++) {
    std::string minute, thread, message;
    ASSERT_TRUE(ParseLogLine(lines[i], &minute, &thread, &message)) << lines[i];
    EXPECT_EQ(1u, minutes.count(minute)) << lines[i];
    EXPECT_EQ(ThreadIdText(), thread);
    EXPECT_TRUE(message == messages[i]) << i;
  }
}

TEST_P(EnvContractTest, InfoLogLinesStayWholeUnderConcurrency) {
  Logger* logger;
  ASSERT_TRUE(env_->NewLogger(Path("LOG"), &logger).ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([logger, t] {
      for (int i = 0; i < 200; i++) Log(logger, "thread %d line %d", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  delete logger;

  std::istringstream in(Read("LOG"));
  std::string line;
  std::set<std::string> seen;
  while (std::getline(in, line)) {
#if defined(_WIN32)
    if (!line.empty() && line.back() == '\r') line.pop_back();
#endif
    std::string minute, thread, message;
    ASSERT_TRUE(ParseLogLine(line, &minute, &thread, &message)) << line;
    ASSERT_EQ(0u, message.find("thread ")) << line;
    seen.insert(message);
  }
  EXPECT_EQ(800u, seen.size());
}

// ------------------------------------------------------------- threads

// The state the background jobs of a test share. Each job holds a
// reference, so the state outlives the last job's unlock even when the test
// has already returned.
struct ThreadTestState {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::atomic<int> running{0};
  bool overlapped = false;
};

struct ThreadTestJob {
  std::shared_ptr<ThreadTestState> state;
  int id;
};

TEST_P(EnvContractTest, ScheduleRunsInOrderOnOneThread) {
  auto state = std::make_shared<ThreadTestState>();
  for (int i = 0; i < 20; i++) {
    env_->Schedule(
        [](void* arg) {
          ThreadTestJob* job = static_cast<ThreadTestJob*>(arg);
          ThreadTestState* state = job->state.get();
          if (state->running.fetch_add(1) != 0) state->overlapped = true;
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          state->running.fetch_sub(1);
          {
            std::lock_guard<std::mutex> guard(state->mu);
            state->order.push_back(job->id);
            state->threads.insert(std::this_thread::get_id());
            state->cv.notify_all();
          }
          delete job;
        },
        new ThreadTestJob{state, i});
  }
  std::unique_lock<std::mutex> lock(state->mu);
  ASSERT_TRUE(state->cv.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return state->order.size() == 20; }));
  std::vector<int> expected(20);
  for (int i = 0; i < 20; i++) expected[i] = i;
  EXPECT_EQ(expected, state->order);
  EXPECT_EQ(1u, state->threads.size());
  EXPECT_NE(std::this_thread::get_id(), *state->threads.begin());
  EXPECT_FALSE(state->overlapped);
}

TEST_P(EnvContractTest, StartThreadAndClock) {
  auto state = std::make_shared<ThreadTestState>();
  for (int i = 0; i < 3; i++) {
    env_->StartThread(
        [](void* arg) {
          ThreadTestJob* job = static_cast<ThreadTestJob*>(arg);
          {
            std::lock_guard<std::mutex> guard(job->state->mu);
            job->state->threads.insert(std::this_thread::get_id());
            job->state->order.push_back(job->id);
            job->state->cv.notify_all();
          }
          delete job;
        },
        new ThreadTestJob{state, i});
  }
  {
    std::unique_lock<std::mutex> lock(state->mu);
    ASSERT_TRUE(state->cv.wait_for(lock, std::chrono::seconds(20),
                                   [&] { return state->order.size() == 3; }));
    EXPECT_EQ(0u, state->threads.count(std::this_thread::get_id()));
  }

  const uint64_t start = env_->NowMicros();
  env_->SleepForMicroseconds(0);
  env_->SleepForMicroseconds(-5);
  env_->SleepForMicroseconds(2000);
  EXPECT_GE(env_->NowMicros() - start, 2000u);
}

INSTANTIATE_TEST_SUITE_P(
    AllEnvs, EnvContractTest,
#if defined(_WIN32)
    // MakePosix and MakeCrashOverPosix build on Env::Default(), which is
    // the Windows environment here.
    ::testing::Values(EnvKind{"Windows", MakePosix}, EnvKind{"Mem", MakeMem},
                      EnvKind{"FaultOverMem", MakeFaultOverMem},
                      EnvKind{"CrashOverWindows", MakeCrashOverPosix}),
#else
    ::testing::Values(EnvKind{"Posix", MakePosix}, EnvKind{"Mem", MakeMem},
                      EnvKind{"FaultOverMem", MakeFaultOverMem},
                      EnvKind{"CrashOverPosix", MakeCrashOverPosix}),
#endif
    [](const ::testing::TestParamInfo<EnvKind>& info) {
      return std::string(info.param.name);
    });

// ------------------------------------------------------- POSIX only

// The Windows environment's own tests are in env_windows_test.cc.
#if !defined(_WIN32)

class EnvPosixTest : public ::testing::Test {
 protected:
  EnvPosixTest() : env_(Env::Default()), dir_(test::NewTempDir("env_posix")) {}
  ~EnvPosixTest() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Env* const env_;
  const std::string dir_;
};

TEST_F(EnvPosixTest, DefaultIsOneObject) {
  EXPECT_EQ(Env::Default(), Env::Default());
}

TEST_F(EnvPosixTest, MappedReadOutsideTheFileIsAnError) {
  const std::string name = dir_ + "/f";
  ASSERT_TRUE(WriteStringToFile(env_, std::string(100, 'm'), name).ok());
  RandomAccessFile* file;
  ASSERT_TRUE(env_->NewRandomAccessFile(name, &file).ok());
  char scratch[16];
  Slice result;
  // Served from the mapping (default budget): no copy into scratch.
  ASSERT_TRUE(file->Read(90, 10, &result, scratch).ok());
  EXPECT_NE(scratch, result.data());
  ASSERT_TRUE(file->Read(100, 0, &result, scratch).ok());
  // offset + n would wrap around: must be refused, not read.
  for (uint64_t offset : {uint64_t{95}, uint64_t{101}, UINT64_MAX - 3}) {
    Status s = file->Read(offset, 10, &result, scratch);
    EXPECT_TRUE(s.IsIOError()) << offset;
    EXPECT_NE(std::string::npos, s.ToString().find(name));
    EXPECT_EQ(0u, result.size());
  }
  delete file;
}

TEST_F(EnvPosixTest, LockIsExclusiveAcrossProcesses) {
  const std::string name = dir_ + "/LOCK";

  // Tries the lock from a child process; true if the child got it. Only
  // async-signal-safe calls run in the child.
  auto child_can_lock = [&name]() {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      struct ::flock fl;
      std::memset(&fl, 0, sizeof(fl));
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      ::_exit(fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };

  FileLock* lock;
  ASSERT_TRUE(env_->LockFile(name, &lock).ok());
  EXPECT_FALSE(child_can_lock());
  ASSERT_TRUE(env_->UnlockFile(lock).ok());
  EXPECT_TRUE(child_can_lock());

  // A lock held by another process refuses ours with a "lock " message.
  int to_child[2], to_parent[2];
  ASSERT_EQ(0, ::pipe(to_child));
  ASSERT_EQ(0, ::pipe(to_parent));
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
    struct ::flock fl;
    std::memset(&fl, 0, sizeof(fl));
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    const char ok = (fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &fl) == 0) ? 'y' : 'n';
    (void)!::write(to_parent[1], &ok, 1);
    char c;
    (void)!::read(to_child[0], &c, 1);
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(1, ::read(to_parent[0], &ok, 1));
  ASSERT_EQ('y', ok);
  FileLock* refused = reinterpret_cast<FileLock*>(1);
  Status s = env_->LockFile(name, &refused);
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
  EXPECT_TRUE(s.message().starts_with("lock " + name)) << s.ToString();
  EXPECT_EQ(nullptr, refused);
  ASSERT_EQ(1, ::write(to_child[1], "x", 1));
  int status;
  ::waitpid(pid, &status, 0);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) {
    ::close(fd);
  }
  // Gone with the child.
  ASSERT_TRUE(env_->LockFile(name, &lock).ok());
  ASSERT_TRUE(env_->UnlockFile(lock).ok());
}

// Calls visit(fd, target) for each descriptor of this process open on a
// file under dir; false when the descriptors cannot be listed.
bool ForEachDescriptorUnder(
    const std::string& dir,
    const std::function<void(int, const std::string&)>& visit) {
  ::DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return false;
  while (struct ::dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ::ssize_t len = ::readlink(link.c_str(), target, sizeof(target) - 1);
    if (len <= 0) continue;
    target[len] = '\0';
    if (std::string(target).rfind(dir + "/", 0) != 0) continue;
    visit(std::atoi(entry->d_name), target);
  }
  ::closedir(fds);
  return true;
}

// Descriptors of this process open on files under dir.
int DescriptorsUnder(const std::string& dir) {
  int found = 0;
  if (!ForEachDescriptorUnder(dir, [&](int, const std::string&) { found++; })) {
    return -1;
  }
  return found;
}

TEST_F(EnvPosixTest, DescriptorsAreClosedOnExec) {
  const std::string name = dir_ + "/f";
  ASSERT_TRUE(WriteStringToFile(env_, "", dir_ + "/empty").ok());
  ASSERT_TRUE(WriteStringToFile(env_, "data", name).ok());
  SequentialFile* seq;
  RandomAccessFile* rnd;  // Empty files use a descriptor, not a mapping.
  WritableFile* writable;
  WritableFile* appendable;
  FileLock* lock;
  Logger* logger;
  ASSERT_TRUE(env_->NewSequentialFile(name, &seq).ok());
  ASSERT_TRUE(env_->NewRandomAccessFile(dir_ + "/empty", &rnd).ok());
  ASSERT_TRUE(env_->NewWritableFile(dir_ + "/w", &writable).ok());
  ASSERT_TRUE(env_->NewAppendableFile(dir_ + "/a", &appendable).ok());
  ASSERT_TRUE(env_->LockFile(dir_ + "/LOCK", &lock).ok());
  ASSERT_TRUE(env_->NewLogger(dir_ + "/LOG", &logger).ok());

  int found = 0;
  ASSERT_TRUE(
      ForEachDescriptorUnder(dir_, [&](int fd, const std::string& target) {
        found++;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
      }));
  EXPECT_EQ(6, found);

  delete seq;
  delete rnd;
  delete writable;
  delete appendable;
  delete logger;
  ASSERT_TRUE(env_->UnlockFile(lock).ok());
}

// Out of memory while a writable file is being opened: the opening fails,
// and the descriptor it had already opened is closed, not left behind.
TEST_F(EnvPosixTest, WritableFileOpenedOutOfMemoryLeavesNoDescriptor) {
  using Opener = Status (Env::*)(const std::string&, WritableFile**);
  struct Case {
    const char* name;
    Opener open;
    const char* file;
  };
  const Case cases[] = {
      {"new log", &Env::NewWritableFile, "000007.log"},
      {"appended log", &Env::NewAppendableFile, "000008.log"},
      {"new table", &Env::NewWritableFile, "000009.ovn"},
      {"appended manifest", &Env::NewAppendableFile, "MANIFEST-000010"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = DescriptorsUnder(dir_);
    const std::string name = dir_ + "/" + c.file;
    WritableFile* file = nullptr;
    Status s;
    test::FailNextAllocation();
    try {
      s = (env_->*c.open)(name, &file);
    } catch (const std::bad_alloc&) {
      s = Status::IOError("threw std::bad_alloc");
    }
    ASSERT_TRUE(test::AllocationFailed());
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(nullptr, file);
    delete file;
    EXPECT_EQ(before, DescriptorsUnder(dir_));

    // With memory, the same opening works.
    ASSERT_TRUE((env_->*c.open)(name, &file).ok());
    EXPECT_EQ(before + 1, DescriptorsUnder(dir_));
    ASSERT_TRUE(file->Close().ok());
    delete file;
  }
}

// Mappings of this process of files under dir.
int MappingsUnder(const std::string& dir) {
  std::string maps;
  if (!ReadFileToString(Env::Default(), "/proc/self/maps", &maps).ok()) {
    return -1;
  }
  int found = 0;
  for (size_t pos = maps.find(dir + "/"); pos != std::string::npos;
       pos = maps.find(dir + "/", pos + 1)) {
    found++;
  }
  return found;
}

// An opening of a file of type T by one of env's methods, which deletes
// what it made and tells whether it made anything.
template <typename T>
std::function<Status(bool*)> Opening(Env* env,
                                     Status (Env::*open)(const std::string&,
                                                         T**),
                                     const std::string& name) {
  return [=](bool* made) {
    T* file = nullptr;
    Status s = (env->*open)(name, &file);
    *made = file != nullptr;
    delete file;
    return s;
  };
}

// The same for the files that read and for the info log: nothing they had
// opened or mapped is left behind.
TEST_F(EnvPosixTest, ReadableFilesAndLoggerOpenedOutOfMemoryLeaveNothing) {
  const std::string name = dir_ + "/000011.ovn";
  ASSERT_TRUE(WriteStringToFile(env_, "some table bytes", name).ok());
  const struct {
    const char* what;
    std::function<Status(bool*)> open;
  } cases[] = {
      {"sequential file", Opening(env_, &Env::NewSequentialFile, name)},
      {"random access file", Opening(env_, &Env::NewRandomAccessFile, name)},
      {"logger", Opening(env_, &Env::NewLogger, dir_ + "/LOG")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int descriptors = DescriptorsUnder(dir_);
    const int mappings = MappingsUnder(dir_);
    bool made = false;
    Status s;
    test::FailNextAllocation();
    try {
      s = c.open(&made);
    } catch (const std::bad_alloc&) {
      s = Status::IOError("threw std::bad_alloc");
    }
    ASSERT_TRUE(test::AllocationFailed());
    EXPECT_FALSE(s.ok());
    EXPECT_FALSE(made);
    EXPECT_EQ(descriptors, DescriptorsUnder(dir_));
    EXPECT_EQ(mappings, MappingsUnder(dir_));

    ASSERT_TRUE(c.open(&made).ok());
    EXPECT_TRUE(made);
    EXPECT_EQ(descriptors, DescriptorsUnder(dir_));
    EXPECT_EQ(mappings, MappingsUnder(dir_));
  }
}

TEST_F(EnvPosixTest, TestDirectoryHonoursTestTmpdir) {
  const char* saved = std::getenv("TEST_TMPDIR");
  const std::string saved_value = saved ? saved : "";
  ::setenv("TEST_TMPDIR", (dir_ + "/tmp").c_str(), 1);
  std::string path;
  ASSERT_TRUE(env_->GetTestDirectory(&path).ok());
  EXPECT_EQ(dir_ + "/tmp", path);
  EXPECT_TRUE(env_->FileExists(path));
  if (saved) {
    ::setenv("TEST_TMPDIR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("TEST_TMPDIR");
  }
}

// The mmap budget is fixed when the environment is first built, so each
// budget is checked in a fresh process. The child reports what it saw on
// stderr and exits with 0 only if everything held.
[[noreturn]] void CheckMmapBudget(int limit) {
  EnvPosixTestHelper::SetReadOnlyMMapLimit(limit);
  Env* env = Env::Default();
  const std::string dir = test::NewTempDir("env_mmap");
  int failures = 0;
  auto check = [&failures](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "failed: %s\n", what);
      failures++;
    }
  };
  for (const char* name : {"a", "b", "c"}) {
    check(WriteStringToFile(env, std::string(100, name[0]), dir + "/" + name)
              .ok(),
          "write");
  }
  check(WriteStringToFile(env, "", dir + "/empty").ok(), "write empty");

  char scratch[200];
  // True when the file answered from a mapping rather than into scratch.
  auto mapped = [&](RandomAccessFile* file, char letter) {
    Slice result;
    check(file->Read(10, 20, &result, scratch).ok(), "read");
    check(result == Slice(std::string(20, letter)), "contents");
    return result.data() != scratch;
  };
  auto open = [&](const char* name) {
    RandomAccessFile* file = nullptr;
    check(env->NewRandomAccessFile(dir + "/" + name, &file).ok(), "open");
    return file;
  };

  // An empty file never takes a unit of the budget.
  RandomAccessFile* empty = open("empty");
  RandomAccessFile* a = open("a");
  RandomAccessFile* b = open("b");
  if (limit == 0) {
    check(!mapped(a, 'a') && !mapped(b, 'b'), "limit 0: positional reads only");
    Slice result;
    check(b->Read(90, 50, &result, scratch).ok() && result.size() == 10,
          "limit 0: short read at the end");
  } else {
    check(mapped(a, 'a'), "limit 1: first file mapped");
    check(!mapped(b, 'b'), "limit 1: second file read positionally");
    delete a;  // Gives the unit back.
    a = nullptr;
    RandomAccessFile* c = open("c");
    check(mapped(c, 'c'), "limit 1: unit reused after release");
    delete c;
  }
  delete a;
  delete b;
  delete empty;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::fflush(stderr);
  std::_Exit(failures == 0 ? 0 : 1);
}

TEST(EnvPosixMmapTest, BudgetOfZeroMeansPositionalReads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CheckMmapBudget(0), ::testing::ExitedWithCode(0), "");
}

TEST(EnvPosixMmapTest, BudgetOfOneMapsOneFileAtATime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CheckMmapBudget(1), ::testing::ExitedWithCode(0), "");
}

// A background thread that cannot be started (the process is out of
// threads) must not stop scheduled work for good: once threads can be had
// again, the next Schedule starts one. Checked in a fresh process whose
// thread limit is lowered; root is exempt from that limit, so the child
// first gives up root.
[[noreturn]] void ScheduleAfterFailedThreadStart() {
  if (::geteuid() == 0 && ::setuid(65534) != 0) {
    std::fprintf(stderr, "cannot leave root\n");
    std::_Exit(2);
  }
  struct ::rlimit saved;
  if (::getrlimit(RLIMIT_NPROC, &saved) != 0) std::_Exit(2);
  struct ::rlimit none = saved;
  none.rlim_cur = 0;
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(2);

  // Never destroyed: its thread, once there, runs for the process's life.
  auto* worker = new env_internal::BackgroundWorker;
  static std::mutex mu;
  static std::condition_variable cv;
  static int ran = 0;
  auto job = [](void*) {
    std::lock_guard<std::mutex> guard(mu);
    ran++;
    cv.notify_all();
  };
  bool refused = false;
  try {
    worker->Schedule(job, nullptr);
  } catch (const std::system_error&) {
    refused = true;
  }
  if (!refused) {
    std::fprintf(stderr, "the thread limit had no effect\n");
    std::_Exit(2);
  }
  if (::setrlimit(RLIMIT_NPROC, &saved) != 0) std::_Exit(2);

  worker->Schedule(job, nullptr);
  std::unique_lock<std::mutex> lock(mu);
  const bool done =
      cv.wait_for(lock, std::chrono::seconds(10), [] { return ran == 1; });
  if (!done) std::fprintf(stderr, "scheduled work never ran\n");
  std::fflush(stderr);
  std::_Exit(done ? 0 : 1);
}

TEST(EnvPosixThreadTest, ScheduleStartsTheThreadAfterAFailedStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ScheduleAfterFailedThreadStart(), ::testing::ExitedWithCode(0),
              "");
}

// ------------------------------------------- write-ahead log files

// Deterministic contents, appended in pieces of varying size.
std::string LogPattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) {
    s[i] = static_cast<char>((i * 131 + i / 7 + static_cast<size_t>(seed)) &
                             0xff);
  }
  return s;
}

Status AppendInPieces(WritableFile* file, const std::string& data) {
  size_t pos = 0;
  size_t piece = 1;
  while (pos < data.size()) {
    const size_t n = std::min(piece, data.size() - pos);
    Status s = file->Append(Slice(data.data() + pos, n));
    if (!s.ok()) return s;
    s = file->Flush();
    if (!s.ok()) return s;
    pos += n;
    piece = piece * 7 % 100003 + 1;  // 1 byte to about 100 KB
  }
  return Status::OK();
}

constexpr size_t kLogBytes = 3 * 1024 * 1024 + 12345;  // several chunks

// Written by a child process that then dies without closing the file.
// The death-test child runs the test again from its start, so the file name
// comes from the parent through the environment; the child's own fixture
// directory is removed.
constexpr char kCrashLogVar[] = "ORVANE_TEST_CRASH_LOG";

[[noreturn]] void WriteLogAndDie(int chunk_limit, const std::string& own_dir) {
  const char* name = std::getenv(kCrashLogVar);
  if (name == nullptr) std::_Exit(1);
  if (std::string(name).rfind(own_dir + "/", 0) != 0) {
    std::error_code ec;
    std::filesystem::remove_all(own_dir, ec);
  }
  EnvPosixTestHelper::SetLogFileChunkLimit(chunk_limit);
  WritableFile* file;
  Status open = Env::Default()->NewWritableFile(name, &file);
  if (!open.ok()) {
    std::fprintf(stderr, "%s\n", open.ToString().c_str());
    std::_Exit(2);
  }
  const std::string data = LogPattern(kLogBytes, 1);
  const size_t half = data.size() / 2;
  if (!AppendInPieces(file, data.substr(0, half)).ok()) std::_Exit(3);
  if (!file->Sync().ok()) std::_Exit(4);
  if (!AppendInPieces(file, data.substr(half)).ok()) std::_Exit(5);
  std::_Exit(0);  // no Close, no destructor
}

// Logs are written through mappings of reserved chunks; with a chunk limit
// a file switches to positional writes (as when space cannot be reserved),
// at the start (0) or in the middle. Each way every appended byte is in
// the file, after Close and after a crash of the writing process.
class EnvPosixLogFileTest : public ::testing::TestWithParam<int> {
 protected:
  EnvPosixLogFileTest() : dir_(test::NewTempDir("env_log")) {
    EnvPosixTestHelper::SetLogFileChunkLimit(GetParam());
  }
  ~EnvPosixLogFileTest() override {
    EnvPosixTestHelper::SetLogFileChunkLimit(-1);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Contents(const std::string& name) {
    std::string contents;
    EXPECT_TRUE(ReadFileToString(Env::Default(), name, &contents).ok());
    return contents;
  }

  const std::string dir_;
};

TEST_P(EnvPosixLogFileTest, CloseKeepsExactlyTheAppendedBytes) {
  Env* env = Env::Default();
  const std::string name = dir_ + "/000004.log";
  const std::string first = LogPattern(kLogBytes, 2);
  const std::string second = LogPattern(70000, 3);
  WritableFile* file;
  ASSERT_TRUE(env->NewWritableFile(name, &file).ok());
  ASSERT_TRUE(AppendInPieces(file, first).ok());
  ASSERT_TRUE(file->Sync().ok());
  ASSERT_TRUE(file->Close().ok());
  delete file;
  EXPECT_TRUE(Contents(name) == first);

  // Appending continues at the end, also in the middle of a page.
  ASSERT_TRUE(env->NewAppendableFile(name, &file).ok());
  ASSERT_TRUE(AppendInPieces(file, second).ok());
  delete file;  // without Close: nothing was held back
  EXPECT_TRUE(Contents(name) == first + second);

  // A new log replaces an old one.
  ASSERT_TRUE(env->NewWritableFile(name, &file).ok());
  ASSERT_TRUE(file->Append("x").ok());
  ASSERT_TRUE(file->Close().ok());
  delete file;
  EXPECT_EQ("x", Contents(name));
}

TEST_P(EnvPosixLogFileTest, ProcessCrashLosesNothingAppended) {
  const std::string name = dir_ + "/000009.log";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv(kCrashLogVar, name.c_str(), 0);  // the child keeps the parent's
  EXPECT_EXIT(WriteLogAndDie(GetParam(), dir_), ::testing::ExitedWithCode(0),
              "");
  ::unsetenv(kCrashLogVar);
  const std::string data = LogPattern(kLogBytes, 1);
  const std::string contents = Contents(name);
  ASSERT_GE(contents.size(), data.size());
  EXPECT_TRUE(contents.compare(0, data.size(), data) == 0);
  // What follows is reserved space, zero-filled.
  EXPECT_EQ(std::string::npos, contents.find_first_not_of('\0', data.size()));
}

INSTANTIATE_TEST_SUITE_P(ChunkLimits, EnvPosixLogFileTest,
                         ::testing::Values(-1, 0, 1, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param < 0
                                      ? std::string("Unlimited")
                                      : "Limit" + std::to_string(info.param);
                         });

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14 and later
#endif

// Each chunk a log maps ahead goes to the prefaulter's queue, which now and
// then needs memory for it. Without memory the request is dropped, and the
// writer faults the chunk's pages in itself: the append goes on.
TEST(EnvPosixLogPrefaultTest, AppendGoesOnWhenARequestCannotBeQueued) {
  {
    // Where the kernel cannot populate, no request is ever queued.
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* p = ::mmap(nullptr, page, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, p);
    const bool populates = ::madvise(p, page, MADV_POPULATE_WRITE) == 0;
    ::munmap(p, page);
    if (!populates) GTEST_SKIP() << "the kernel cannot populate pages";
  }
  Env* env = Env::Default();
  const std::string dir = test::NewTempDir("env_prefault");
  const std::string name = dir + "/000005.log";
  const std::string tail(100000, 'y');  // into the chunk mapped ahead
  int failed = 0;
  // The first round starts the prefaulter with memory to spare; the queue
  // needs a new block of memory every few dozen requests.
  for (int round = 0; round < 300; round++) {
    WritableFile* file;
    ASSERT_TRUE(env->NewWritableFile(name, &file).ok());
    if (round > 0) test::FailNextAllocation();
    Status s;
    try {
      s = file->Append("x");  // maps the first chunk and the next one
    } catch (const std::bad_alloc&) {
      s = Status::IOError("Append threw std::bad_alloc");
    }
    if (test::AllocationFailed()) failed++;
    ASSERT_TRUE(s.ok()) << "round " << round << ": " << s.ToString();
    ASSERT_TRUE(file->Append(tail).ok());
    ASSERT_TRUE(file->Close().ok());
    delete file;
    std::string contents;
    ASSERT_TRUE(ReadFileToString(env, name, &contents).ok());
    ASSERT_TRUE(contents == "x" + tail) << "round " << round;
  }
  EXPECT_GT(failed, 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

#endif  // !defined(_WIN32)

}  // namespace
}  // namespace orvane
