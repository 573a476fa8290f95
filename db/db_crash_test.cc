// A real crash test: a child process writes (with sync, or without: a
// crash of the process alone must not lose an acknowledged write either)
// and reports every acknowledged key through a pipe; the parent kills it (SIGKILL, or
// TerminateProcess on Windows) at a random moment, reopens the database and checks that every acknowledged
// key is there with its value. The child is this test binary run again
// with only the ChildWriter test selected.
//
// The seed is printed; TEST_RANDOM_SEED replays the kill schedule.
// ORVANE_CRASH_TEST_KILLS sets the number of kills.

#include <gtest/gtest.h>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#undef DeleteFile
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orvane/db.h"
#include "orvane/env.h"
#include "orvane/write_batch.h"
#include "util/testutil.h"

namespace orvane {
namespace {

const char kDirVar[] = "ORVANE_CRASH_CHILD_DIR";
const char kFdVar[] = "ORVANE_CRASH_CHILD_FD";
const char kStartVar[] = "ORVANE_CRASH_CHILD_START";
const char kSyncVar[] = "ORVANE_CRASH_CHILD_SYNC";

Options CrashOptions() {
  Options options;
  options.create_if_missing = true;
  options.memtable_budget = 65536;  // flushes and compactions happen often
  return options;
}

std::string KeyFor(long i) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "key%010ld", i);
  return buf;
}

std::string ValueFor(long i) {
  return "value-" + std::to_string(i) + std::string(static_cast<size_t>(i % 300), 'x');
}

// The child's end of the acknowledgement pipe, passed in kFdVar: a file
// descriptor, or on Windows an inherited handle's value.
#if defined(_WIN32)
using PipeEnd = HANDLE;
PipeEnd ParsePipeEnd(const char* text) {
  return reinterpret_cast<HANDLE>(
      static_cast<uintptr_t>(std::strtoull(text, nullptr, 10)));
}
bool WriteAll(PipeEnd pipe, const std::string& data) {
  DWORD written = 0;
  return ::WriteFile(pipe, data.data(), static_cast<DWORD>(data.size()),
                     &written, nullptr) &&
         written == data.size();
}
#else
using PipeEnd = int;
PipeEnd ParsePipeEnd(const char* text) { return std::atoi(text); }
bool WriteAll(PipeEnd fd, const std::string& data) {
  return write(fd, data.data(), data.size()) ==
         static_cast<ssize_t>(data.size());
}
#endif

// The writer, run only in a child process started by the parent below.
TEST(DBCrashTest, ChildWriter) {
  const char* dir = std::getenv(kDirVar);
  if (dir == nullptr) {
    GTEST_SKIP() << "runs only as the child of DBCrashTest.KillWhileWriting*";
  }
  const PipeEnd fd = ParsePipeEnd(std::getenv(kFdVar));
  long i = std::atol(std::getenv(kStartVar));
  DB* db;
  Status s = DB::Open(CrashOptions(), dir, &db);
  if (!s.ok()) {
    std::fprintf(stderr, "child: open failed: %s\n", s.ToString().c_str());
    std::_Exit(2);
  }
  WriteOptions sync;
  const char* sync_text = std::getenv(kSyncVar);
  sync.sync = sync_text != nullptr && std::atoi(sync_text) != 0;
  while (true) {
    if (i % 5 == 0) {
      WriteBatch batch;
      batch.Put(KeyFor(i), ValueFor(i));
      batch.Put(KeyFor(i + 1), ValueFor(i + 1));
      s = db->Write(sync, &batch);
      if (!s.ok()) break;
      std::string line = std::to_string(i) + "\n" + std::to_string(i + 1) + "\n";
      if (!WriteAll(fd, line)) break;
      i += 2;
    } else {
      s = db->Put(sync, KeyFor(i), ValueFor(i));
      if (!s.ok()) break;
      std::string line = std::to_string(i) + "\n";
      if (!WriteAll(fd, line)) break;
      i++;
    }
  }
  std::fprintf(stderr, "child: write failed: %s\n", s.ToString().c_str());
  std::_Exit(3);
}

