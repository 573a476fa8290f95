// A real crash test: a child process writes with sync and reports every
// acknowledged key through a pipe; the parent kills it with SIGKILL at a
// random moment, reopens the database and checks that every acknowledged
// key is there with its value. The child is this test binary run again
// with only the ChildWriter test selected.
//
// The seed is printed; TEST_RANDOM_SEED replays the kill schedule.
// ORVANE_CRASH_TEST_KILLS sets the number of kills.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <chrono>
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

// The writer, run only in a child process started by the parent below.
TEST(DBCrashTest, ChildWriter) {
  const char* dir = std::getenv(kDirVar);
  if (dir == nullptr) {
    GTEST_SKIP() << "runs only as the child of CrashTest.KillWhileWriting";
  }
  const int fd = std::atoi(std::getenv(kFdVar));
  long i = std::atol(std::getenv(kStartVar));
  DB* db;
  Status s = DB::Open(CrashOptions(), dir, &db);
  if (!s.ok()) {
    std::fprintf(stderr, "child: open failed: %s\n", s.ToString().c_str());
    std::_Exit(2);
  }
  WriteOptions sync;
  sync.sync = true;
  while (true) {
    if (i % 5 == 0) {
      WriteBatch batch;
      batch.Put(KeyFor(i), ValueFor(i));
      batch.Put(KeyFor(i + 1), ValueFor(i + 1));
      s = db->Write(sync, &batch);
      if (!s.ok()) break;
      std::string line = std::to_string(i) + "\n" + std::to_string(i + 1) + "\n";
      if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
      i += 2;
    } else {
      s = db->Put(sync, KeyFor(i), ValueFor(i));
      if (!s.ok()) break;
      std::string line = std::to_string(i) + "\n";
      if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
      i++;
    }
  }
  std::fprintf(stderr, "child: write failed: %s\n", s.ToString().c_str());
  std::_Exit(3);
}

TEST(DBCrashTest, KillWhileWriting) {
  const uint32_t seed = test::RandomSeed();
  std::printf("seed %u\n", seed);
  std::mt19937 rnd(seed);
  int kills = 30;
  if (const char* env = std::getenv("ORVANE_CRASH_TEST_KILLS")) {
    kills = std::atoi(env);
  }
  const std::string dbname = test::NewTempDir("db_crash_test");
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';

  std::set<long> acknowledged;
  long next_start = 0;
  for (int round = 0; round < kills; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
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

    DB* db;
    Status s = DB::Open(CrashOptions(), dbname, &db);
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

}  // namespace
}  // namespace orvane
