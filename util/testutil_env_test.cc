// The fault-injecting and crash-simulating environments (the in-memory one
// runs the Env contract suite in env_test.cc).

#include "util/testutil_env.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "db/filename.h"
#include "gtest/gtest.h"
#include "orvane/env.h"
#include "util/testutil.h"

namespace orvane {
namespace test {
namespace {

std::string Contents(Env* env, const std::string& name) {
  std::string data;
  Status s = ReadFileToString(env, name, &data);
  return s.ok() ? data : "<" + s.ToString() + ">";
}

// ------------------------------------------------- FaultInjectionEnv

class FaultInjectionEnvTest : public ::testing::Test {
 protected:
  FaultInjectionEnvTest() : env_(&mem_) { mem_.CreateDir("/d"); }

  // Five appends to one file; returns which of them succeeded ("yynyy").
  std::string AppendPattern() {
    WritableFile* file;
    EXPECT_TRUE(env_.NewWritableFile("/d/f", &file).ok());
    std::string pattern;
    for (int i = 0; i < 5; i++) {
      pattern += file->Append(std::to_string(i)).ok() ? 'y' : 'n';
    }
    EXPECT_TRUE(file->Close().ok());
    delete file;
    return pattern;
  }

  MemEnv mem_;
  FaultInjectionEnv env_;
};

TEST_F(FaultInjectionEnvTest, NthOperationFailsOnceOrFromThenOn) {
  struct {
    int nth;
    bool persistent;
    const char* pattern;
    const char* contents;
  } cases[] = {
      {1, false, "nyyyy", "1234"}, {3, false, "yynyy", "0134"},
      {5, false, "yyyyn", "0123"}, {6, false, "yyyyy", "01234"},
      {1, true, "nnnnn", ""},      {4, true, "yyynn", "012"},
  };
  for (const auto& c : cases) {
    FaultSpec spec;
    spec.op = FaultOp::kAppend;
    spec.nth = c.nth;
    spec.persistent = c.persistent;
    env_.InjectFault(spec);
    EXPECT_EQ(c.pattern, AppendPattern()) << c.nth << c.persistent;
    // A failed append wrote nothing.
    EXPECT_EQ(c.contents, Contents(&mem_, "/d/f"));
    env_.ClearFaults();
  }
  EXPECT_EQ("yyyyy", AppendPattern());
}

TEST_F(FaultInjectionEnvTest, ErrorKindsNameTheFile) {
  FaultSpec spec;
  spec.op = FaultOp::kSync;
  spec.error = FaultError::kNoSpace;
  env_.InjectFault(spec);
  spec.nth = 2;
  spec.error = FaultError::kIOError;
  env_.InjectFault(spec);
  EXPECT_EQ("IO error: /d/a: No space left on device",
            WriteStringToFileSync(&env_, "x", "/d/a").ToString());
  EXPECT_EQ("IO error: /d/b: Input/output error",
            WriteStringToFileSync(&env_, "x", "/d/b").ToString());
  // The failed writes left nothing behind.
  EXPECT_FALSE(mem_.FileExists("/d/a"));
  EXPECT_FALSE(mem_.FileExists("/d/b"));
  EXPECT_TRUE(WriteStringToFileSync(&env_, "x", "/d/c").ok());
  EXPECT_EQ(2, env_.FaultsFired());
}

TEST_F(FaultInjectionEnvTest, FailedOperationsChangeNothing) {
  ASSERT_TRUE(WriteStringToFile(&env_, "content", "/d/f").ok());
  FaultSpec spec;
  spec.persistent = true;
  for (FaultOp op : {FaultOp::kRename, FaultOp::kDeleteFile, FaultOp::kOpen,
                     FaultOp::kRead, FaultOp::kLockFile}) {
    spec.op = op;
    env_.InjectFault(spec);
  }
  EXPECT_TRUE(env_.RenameFile("/d/f", "/d/g").IsIOError());
  EXPECT_TRUE(env_.DeleteFile("/d/f").IsIOError());
  SequentialFile* seq = reinterpret_cast<SequentialFile*>(1);
  EXPECT_TRUE(env_.NewSequentialFile("/d/f", &seq).IsIOError());
  EXPECT_EQ(nullptr, seq);
  WritableFile* w = reinterpret_cast<WritableFile*>(1);
  EXPECT_TRUE(env_.NewWritableFile("/d/f", &w).IsIOError());
  EXPECT_EQ(nullptr, w);
  FileLock* lock = reinterpret_cast<FileLock*>(1);
  EXPECT_TRUE(env_.LockFile("/d/LOCK", &lock).IsIOError());
  EXPECT_EQ(nullptr, lock);
  EXPECT_EQ("content", Contents(&mem_, "/d/f"));
  EXPECT_FALSE(mem_.FileExists("/d/g"));

  // Reads through files opened before the faults fail too.
  env_.ClearFaults();
  RandomAccessFile* file;
  ASSERT_TRUE(env_.NewRandomAccessFile("/d/f", &file).ok());
  spec.op = FaultOp::kRead;
  env_.InjectFault(spec);
  char scratch[10];
  Slice result;
  EXPECT_TRUE(file->Read(0, 3, &result, scratch).IsIOError());
  EXPECT_EQ(0u, result.size());
  delete file;
}

TEST_F(FaultInjectionEnvTest, NameFilterAndGroupsCount) {
  FaultSpec spec;
  spec.op = FaultOp::kOpen;
  spec.nth = 2;
  spec.name_filter = "MANIFEST";
  env_.InjectFault(spec);
  WritableFile* file;
  ASSERT_TRUE(env_.NewWritableFile("/d/MANIFEST-000001", &file).ok());
  delete file;
  ASSERT_TRUE(env_.NewWritableFile("/d/000002.log", &file).ok());  // Not counted.
  delete file;
  SequentialFile* seq;
  EXPECT_TRUE(env_.NewSequentialFile("/d/MANIFEST-000001", &seq).IsIOError());
  ASSERT_TRUE(env_.NewSequentialFile("/d/MANIFEST-000001", &seq).ok());
  delete seq;

  // A rename counts for either name.
  env_.ClearFaults();
  spec = FaultSpec();
  spec.op = FaultOp::kRename;
  spec.name_filter = "CURRENT";
  env_.InjectFault(spec);
  EXPECT_TRUE(env_.RenameFile("/d/000002.log", "/d/CURRENT").IsIOError());

  EXPECT_EQ(2, env_.OperationCount(FaultOp::kNewWritableFile));
  EXPECT_EQ(2, env_.OperationCount(FaultOp::kNewSequentialFile));
  EXPECT_EQ(4, env_.OperationCount(FaultOp::kOpen));
  EXPECT_EQ(5, env_.OperationCount(FaultOp::kAny));
  env_.ResetCounts();
  EXPECT_EQ(0, env_.OperationCount(FaultOp::kAny));
}

// The loop the database tests run: fail operation N for N = 1, 2, ... until
// a run sees no fault; every run either reports an error or leaves the
// complete result.
TEST_F(FaultInjectionEnvTest, EveryFaultPointIsReportedOrHarmless) {
  int n = 1;
  for (;; n++) {
    env_.ClearFaults();
    mem_.DeleteFile("/d/CURRENT");
    FaultSpec spec;
    spec.op = FaultOp::kAny;
    spec.nth = n;
    spec.error = (n % 2) ? FaultError::kNoSpace : FaultError::kIOError;
    env_.InjectFault(spec);
    const int fired_before = env_.FaultsFired();
    Status s = SetCurrentFile(&env_, "/d", 9);
    const bool fired = env_.FaultsFired() > fired_before;
    if (s.ok()) {
      EXPECT_EQ("MANIFEST-000009\n", Contents(&mem_, "/d/CURRENT")) << n;
    } else {
      EXPECT_TRUE(fired) << n;
      EXPECT_FALSE(mem_.FileExists("/d/CURRENT")) << n;
    }
    EXPECT_FALSE(mem_.FileExists("/d/000009.dbtmp")) << n;
    if (!fired) break;
  }
  // Open, append, sync, close, rename (and a delete after a failure).
  EXPECT_GE(n, 6);
}

// ---------------------------------------------------------- CrashEnv

struct CrashCase {
  const char* name;
  bool posix;
};

class CrashEnvTest : public ::testing::TestWithParam<CrashCase> {
 protected:
  void SetUp() override {
    if (GetParam().posix) {
      base_ = Env::Default();
      dir_ = NewTempDir("crash_env");
    } else {
      mem_.reset(new MemEnv);
      base_ = mem_.get();
      dir_ = "/crash";
      ASSERT_TRUE(base_->CreateDir(dir_).ok());
    }
    env_.reset(new CrashEnv(base_));
  }