void KillWhileWriting(bool sync) {
  const uint32_t seed = test::RandomSeed();
  std::printf("seed %u\n", seed);
  std::mt19937 rnd(seed);
  int kills = 30;
  if (const char* env = std::getenv("ORVANE_CRASH_TEST_KILLS")) {
    kills = std::atoi(env);
  }
  const std::string dbname = test::NewTempDir("db_crash_test");
  char self[4096];
#if defined(_WIN32)
  const DWORD n = ::GetModuleFileNameA(nullptr, self, sizeof(self));
  ASSERT_TRUE(n > 0 && n < sizeof(self));
#else
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
#endif

  std::set<long> acknowledged;
  long next_start = 0;
  for (int round = 0; round < kills; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
#if defined(_WIN32)
    // The child inherits the pipe's write end; its handle value goes in the
    // environment, which the child inherits as well.
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE read_end, write_end;
    ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inherit, 0));
    ASSERT_TRUE(::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0));
    ::SetEnvironmentVariableA(kDirVar, dbname.c_str());
    ::SetEnvironmentVariableA(
        kFdVar,
        std::to_string(reinterpret_cast<uintptr_t>(write_end)).c_str());
    ::SetEnvironmentVariableA(kStartVar, std::to_string(next_start).c_str());
    ::SetEnvironmentVariableA(kSyncVar, sync ? "1" : "0");
    std::string command =
        std::string("\"") + self + "\" --gtest_filter=DBCrashTest.ChildWriter";
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION child = {};
    // Starting a process now and then fails transiently under a Windows
    // compatibility layer (ERROR_INTERNAL_ERROR); a few attempts are made.
    BOOL started = FALSE;
    for (int attempt = 0; attempt < 5 && !started; attempt++) {
      if (attempt > 0) ::Sleep(200);
      started = ::CreateProcessA(self, &command[0], nullptr, nullptr, TRUE, 0,
                                 nullptr, nullptr, &startup, &child);
    }
    ::SetEnvironmentVariableA(kDirVar, nullptr);
    ::SetEnvironmentVariableA(kFdVar, nullptr);
    ::SetEnvironmentVariableA(kStartVar, nullptr);
    ::SetEnvironmentVariableA(kSyncVar, nullptr);
    ::CloseHandle(write_end);
    ASSERT_TRUE(started) << ::GetLastError();
    ::CloseHandle(child.hThread);

    // Let the child acknowledge a random number of writes (sometimes none),
    // then kill it at once, wherever it is.
    const int wanted = static_cast<int>(rnd() % 250);
    std::string pending;
    int seen = 0;
    char buf[4096];
    DWORD got = 0;
    while (seen < wanted) {
      if (!::ReadFile(read_end, buf, sizeof(buf), &got, nullptr) || got == 0) {
        break;
      }
      for (DWORD j = 0; j < got; j++) {
        if (buf[j] == '\n') seen++;
      }
      pending.append(buf, got);
    }
    if (rnd() % 3 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(rnd() % 5000));
    }
    constexpr UINT kKilled = 137;
    ASSERT_TRUE(::TerminateProcess(child.hProcess, kKilled));
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(child.hProcess, INFINITE));
    DWORD exit_code = 0;
    ::GetExitCodeProcess(child.hProcess, &exit_code);
    ::CloseHandle(child.hProcess);
    ASSERT_EQ(kKilled, exit_code) << "child ended by itself";
    // Everything the child reported before it died.
    while (::ReadFile(read_end, buf, sizeof(buf), &got, nullptr) && got > 0) {
      pending.append(buf, got);
    }
    ::CloseHandle(read_end);
    size_t start = 0;
#else
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // Everything the child needs is prepared before fork: between fork and
    // exec only async-signal-safe calls are made.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; e++) env_strings.push_back(*e);
    env_strings.push_back(std::string(kDirVar) + "=" + dbname);
    env_strings.push_back(std::string(kFdVar) + "=" + std::to_string(fds[1]));
    env_strings.push_back(std::string(kStartVar) + "=" +
                          std::to_string(next_start));
    env_strings.push_back(std::string(kSyncVar) + "=" + (sync ? "1" : "0"));
    std::vector<char*> envp;
    for (std::string& e : env_strings) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=DBCrashTest.ChildWriter";
    char* argv[] = {self, &filter[0], nullptr};
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      execve(self, argv, envp.data());
      _exit(127);
    }
    close(fds[1]);

    // Let the child acknowledge a random number of writes (sometimes none),
    // then kill it at once, wherever it is.
    const int wanted = static_cast<int>(rnd() % 250);
    std::string pending;
    int seen = 0;
    char buf[4096];
    while (seen < wanted) {
      const ssize_t got = read(fds[0], buf, sizeof(buf));
      if (got <= 0) break;
      for (ssize_t j = 0; j < got; j++) {
        if (buf[j] == '\n') seen++;
      }
      pending.append(buf, static_cast<size_t>(got));
    }
    if (rnd() % 3 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(rnd() % 5000));
    }
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: "
                                     << WEXITSTATUS(status);
    // Everything the child reported before it died.
    ssize_t got;
    while ((got = read(fds[0], buf, sizeof(buf))) > 0) {
      pending.append(buf, static_cast<size_t>(got));
    }
    close(fds[0]);
    size_t start = 0;
#endif
    for (size_t j = 0; j < pending.size(); j++) {
      if (pending[j] == '\n') {
        const long key = std::atol(pending.substr(start, j - start).c_str());
        acknowledged.insert(key);
        next_start = std::max(next_start, key + 1);
        start = j + 1;
      }
    }
    // The next child writes past anything this one may have written.
    next_start += 10;

    // Strict checks: what a killed writer leaves must never read as damage.
    Options reopen = CrashOptions();
    reopen.strict_checks = true;
    DB* db;
    Status s = DB::Open(reopen, dbname, &db);
    ASSERT_TRUE(s.ok()) << s.ToString();
    for (long key : acknowledged) {
      std::string value;
      s = db->Get(ReadOptions(), KeyFor(key), &value);
      ASSERT_TRUE(s.ok()) << KeyFor(key) << ": " << s.ToString();
      ASSERT_EQ(ValueFor(key), value);
    }
    delete db;
  }
  EXPECT_GT(acknowledged.size(), 0u);
  DestroyDB(dbname, Options());
}

TEST(DBCrashTest, KillWhileWritingSynced) { KillWhileWriting(true); }

TEST(DBCrashTest, KillWhileWritingUnsynced) { KillWhileWriting(false); }

}  // namespace
}  // namespace orvane