  void TearDown() override {
    env_.reset();
    if (GetParam().posix) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  std::string P(const std::string& name) const { return dir_ + "/" + name; }

  WritableFile* Open(const std::string& name, bool append = false) {
    WritableFile* file = nullptr;
    Status s = append ? env_->NewAppendableFile(P(name), &file)
                      : env_->NewWritableFile(P(name), &file);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return file;
  }

  std::string Read(const std::string& name) { return Contents(base_, P(name)); }

  std::unique_ptr<MemEnv> mem_;
  Env* base_ = nullptr;
  std::string dir_;
  std::unique_ptr<CrashEnv> env_;
};

TEST_P(CrashEnvTest, KeepsWhatWasSyncedAndNothingElse) {
  WritableFile* synced = Open("synced");
  ASSERT_TRUE(synced->Append("durable").ok());
  ASSERT_TRUE(synced->Sync().ok());
  ASSERT_TRUE(synced->Append(" lost").ok());
  ASSERT_TRUE(synced->Flush().ok());

  WritableFile* never = Open("never_synced");
  ASSERT_TRUE(never->Append("gone").ok());
  ASSERT_TRUE(never->Close().ok());
  delete never;

  WritableFile* empty = Open("synced_empty");
  ASSERT_TRUE(empty->Sync().ok());
  ASSERT_TRUE(empty->Append("after").ok());
  ASSERT_TRUE(empty->Close().ok());
  delete empty;

  ASSERT_TRUE(WriteStringToFile(base_, "untouched", P("old")).ok());

  EXPECT_EQ("durable lost", Read("synced"));
  ASSERT_TRUE(env_->SimulateCrash().ok());
  EXPECT_EQ(1, env_->crash_count());

  EXPECT_EQ("durable", Read("synced"));
  EXPECT_FALSE(base_->FileExists(P("never_synced")));
  EXPECT_EQ("", Read("synced_empty"));
  EXPECT_EQ("untouched", Read("old"));

  // The handle from before the crash is dead: nothing it does lands.
  EXPECT_TRUE(synced->Append("zombie").IsIOError());
  EXPECT_TRUE(synced->Sync().IsIOError());
  EXPECT_TRUE(synced->Close().IsIOError());
  delete synced;
  EXPECT_EQ("durable", Read("synced"));
}

TEST_P(CrashEnvTest, ReopenedFiles) {
  ASSERT_TRUE(WriteStringToFile(base_, "old", P("truncated")).ok());
  ASSERT_TRUE(WriteStringToFile(base_, "old", P("appended")).ok());
  WritableFile* t = Open("truncated");
  ASSERT_TRUE(t->Append("new, unsynced").ok());
  ASSERT_TRUE(t->Close().ok());
  delete t;
  WritableFile* a = Open("appended", true);
  ASSERT_TRUE(a->Append("+synced").ok());
  ASSERT_TRUE(a->Sync().ok());
  ASSERT_TRUE(a->Append("+unsynced").ok());
  ASSERT_TRUE(a->Close().ok());
  delete a;

  // A file created since the last crash and reopened keeps its state.
  WritableFile* n = Open("new");
  ASSERT_TRUE(n->Append("x").ok());
  ASSERT_TRUE(n->Close().ok());
  delete n;
  n = Open("new", true);
  ASSERT_TRUE(n->Append("y").ok());
  ASSERT_TRUE(n->Close().ok());
  delete n;

  ASSERT_TRUE(env_->SimulateCrash().ok());
  // The truncation happened, its new contents were never synced.
  EXPECT_EQ("", Read("truncated"));
  EXPECT_EQ("old+synced", Read("appended"));
  EXPECT_FALSE(base_->FileExists(P("new")));
}

TEST_P(CrashEnvTest, RenamesAndDeletesAreDurable) {
  // The current-pointer protocol: synced temporary file, renamed over.
  ASSERT_TRUE(SetCurrentFile(env_.get(), dir_, 5).ok());
  WritableFile* f = Open("moved_src");
  ASSERT_TRUE(f->Append("synced").ok());
  ASSERT_TRUE(f->Sync().ok());
  ASSERT_TRUE(f->Append(" unsynced").ok());
  ASSERT_TRUE(env_->RenameFile(P("moved_src"), P("moved")).ok());
  // Syncing after the rename covers the file under its new name.
  WritableFile* g = Open("later");
  ASSERT_TRUE(g->Append("abc").ok());
  ASSERT_TRUE(env_->RenameFile(P("later"), P("later_moved")).ok());
  ASSERT_TRUE(g->Sync().ok());
  WritableFile* h = Open("deleted");
  ASSERT_TRUE(h->Sync().ok());
  ASSERT_TRUE(env_->DeleteFile(P("deleted")).ok());

  ASSERT_TRUE(env_->SimulateCrash().ok());
  EXPECT_EQ("MANIFEST-000005\n", Read("CURRENT"));
  EXPECT_FALSE(base_->FileExists(P("000005.dbtmp")));
  EXPECT_EQ("synced", Read("moved"));
  EXPECT_FALSE(base_->FileExists(P("moved_src")));
  EXPECT_EQ("abc", Read("later_moved"));
  EXPECT_FALSE(base_->FileExists(P("deleted")));
  delete f;
  delete g;
  delete h;

  // Files written after a crash are tracked afresh.
  WritableFile* post = Open("post");
  ASSERT_TRUE(post->Append("p").ok());
  ASSERT_TRUE(post->Close().ok());
  delete post;
  ASSERT_TRUE(env_->SimulateCrash().ok());
  EXPECT_FALSE(base_->FileExists(P("post")));
  EXPECT_EQ("synced", Read("moved"));
  EXPECT_EQ(2, env_->crash_count());
}

#if defined(_WIN32)
// These cases read, rename and delete files that are still open for writing,
// which the Windows environment refuses by design: a writable file shares
// nothing. Over it they run on the in-memory base only.
INSTANTIATE_TEST_SUITE_P(Bases, CrashEnvTest,
                         ::testing::Values(CrashCase{"Mem", false}),
#else
INSTANTIATE_TEST_SUITE_P(Bases, CrashEnvTest,
                         ::testing::Values(CrashCase{"Mem", false},
                                           CrashCase{"Posix", true}),
#endif
                         [](const ::testing::TestParamInfo<CrashCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace test
}  // namespace orvane
