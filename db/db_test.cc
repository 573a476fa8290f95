// Tests of the database: open and recovery, reads and writes, snapshots,
// the iterator, flushes and compactions, range compaction, locking,
// destruction and properties.

#include "orvane/db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "db/db_impl.h"
#include "db/dbformat.h"
#include "db/filename.h"
#include "db/log_writer.h"
#include "db/sanitize_options.h"
#include "db/table_cache.h"
#include "db/version_set.h"
#include "db/write_batch_internal.h"
#include "db/zlib_compressor.h"
#include "orvane/env.h"
#include "orvane/filter_policy.h"
#include "orvane/iterator.h"
#include "orvane/table_builder.h"
#include "orvane/write_batch.h"
#include "port/port.h"
#include "util/coding.h"
#include "util/testutil.h"
#include "util/testutil_alloc.h"

namespace orvane {
namespace {

#define ASSERT_OK(s) ASSERT_TRUE((s).ok()) << (s).ToString()
#define EXPECT_OK(s) EXPECT_TRUE((s).ok()) << (s).ToString()

class DBTest : public testing::Test {
 protected:
  DBTest() : env_(Env::Default()), dbname_(test::NewTempDir("db_test")) {
    Reopen();
  }

  ~DBTest() override {
    Close();
    DestroyDB(dbname_, Options());
  }

  Options CurrentOptions() {
    Options options;
    options.create_if_missing = true;
    return options;
  }

  Status TryOpen(const Options& options) {
    Close();
    return DB::Open(options, dbname_, &db_);
  }

  void Reopen() { ASSERT_OK(TryOpen(CurrentOptions())); }
  void Reopen(const Options& options) { ASSERT_OK(TryOpen(options)); }

  void Close() {
    delete db_;
    db_ = nullptr;
  }

  // Closes the database when it goes out of scope; declared after an
  // environment of the test's own, it closes the database before that
  // environment goes.
  struct CloseFirst {
    DBTest* test;
    ~CloseFirst() { test->Close(); }
  };

  DBImpl* dbfull() { return static_cast<DBImpl*>(db_); }

  Status Put(const std::string& k, const std::string& v) {
    return db_->Put(WriteOptions(), k, v);
  }

  Status Delete(const std::string& k) { return db_->Delete(WriteOptions(), k); }

  std::string Get(const std::string& k, const Snapshot* snapshot = nullptr) {
    ReadOptions options;
    options.snapshot = snapshot;
    std::string result;
    Status s = db_->Get(options, k, &result);
    if (s.IsNotFound()) {
      EXPECT_TRUE(result.empty());
      return "NOT_FOUND";
    } else if (!s.ok()) {
      return s.ToString();
    }
    return result;
  }

  // "k1=v1,k2=v2" in forward order; checks that backward iteration yields
  // the same entries reversed.
  std::string Contents(const Snapshot* snapshot = nullptr) {
    ReadOptions options;
    options.snapshot = snapshot;
    Iterator* iter = db_->NewIterator(options);
    std::vector<std::string> forward;
    for (iter->SeekToFirst(); iter->Valid(); iter->Next()) {
      forward.push_back(iter->key().ToString() + "=" + iter->value().ToString());
    }
    EXPECT_OK(iter->status());
    std::vector<std::string> backward;
    for (iter->SeekToLast(); iter->Valid(); iter->Prev()) {
      backward.push_back(iter->key().ToString() + "=" +
                         iter->value().ToString());
    }
    EXPECT_OK(iter->status());
    delete iter;
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(forward, backward);
    std::string result;
    for (const std::string& e : forward) {
      if (!result.empty()) result += ",";
      result += e;
    }
    return result;
  }

  // Every internal entry of user_key, newest first: "[ v3, DEL, v1 ]".
  std::string AllEntriesFor(const Slice& user_key) {
    Iterator* iter = dbfull()->TEST_NewInternalIterator();
    InternalKey target(user_key, kMaxSequenceNumber, kTypeValue);
    iter->Seek(target.Encode());
    std::string result;
    if (!iter->status().ok()) {
      result = iter->status().ToString();
    } else {
      result = "[ ";
      bool first = true;
      while (iter->Valid()) {
        ParsedInternalKey ikey;
        if (!ParseInternalKey(iter->key(), &ikey)) {
          result += "CORRUPTED";
        } else {
          if (ikey.user_key != user_key) break;
          if (!first) result += ", ";
          first = false;
          result += (ikey.type == kTypeValue) ? iter->value().ToString()
                                              : std::string("DEL");
        }
        iter->Next();
      }
      if (!first) result += " ";
      result += "]";
    }
    delete iter;
    return result;
  }

  int NumTableFilesAtLevel(int level) {
    std::string property;
    EXPECT_TRUE(db_->GetProperty(
        "orvane.num-files-at-level" + std::to_string(level), &property));
    return std::stoi(property);
  }

  int TotalTableFiles() {
    int result = 0;
    for (int level = 0; level < config::kNumLevels; level++) {
      result += NumTableFilesAtLevel(level);
    }
    return result;
  }

  // "1,0,2": the file counts of each level, without trailing zeros.
  std::string FilesPerLevel() {
    std::string result;
    size_t last_non_zero = 0;
    for (int level = 0; level < config::kNumLevels; level++) {
      if (level > 0) result += ",";
      result += std::to_string(NumTableFilesAtLevel(level));
      if (NumTableFilesAtLevel(level) > 0) last_non_zero = result.size();
    }
    result.resize(last_non_zero);
    return result;
  }

  std::vector<std::string> FilesOfType(FileType wanted) {
    std::vector<std::string> children, result;
    EXPECT_OK(env_->GetChildren(dbname_, &children));
    for (const std::string& f : children) {
      uint64_t number;
      FileType type;
      if (ParseFileName(f, &number, &type) && type == wanted) {
        result.push_back(f);
      }
    }
    std::sort(result.begin(), result.end());
    return result;
  }

  // Writes "a" = "1", closes the database, appends the damaged batch as
  // one record to its only log file, and checks that an open with strict
  // checks refuses it. The database is left closed.
  void AddDamagedLogRecord(const WriteBatch& batch) {
    ASSERT_OK(Put("a", "1"));
    Close();
    ASSERT_NO_FATAL_FAILURE(AppendRecordToLog(batch));
    Options strict = CurrentOptions();
    strict.strict_checks = true;
    Status s = TryOpen(strict);
    EXPECT_TRUE(s.IsCorruption()) << s.ToString();
    Close();
  }

  // Appends batch as one record to the closed database's only log file.
  void AppendRecordToLog(const WriteBatch& batch) {
    std::vector<std::string> logs = FilesOfType(kLogFile);
    ASSERT_EQ(1u, logs.size());
    const std::string fname = dbname_ + "/" + logs[0];
    uint64_t size;
    ASSERT_OK(env_->GetFileSize(fname, &size));
    WritableFile* file;
    ASSERT_OK(env_->NewAppendableFile(fname, &file));
    log::Writer writer(file, size);
    ASSERT_OK(writer.AddRecord(WriteBatchInternal::Contents(&batch)));
    ASSERT_OK(file->Close());
    delete file;
  }


  // Makes one table at each of levels 0 to n-1 holding small and large.
  void MakeTables(int n, const std::string& small, const std::string& large) {
    for (int i = 0; i < n; i++) {
      ASSERT_OK(Put(small, "begin"));
      ASSERT_OK(Put(large, "end"));
      ASSERT_OK(dbfull()->TEST_CompactMemTable());
    }
  }

  // Merges every level above target into the next, so that all data is
  // rewritten into level target.
  void CompactToLevel(int target) {
    for (int level = 0; level < target; level++) {
      dbfull()->TEST_CompactRange(level, nullptr, nullptr);
    }
  }

  uint64_t Size(const Slice& start, const Slice& limit) {
    Range r(start, limit);
    uint64_t size;
    db_->GetApproximateSizes(&r, 1, &size);
    return size;
  }

  Env* env_;
  std::string dbname_;
  DB* db_ = nullptr;
};

TEST_F(DBTest, FreshDatabaseFiles) {
  // The fixture opened an empty directory with create_if_missing.
  EXPECT_TRUE(env_->FileExists(CurrentFileName(dbname_)));
  EXPECT_TRUE(env_->FileExists(DescriptorFileName(dbname_, 1)) ||
              FilesOfType(kDescriptorFile).size() == 1);
  EXPECT_EQ(1u, FilesOfType(kLogFile).size());
  EXPECT_EQ("", Contents());
  EXPECT_EQ("NOT_FOUND", Get("foo"));
}

TEST_F(DBTest, OpenArgumentErrors) {
  Close();
  Options options;
  std::string missing = test::NewTempDir("db_test_missing");
  DB* db = nullptr;
  Status s = DB::Open(options, missing, &db);
  EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
  EXPECT_NE(std::string::npos,
            s.ToString().find("does not exist (create_if_missing is false)"));
  EXPECT_EQ(nullptr, db);

  options.error_if_exists = true;
  s = DB::Open(options, dbname_, &db);
  EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
  EXPECT_NE(std::string::npos,
            s.ToString().find("exists (error_if_exists is true)"));
  EXPECT_EQ(nullptr, db);
  // The failed opens released the lock.
  Reopen();
  DestroyDB(missing, Options());
}

TEST_F(DBTest, ReadWriteAcrossStorageStates) {
  // Each step moves the data somewhere else; all reads must still agree.
  ASSERT_OK(Put("a", "va"));
  ASSERT_OK(Put("b", "vb"));
  ASSERT_OK(Put("c", "vc"));
  ASSERT_OK(Delete("b"));
  ASSERT_OK(Put("a", "va2"));
  const char* kStates[] = {"memtable", "reopened", "flushed", "compacted",
                           "reopened again"};
  for (const char* state : kStates) {
    SCOPED_TRACE(state);
    EXPECT_EQ("va2", Get("a"));
    EXPECT_EQ("NOT_FOUND", Get("b"));
    EXPECT_EQ("vc", Get("c"));
    EXPECT_EQ("a=va2,c=vc", Contents());
    std::string s(state);
    if (s == "memtable" || s == "compacted") {
      Reopen();
    } else if (s == "reopened") {
      ASSERT_OK(dbfull()->TEST_CompactMemTable());
    } else if (s == "flushed") {
      db_->CompactRange(nullptr, nullptr);
    }
  }
}

TEST_F(DBTest, EmptyKeyAndValueAndBinaryKeys) {
  ASSERT_OK(Put("", "empty-key"));
  ASSERT_OK(Put("k", ""));
  std::string binary("a\0b\xff", 4);
  ASSERT_OK(Put(binary, "bin"));
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ("empty-key", Get(""));
    EXPECT_EQ("", Get("k"));
    EXPECT_EQ("bin", Get(binary));
    ASSERT_OK(dbfull()->TEST_CompactMemTable());
  }
}

// Keys and values too large for a record (lengths are stored in 32 bits)
// are refused as invalid arguments, with nothing written; the slices point
// at a single byte, which the refusal never reads past.
TEST_F(DBTest, RecordsTooLargeAreInvalidArguments) {
  const char byte = 'x';
  const Slice over(&byte, size_t{1} << 32);
  Status s = db_->Put(WriteOptions(), "k", over);
  EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
  s = db_->Put(WriteOptions(), over, "v");
  EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
  s = db_->Delete(WriteOptions(), over);
  EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
  ASSERT_OK(Put("a", "1"));  // the database goes on working
  Reopen();
  EXPECT_EQ("a=1", Contents());
}

TEST_F(DBTest, WriteBatchIsAtomicAndOrdered) {
  WriteBatch batch;
  batch.Put("x", "1");
  batch.Put("y", "2");
  batch.Delete("x");
  batch.Put("z", "3");
  ASSERT_OK(db_->Write(WriteOptions(), &batch));
  EXPECT_EQ("y=2,z=3", Contents());
  Reopen();
  EXPECT_EQ("y=2,z=3", Contents());
}

TEST_F(DBTest, SnapshotsKeepTheirView) {
  ASSERT_OK(Put("foo", "v1"));
  const Snapshot* s1 = db_->GetSnapshot();
  ASSERT_OK(Put("foo", "v2"));
  ASSERT_OK(Put("bar", "new"));
  const Snapshot* s2 = db_->GetSnapshot();
  const Snapshot* s2b = db_->GetSnapshot();  // same sequence as s2
  ASSERT_OK(Delete("foo"));

  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    EXPECT_EQ("v1", Get("foo", s1));
    EXPECT_EQ("NOT_FOUND", Get("bar", s1));
    EXPECT_EQ("v2", Get("foo", s2));
    EXPECT_EQ("v2", Get("foo", s2b));
    EXPECT_EQ("new", Get("bar", s2));
    EXPECT_EQ("NOT_FOUND", Get("foo"));
    EXPECT_EQ("foo=v1", Contents(s1));
    EXPECT_EQ("bar=new,foo=v2", Contents(s2));
    EXPECT_EQ("bar=new", Contents());
    // Move the data into tables and compact it; the views must survive.
    if (round == 0) {
      ASSERT_OK(dbfull()->TEST_CompactMemTable());
    } else if (round == 1) {
      CompactToLevel(3);
    }
  }
  // Release in an order other than creation.
  db_->ReleaseSnapshot(s2);
  db_->ReleaseSnapshot(s1);
  db_->ReleaseSnapshot(s2b);
  CompactToLevel(6);
  EXPECT_EQ("[ ]", AllEntriesFor("foo"));
  EXPECT_EQ("bar=new", Contents());
}

TEST_F(DBTest, IteratorBasics) {
  ASSERT_OK(Put("a", "1"));
  ASSERT_OK(Put("b", "2"));
  ASSERT_OK(Put("c", "3"));
  ASSERT_OK(Delete("b"));
  ASSERT_OK(Put("e", "5"));
  Iterator* iter = db_->NewIterator(ReadOptions());

  struct SeekCase {
    const char* target;
    const char* expected;  // null: invalid
  };
  const SeekCase kSeeks[] = {
      {"", "a"}, {"a", "a"}, {"b", "c"}, {"bb", "c"}, {"d", "e"},
      {"e", "e"}, {"f", nullptr},
  };
  for (const SeekCase& c : kSeeks) {
    SCOPED_TRACE(c.target);
    iter->Seek(c.target);
    if (c.expected == nullptr) {
      EXPECT_FALSE(iter->Valid());
    } else {
      ASSERT_TRUE(iter->Valid());
      EXPECT_EQ(c.expected, iter->key().ToString());
    }
  }

  // Direction switches return to the neighbouring keys.
  iter->Seek("c");
  ASSERT_TRUE(iter->Valid());
  iter->Prev();
  ASSERT_TRUE(iter->Valid());
  EXPECT_EQ("a", iter->key().ToString());
  iter->Next();
  ASSERT_TRUE(iter->Valid());
  EXPECT_EQ("c", iter->key().ToString());
  iter->Next();
  ASSERT_TRUE(iter->Valid());
  EXPECT_EQ("e", iter->key().ToString());
  iter->Prev();
  ASSERT_TRUE(iter->Valid());
  EXPECT_EQ("c", iter->key().ToString());
  EXPECT_EQ("3", iter->value().ToString());
  iter->Prev();
  iter->Prev();
  EXPECT_FALSE(iter->Valid());
  iter->SeekToLast();
  ASSERT_TRUE(iter->Valid());
  EXPECT_EQ("e", iter->key().ToString());
  iter->Next();
  EXPECT_FALSE(iter->Valid());
  delete iter;
}

TEST_F(DBTest, IteratorPinsItsState) {
  ASSERT_OK(Put("a", "old"));
  ASSERT_OK(Put("b", "old"));
  Iterator* iter = db_->NewIterator(ReadOptions());
  // Writes, a memtable switch and a compaction after the iterator was made
  // stay invisible to it.
  ASSERT_OK(Put("a", "new"));
  ASSERT_OK(Delete("b"));
  ASSERT_OK(Put("c", "new"));
  ASSERT_OK(dbfull()->TEST_CompactMemTable());
  db_->CompactRange(nullptr, nullptr);
  std::string seen;
  for (iter->SeekToFirst(); iter->Valid(); iter->Next()) {
    seen += iter->key().ToString() + "=" + iter->value().ToString() + ";";
  }
  EXPECT_OK(iter->status());
  EXPECT_EQ("a=old;b=old;", seen);
  delete iter;
  EXPECT_EQ("a=new,c=new", Contents());
}

TEST_F(DBTest, IteratorOverManyVersionsOfKeys) {
  // Many overwrites spread over the memtable and several tables; both
  // directions must show only the newest value of each key.
  std::map<std::string, std::string> model;
  std::mt19937 rnd(test::RandomSeed());
  for (int i = 0; i < 2000; i++) {
    std::string k = "k" + std::to_string(rnd() % 50);
    if (rnd() % 5 == 0) {
      ASSERT_OK(Delete(k));
      model.erase(k);
    } else {
      std::string v = std::to_string(i);
      ASSERT_OK(Put(k, v));
      model[k] = v;
    }
    if (i % 500 == 499) {
      ASSERT_OK(dbfull()->TEST_CompactMemTable());
    }
  }
  std::string expected;
  for (const auto& kv : model) {
    if (!expected.empty()) expected += ",";
    expected += kv.first + "=" + kv.second;
  }
  EXPECT_EQ(expected, Contents());
}

TEST_F(DBTest, FlushAndRecoveryFromLogs) {
  Options options = CurrentOptions();
  options.memtable_budget = 65536;  // the smallest budget allowed
  Reopen(options);
  std::string value(1000, 'x');
  for (int i = 0; i < 300; i++) {
    ASSERT_OK(Put("key" + std::to_string(i), value + std::to_string(i)));
  }
  // Writing past the budget switched memtables and flushed.
  ASSERT_OK(dbfull()->TEST_CompactMemTable());
  EXPECT_GT(TotalTableFiles(), 1);

  // Writes in the log only, replayed with a small budget: the replay
  // writes level-0 tables as the memtable fills.
  for (int i = 300; i < 600; i++) {
    ASSERT_OK(Put("key" + std::to_string(i), value + std::to_string(i)));
  }
  Close();
  Reopen(options);
  for (int i = 0; i < 600; i++) {
    ASSERT_EQ(value + std::to_string(i), Get("key" + std::to_string(i)));
  }
  // Obsolete logs are gone: only the live log remains.
  EXPECT_EQ(1u, FilesOfType(kLogFile).size());
}

// Counts the log files open for writing; while "refuse_tables" is set, new
// table files cannot be created.
class OpenLogsEnv : public EnvWrapper {
 public:
  OpenLogsEnv() : EnvWrapper(Env::Default()) {}

  Status NewWritableFile(const std::string& f, WritableFile** r) override {
    if (refuse_tables.load() && EndsWith(f, ".ovn")) {
      *r = nullptr;
      return Status::IOError(f, "refused");
    }
    Status s = target()->NewWritableFile(f, r);
    if (s.ok() && EndsWith(f, ".log")) *r = new CountedFile(*r, &open_logs);
    return s;
  }

  std::atomic<bool> refuse_tables{false};
  std::atomic<int> open_logs{0};

 private:
  static bool EndsWith(const std::string& f, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return f.size() >= n && f.compare(f.size() - n, n, suffix) == 0;
  }

  class CountedFile : public WritableFile {
   public:
    CountedFile(WritableFile* target, std::atomic<int>* count)
        : target_(target), count_(count) {
      ++*count_;
    }
    ~CountedFile() override {
      delete target_;
      --*count_;
    }
    Status Append(const Slice& data) override { return target_->Append(data); }
    Status Close() override { return target_->Close(); }
    Status Flush() override { return target_->Flush(); }
    Status Sync() override { return target_->Sync(); }

   private:
    WritableFile* const target_;
    std::atomic<int>* const count_;
  };
};

// The log a full memtable leaves behind is closed by that memtable's flush,
// not by the write that switched, or else when the database closes; its
// writes are replayed on the next open when the flush failed.
TEST_F(DBTest, SwitchedOutLogsAreClosedByTheirFlush) {
  OpenLogsEnv env;
  CloseFirst close_first{this};
  Options options = CurrentOptions();
  options.env = &env;
  options.memtable_budget = 65536;  // the smallest budget allowed
  Reopen(options);
  const std::string value(1000, 'x');
  int written = 0;
  for (; written < 300; written++) {
    ASSERT_OK(Put("key" + std::to_string(written), value));
  }
  ASSERT_OK(dbfull()->TEST_CompactMemTable());
  EXPECT_EQ(1, env.open_logs.load());

  // Closing right after a switch, before or after its flush.
  for (; written < 400; written++) {
    ASSERT_OK(Put("key" + std::to_string(written), value));
  }
  Close();
  EXPECT_EQ(0, env.open_logs.load());
  Reopen(options);

  // No flush or merge succeeds from here on: a later write reports the
  // failure. (A failed merge can stop the work before the flush of a
  // switched-out memtable has started: then its log stays open.)
  env.refuse_tables.store(true);
  Status s;
  for (; written < 700 && s.ok(); written++) {
    s = Put("key" + std::to_string(written), value);
  }
  ASSERT_FALSE(s.ok());
  EXPECT_LE(env.open_logs.load(), 2);
  Close();
  EXPECT_EQ(0, env.open_logs.load());

  env.refuse_tables.store(false);
  Reopen(options);
  // The last write failed; every one before it was acknowledged.
  for (int i = 0; i + 1 < written; i++) {
    ASSERT_EQ(value, Get("key" + std::to_string(i))) << i;
  }
}

TEST_F(DBTest, ReuseLogFilesOnlyWithCleanTail) {
  Options options = CurrentOptions();
  options.reuse_log_files = true;
  Reopen(options);
  ASSERT_OK(Put("a", "1"));
  std::vector<std::string> logs = FilesOfType(kLogFile);
  ASSERT_EQ(1u, logs.size());
  Close();
  Reopen(options);
  EXPECT_EQ(logs, FilesOfType(kLogFile));  // kept and appended to
  ASSERT_OK(Put("b", "2"));
  Close();
  Reopen(options);
  EXPECT_EQ(logs, FilesOfType(kLogFile));
  EXPECT_EQ("a=1,b=2", Contents());
  Close();

  // A torn tail (a record cut short) must not be appended to: a new log
  // starts and every complete record survives.
  {
    WritableFile* f;
    ASSERT_OK(env_->NewAppendableFile(dbname_ + "/" + logs[0], &f));
    ASSERT_OK(f->Append(Slice("\x01\x02\x03\x04\x40\x00\x01zz", 9)));
    ASSERT_OK(f->Close());
    delete f;
  }
  Reopen(options);
  EXPECT_NE(logs, FilesOfType(kLogFile));
  EXPECT_EQ("a=1,b=2", Contents());
  ASSERT_OK(Put("c", "3"));
  Close();
  Reopen(options);
  EXPECT_EQ("a=1,b=2,c=3", Contents());
}

TEST_F(DBTest, DamagedLogRecordStrictAndLenient) {
  ASSERT_OK(Put("a", "1"));
  ASSERT_OK(Put("b", "2"));
  Close();
  std::vector<std::string> logs = FilesOfType(kLogFile);
  ASSERT_EQ(1u, logs.size());
  const std::string fname = dbname_ + "/" + logs[0];
  std::string contents;
  ASSERT_OK(ReadFileToString(env_, fname, &contents));
  // Flip a payload byte of the second record: its checksum fails.
  contents[contents.size() - 2] ^= 0x55;
  ASSERT_OK(WriteStringToFile(env_, contents, fname));

  Options strict = CurrentOptions();
  strict.strict_checks = true;
  Status s = TryOpen(strict);
  EXPECT_TRUE(s.IsCorruption()) << s.ToString();
  EXPECT_TRUE(env_->FileExists(fname));  // nothing deleted

  Reopen();  // lenient: the damaged record is dropped
  EXPECT_EQ("1", Get("a"));
  EXPECT_EQ("NOT_FOUND", Get("b"));
}

TEST_F(DBTest, TablesWithoutCurrentAreNotOverwritten) {
  ASSERT_OK(Put("a", "1"));
  ASSERT_OK(dbfull()->TEST_CompactMemTable());
  Close();
  ASSERT_OK(env_->DeleteFile(CurrentFileName(dbname_)));
  std::vector<std::string> tables = FilesOfType(kTableFile);
  ASSERT_EQ(1u, tables.size());
  Status s = TryOpen(CurrentOptions());
  EXPECT_TRUE(s.IsCorruption()) << s.ToString();
  EXPECT_EQ(tables, FilesOfType(kTableFile));
  EXPECT_FALSE(env_->FileExists(CurrentFileName(dbname_)));
}

TEST_F(DBTest, MissingTableIsCorruption) {
  ASSERT_OK(Put("a", "1"));
  ASSERT_OK(dbfull()->TEST_CompactMemTable());
  Close();
  std::vector<std::string> tables = FilesOfType(kTableFile);
  ASSERT_EQ(1u, tables.size());
  // A log with the table's number does not stand in for the table.
  const std::string table = dbname_ + "/" + tables[0];
  uint64_t number;
  FileType type;
  ASSERT_TRUE(ParseFileName(tables[0], &number, &type));
  ASSERT_OK(env_->RenameFile(table, TempFileName(dbname_, number)));
  Status s = TryOpen(CurrentOptions());
  EXPECT_TRUE(s.IsCorruption()) << s.ToString();
  EXPECT_NE(std::string::npos, s.ToString().find("1 missing files"));
  ASSERT_OK(env_->RenameFile(TempFileName(dbname_, number), table));
  Reopen();
  EXPECT_EQ("1", Get("a"));
}

TEST_F(DBTest, LogRecordWithSequenceOutOfRange) {
  {
    // A record whose last sequence would pass the largest one.
    WriteBatch batch;
    batch.Put("bad1", "x");
    batch.Put("bad2", "x");
    WriteBatchInternal::SetSequence(&batch, kMaxSequenceNumber);
    ASSERT_NO_FATAL_FAILURE(AddDamagedLogRecord(batch));
  }

  // Without strict checks the record is dropped and the sequence numbers
  // stay usable: later writes and snapshots behave.
  Reopen();
  EXPECT_EQ("1", Get("a"));
  EXPECT_EQ("NOT_FOUND", Get("bad1"));
  const Snapshot* snap = db_->GetSnapshot();
  ASSERT_OK(Put("a", "2"));
  EXPECT_EQ("1", Get("a", snap));
  EXPECT_EQ("2", Get("a"));
  db_->ReleaseSnapshot(snap);
  Reopen();
  EXPECT_EQ("2", Get("a"));
}

TEST_F(DBTest, LogRecordWithMoreEntriesThanItsCount) {
  {
    // Three entries under a count of one, with a valid checksum: replayed
    // as they stand, "c" would get sequence 4 while the next write gets 3.
    WriteBatch batch;
    batch.Put("b", "2");
    batch.Put("x", "3");
    batch.Put("c", "4");
    WriteBatchInternal::SetSequence(&batch, 2);
    WriteBatchInternal::SetCount(&batch, 1);
    ASSERT_NO_FATAL_FAILURE(AddDamagedLogRecord(batch));
  }

  // Without strict checks the record is dropped as a whole, and a later
  // write is the newest entry of its key.
  Reopen();
  EXPECT_EQ("1", Get("a"));
  EXPECT_EQ("NOT_FOUND", Get("b"));
  ASSERT_OK(Put("c", "new"));
  ASSERT_OK(Put("z", "26"));  // sequence 4 becomes visible
  EXPECT_EQ("a=1,c=new,z=26", Contents());
  db_->CompactRange(nullptr, nullptr);
  EXPECT_EQ("new", Get("c"));
  Reopen();
  EXPECT_EQ("a=1,c=new,z=26", Contents());
}

// A log record whose checksum holds but whose batch does not decode whole
// (a damaged record, or fewer records than its count) is dropped as a
// whole: the entries before the damage must not come back on their own.
TEST_F(DBTest, LogRecordWithDamagedBatchIsDroppedWhole) {
  const std::string put_b = std::string("\x01\x01" "b" "\x01" "2", 5);
  const struct Case {
    const char* name;
    int count;
    std::string tail;  // after the put of "b"
  } cases[] = {
      {"unknown tag", 2, std::string("\x02\x01" "c", 3)},
      {"value cut short", 2, std::string("\x01\x01" "c" "\x05" "4", 4)},
      {"delete without key", 2, std::string("\x00", 1)},
      {"fewer records than the count", 3,
       std::string("\x01\x01" "c" "\x01" "4", 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Close();
    DestroyDB(dbname_, Options());
    Reopen();
    std::string contents(12, '\0');
    EncodeFixed64(&contents[0], 2);
    EncodeFixed32(&contents[8], c.count);
    contents += put_b + c.tail;
    WriteBatch batch;
    WriteBatchInternal::SetContents(&batch, contents);
    ASSERT_NO_FATAL_FAILURE(AddDamagedLogRecord(batch));

    Reopen();
    EXPECT_EQ("a=1", Contents());
    ASSERT_OK(Put("d", "5"));
    Reopen();
    EXPECT_EQ("a=1,d=5", Contents());
  }
}

TEST_F(DBTest, SecondOpenFailsOnLockAndFirstKeepsWorking) {
  ASSERT_OK(Put("a", "1"));
  DB* second = nullptr;
  Status s = DB::Open(CurrentOptions(), dbname_, &second);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(nullptr, second);
  ASSERT_OK(Put("b", "2"));
  ASSERT_OK(dbfull()->TEST_CompactMemTable());
  EXPECT_EQ("a=1,b=2", Contents());
  // After closing, the directory can be opened again.
  Reopen();
  EXPECT_EQ("a=1,b=2", Contents());
}

TEST_F(DBTest, SecondOpenFailingOnLockLeavesInfoLogsAlone) {
  // The live info log is read only once its database is closed: Windows
  // does not share a file open for writing with a reader that does not
  // write. The log of the open before is closed already.
  ASSERT_OK(Put("a", "1"));
  ASSERT_OK(dbfull()->TEST_CompactMemTable());
  Reopen();  // the log with the flush above becomes "LOG.old"
  std::string old_log;
  ASSERT_OK(ReadFileToString(env_, OldInfoLogFileName(dbname_), &old_log));
  ASSERT_NE(std::string::npos, old_log.find("Level-0 table"));

  for (int attempt = 0; attempt < 2; attempt++) {
    DB* second = nullptr;
    EXPECT_FALSE(DB::Open(CurrentOptions(), dbname_, &second).ok());
    EXPECT_EQ(nullptr, second);
  }
  std::string log;
  ASSERT_OK(ReadFileToString(env_, OldInfoLogFileName(dbname_), &log));
  EXPECT_EQ(old_log, log);

  // The open database went on writing to its "LOG", from its recovery on.
  ASSERT_OK(Put("b", "2"));
  ASSERT_OK(dbfull()->TEST_CompactMemTable());
  Close();
  ASSERT_OK(ReadFileToString(env_, InfoLogFileName(dbname_), &log));
  EXPECT_NE(std::string::npos, log.find("Recovering log")) << log;
  EXPECT_NE(std::string::npos, log.find("Level-0 table")) << log;
}

TEST_F(DBTest, DestroyDB) {
  // A missing directory is nothing to destroy.
  EXPECT_OK(DestroyDB(dbname_ + "/no-such-dir", Options()));

  // An open database holds the lock: nothing is deleted.
  ASSERT_OK(Put("a", "1"));
  ASSERT_OK(dbfull()->TEST_CompactMemTable());
  Status s = DestroyDB(dbname_, Options());
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(env_->FileExists(CurrentFileName(dbname_)));
  EXPECT_EQ("1", Get("a"));
  Close();

  // Foreign files survive and keep the directory.
  ASSERT_OK(WriteStringToFile(env_, "keep", dbname_ + "/notes.txt"));
  EXPECT_OK(DestroyDB(dbname_, Options()));
  EXPECT_FALSE(env_->FileExists(CurrentFileName(dbname_)));
  EXPECT_TRUE(env_->FileExists(dbname_ + "/notes.txt"));
  EXPECT_TRUE(FilesOfType(kTableFile).empty());
  EXPECT_TRUE(FilesOfType(kLogFile).empty());
  ASSERT_OK(env_->DeleteFile(dbname_ + "/notes.txt"));
  EXPECT_OK(DestroyDB(dbname_, Options()));
  EXPECT_FALSE(env_->FileExists(dbname_ + "/LOCK"));
}

// Runs a hook just before the first LockFile, as another opener of the
// directory may between listing it and locking it.
class BeforeLockEnv : public EnvWrapper {
 public:
  BeforeLockEnv(Env* target, std::function<void()> hook)
      : EnvWrapper(target), hook_(std::move(hook)) {}
  Status LockFile(const std::string& fname, FileLock** lock) override {
    if (hook_) {
      std::function<void()> hook = std::move(hook_);
      hook_ = nullptr;
      hook();
    }
    return target()->LockFile(fname, lock);
  }

 private:
  std::function<void()> hook_;
};

TEST_F(DBTest, DestroyDBRemovesFilesOfAnOpenThatClosedJustBeforeTheLock) {
  ASSERT_OK(Put("a", "1"));
  Close();
  // Another user opens the database while DestroyDB is at work, writes and
  // closes it just before DestroyDB takes the lock: new log, table and
  // manifest files, none of them in DestroyDB's first listing.
  BeforeLockEnv env(env_, [this] {
    Reopen();
    ASSERT_OK(Put("b", "2"));
    ASSERT_OK(dbfull()->TEST_CompactMemTable());
    Close();
  });
  Options options;
  options.env = &env;
  Status s = DestroyDB(dbname_, options);
  EXPECT_OK(s);
  EXPECT_FALSE(env_->FileExists(dbname_));

  // Nothing of it remains, so a new database can be made in its place.
  Reopen();
  EXPECT_EQ("", Contents());
}

// Runs a hook just after the first UnlockFile, as another opener of the
// directory may right after DestroyDB lets go of it.
class AfterUnlockEnv : public EnvWrapper {
 public:
  AfterUnlockEnv(Env* target, std::function<void()> hook)
      : EnvWrapper(target), hook_(std::move(hook)) {}
  Status UnlockFile(FileLock* lock) override {
    Status s = target()->UnlockFile(lock);
    if (hook_) {
      std::function<void()> hook = std::move(hook_);
      hook_ = nullptr;
      hook();
    }
    return s;
  }

 private:
  std::function<void()> hook_;
};

TEST_F(DBTest, DestroyDBLeavesTheLockOfAnOpenRightAfterIt) {
  ASSERT_OK(Put("a", "1"));
  Close();
  AfterUnlockEnv env(env_, [this] { Reopen(); });
  Options options;
  options.env = &env;
  ASSERT_OK(DestroyDB(dbname_, options));
  ASSERT_TRUE(db_ != nullptr);
  ASSERT_OK(Put("b", "2"));

  // The database opened after the unlock still holds the directory: no
  // other open gets it, not even under another spelling of its name, as
  // another process would.
  DB* second = nullptr;
  Status s = DB::Open(CurrentOptions(), dbname_ + "/.", &second);
  EXPECT_FALSE(s.ok());
  delete second;
  EXPECT_TRUE(env_->FileExists(LockFileName(dbname_)));
  EXPECT_EQ("b=2", Contents());
}

TEST_F(DBTest, CompactionDropsOverwrittenValues) {
  for (int i = 0; i < 3; i++) {
    ASSERT_OK(Put("foo", "v" + std::to_string(i)));
    ASSERT_OK(dbfull()->TEST_CompactMemTable());
  }
  EXPECT_EQ("[ v2, v1, v0 ]", AllEntriesFor("foo"));
  db_->CompactRange(nullptr, nullptr);
  EXPECT_EQ("[ v2 ]", AllEntriesFor("foo"));
  EXPECT_EQ("v2", Get("foo"));
}

TEST_F(DBTest, CompactionKeepsWhatSnapshotsSee) {
  ASSERT_OK(Put("foo", "v1"));
  ASSERT_OK(Put("foo", "v2"));
  const Snapshot* snap = db_->GetSnapshot();
  ASSERT_OK(Put("foo", "v3"));
  ASSERT_OK(Put("foo", "v4"));
  ASSERT_OK(Delete("bar"));
  ASSERT_OK(dbfull()->TEST_CompactMemTable());
  CompactToLevel(3);
  // The newest entry and the newest one the snapshot sees survive; so does
  // v3, which is newer than the oldest snapshot.
  EXPECT_EQ("[ v4, v3, v2 ]", AllEntriesFor("foo"));
  EXPECT_EQ("[ DEL ]", AllEntriesFor("bar"));
  EXPECT_EQ("v2", Get("foo", snap));
  db_->ReleaseSnapshot(snap);
  CompactToLevel(6);
  EXPECT_EQ("[ v4 ]", AllEntriesFor("foo"));
  EXPECT_EQ("[ ]", AllEntriesFor("bar"));
}

TEST_F(DBTest, DeletionMarkersDropOnlyWhereNothingIsLeftToHide) {
  // foo lives two levels down; a deletion above it must survive a merge
  // that does not reach that level.
  ASSERT_OK(Put("a", "x"));
  ASSERT_OK(Put("foo", "v1"));
  ASSERT_OK(Put("z", "x"));
  ASSERT_OK(dbfull()->TEST_CompactMemTable());
  dbfull()->TEST_CompactRange(0, nullptr, nullptr);
  dbfull()->TEST_CompactRange(1, nullptr, nullptr);
  ASSERT_EQ("0,0,1", FilesPerLevel());

  ASSERT_OK(Delete("foo"));
  ASSERT_OK(Put("a", "y"));
  ASSERT_OK(Put("z", "y"));
  ASSERT_OK(dbfull()->TEST_CompactMemTable());
  // The flush may have landed at level 0 or 1; bring it to level 1.
  if (NumTableFilesAtLevel(0) > 0) {
    dbfull()->TEST_CompactRange(0, nullptr, nullptr);
  }
  ASSERT_EQ("0,1,1", FilesPerLevel());
  EXPECT_EQ("[ DEL, v1 ]", AllEntriesFor("foo"));
  EXPECT_EQ("NOT_FOUND", Get("foo"));

  // Merging level 1 into level 2 reaches the bottom of foo: both go.
  dbfull()->TEST_CompactRange(1, nullptr, nullptr);
  EXPECT_EQ("[ ]", AllEntriesFor("foo"));
  EXPECT_EQ("NOT_FOUND", Get("foo"));
  EXPECT_EQ("a=y,z=y", Contents());
}

TEST_F(DBTest, RangeCompactionLevels) {
  // Data only in the memtable: it is flushed and level 0 is compacted.
  ASSERT_OK(Put("a", "1"));
  ASSERT_OK(Put("b", "2"));
  db_->CompactRange(nullptr, nullptr);
  EXPECT_EQ(0, NumTableFilesAtLevel(0));
  EXPECT_EQ(1, TotalTableFiles());

  // Files on levels 0, 1 and 2: a full range compaction leaves one level.
  MakeTables(3, "p", "q");
  db_->CompactRange(nullptr, nullptr);
  EXPECT_EQ(0, NumTableFilesAtLevel(0));
  int non_empty = 0;
  for (int level = 0; level < config::kNumLevels; level++) {
    if (NumTableFilesAtLevel(level) > 0) non_empty++;
  }
  EXPECT_EQ(1, non_empty) << FilesPerLevel();
  EXPECT_EQ("a=1,b=2,p=begin,q=end", Contents());

  // A range that covers only part of the keys leaves the rest alone.
  ASSERT_OK(Put("a", "A"));
  ASSERT_OK(Put("z", "Z"));
  ASSERT_OK(dbfull()->TEST_CompactMemTable());
  Slice begin("y"), end("zz");
  db_->CompactRange(&begin, &end);
  EXPECT_EQ("a=A,b=2,p=begin,q=end,z=Z", Contents());
}

// Table files written while "slow" is set take 2 ms per append; the first
// one created while it is set is announced.
class SlowTableEnv : public EnvWrapper {
 public:
  SlowTableEnv() : EnvWrapper(Env::Default()) {}

  Status NewWritableFile(const std::string& f, WritableFile** r) override {
    Status s = target()->NewWritableFile(f, r);
    if (s.ok() && slow.load() && f.size() > 4 &&
        f.compare(f.size() - 4, 4, ".ovn") == 0) {
      *r = new SlowFile(*r);
      table_started.store(true);
    }
    return s;
  }

  std::atomic<bool> slow{false};
  std::atomic<bool> table_started{false};

 private:
  class SlowFile : public WritableFile {
   public:
    explicit SlowFile(WritableFile* target) : target_(target) {}
    ~SlowFile() override { delete target_; }
    Status Append(const Slice& data) override {
      Env::Default()->SleepForMicroseconds(2000);
      return target_->Append(data);
    }
    Status Close() override { return target_->Close(); }
    Status Flush() override { return target_->Flush(); }
    Status Sync() override { return target_->Sync(); }

   private:
    WritableFile* const target_;
  };
};

// A memtable flushed while a merge of level 1 into level 2 runs, with keys
// in the gap between the merge's level-1 files, must not go to level 2,
// where the merge's output spans that gap: the install of the merge would
// then fail and stop every later write.
TEST_F(DBTest, TableFlushedDuringAMergeStaysAboveItsOutputs) {
  for (const bool split : {false, true}) {
    SCOPED_TRACE(split ? "in key ranges" : "in one range");
    SlowTableEnv env;
    CloseFirst close_first{this};
    Options options = CurrentOptions();
    options.env = &env;
    options.block_size = 1024;
    Close();
    ASSERT_OK(DestroyDB(dbname_, Options()));
    Reopen(options);
    if (split) dbfull()->TEST_SetMergeRanges(3, 0);

    const std::string value(100, 'v');
    auto key = [](char c, int i) {
      char buf[16];
      std::snprintf(buf, sizeof(buf), "%c%04d", c, i);
      return std::string(buf);
    };
    // Level 2: a0500 and e0500; level 1: a0000..a1999 and e0000..e1999.
    ASSERT_OK(Put(key('a', 500), value));
    ASSERT_OK(dbfull()->TEST_CompactMemTable());
    ASSERT_OK(Put(key('e', 500), value));
    ASSERT_OK(dbfull()->TEST_CompactMemTable());
    for (const char c : {'a', 'e'}) {
      for (int i = 0; i < 2000; i++) ASSERT_OK(Put(key(c, i), value));
      ASSERT_OK(dbfull()->TEST_CompactMemTable());
    }
    ASSERT_EQ("0,2,2", FilesPerLevel());

    env.slow.store(true);
    std::thread merge(
        [this] { dbfull()->TEST_CompactRange(1, nullptr, nullptr); });
    while (!env.table_started.load()) env.SleepForMicroseconds(1000);
    // The merge writes its first output for about a second from here on.
    ASSERT_OK(Put("d", "in the gap"));
    EXPECT_OK(dbfull()->TEST_CompactMemTable());
    merge.join();
    env.slow.store(false);

    EXPECT_OK(Put("x", "after the merge"));
    EXPECT_EQ("in the gap", Get("d"));
    EXPECT_EQ("after the merge", Get("x"));
    EXPECT_EQ(value, Get(key('e', 1999)));
    Reopen(options);
    EXPECT_EQ("in the gap", Get("d"));
    EXPECT_OK(Put("y", "after reopening"));
  }
}

TEST_F(DBTest, GetPropertyNames) {
  std::string value = "junk";
  struct Case {
    const char* name;
    bool known;
    const char* value;  // null: not checked
  };
  const Case kCases[] = {
      {"orvane.num-files-at-level0", true, "0"},
      {"orvane.num-files-at-level6", true, "0"},
      {"orvane.num-files-at-level7", false, ""},
      {"orvane.num-files-at-level", false, ""},
      {"orvane.num-files-at-level1x", false, ""},
      {"orvane.num-files-at-level-1", false, ""},
      {"stats", false, ""},
      {"orvane.Stats", false, ""},
      {"orvane.unknown", false, ""},
      {"orvane.sstables", true, nullptr},
      {"orvane.stats", true,
       "                               Compactions\n"
       "Level  Files Size(MB) Time(sec) Read(MB) Write(MB)\n"
       "--------------------------------------------------\n"},
      {"orvane.jsonstats", true, "{\n\"levels\": [\n]\n}"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    value = "junk";
    EXPECT_EQ(c.known, db_->GetProperty(c.name, &value));
    if (c.value != nullptr) {
      EXPECT_EQ(c.value, value);
    }
  }
  ASSERT_OK(Put("k", "v"));
  ASSERT_TRUE(db_->GetProperty("orvane.approximate-memory-usage", &value));
  EXPECT_GT(std::stoull(value), 0u);
}

// An environment that cannot start its background thread while "refuse"
// is set, as a process out of threads cannot.
class RefusingScheduleEnv : public EnvWrapper {
 public:
  RefusingScheduleEnv() : EnvWrapper(Env::Default()) {}
  void Schedule(void (*function)(void*), void* arg) override {
    if (refuse.load()) {
      refused++;
      throw std::system_error(
          std::make_error_code(std::errc::resource_unavailable_try_again),
          "no thread");
    }
    target()->Schedule(function, arg);
  }
  std::atomic<bool> refuse{false};
  std::atomic<int> refused{0};
};

TEST_F(DBTest, WritesFailWhenNoBackgroundThreadCanBeHad) {
  RefusingScheduleEnv env;
  CloseFirst close_first{this};
  Options options = CurrentOptions();
  options.env = &env;
  options.memtable_budget = 64 << 10;
  Close();
  ASSERT_OK(DestroyDB(dbname_, Options()));
  Reopen(options);

  env.refuse.store(true);
  const std::string value(1000, 'v');
  std::map<std::string, std::string> acknowledged;
  Status s;
  for (int i = 0; i < 1000 && s.ok(); i++) {
    const std::string key = "k" + std::to_string(i);
    s = Put(key, value);
    if (s.ok()) acknowledged[key] = value;
  }
  ASSERT_GT(env.refused.load(), 0);
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
  EXPECT_NE(std::string::npos,
            s.ToString().find("cannot schedule background work"))
      << s.ToString();
  EXPECT_TRUE(Put("later", "x").IsIOError());  // the error stays
  Close();  // must not wait for work that was never scheduled

  env.refuse.store(false);
  Reopen(options);
  for (const auto& kv : acknowledged) EXPECT_EQ(kv.second, Get(kv.first));
  ASSERT_OK(Put("after", "x"));
  EXPECT_EQ("x", Get("after"));
}

// A write whose allocation fails reports an error and leaves the database
// usable: the next write is served (or reports the error that stopped
// writes), nothing acknowledged is lost, and the database closes and
// reopens. Every allocation of a write that also switches memtables fails
// once, in turn.
TEST_F(DBTest, AllocationFailureInsideAWrite) {
  Options options = CurrentOptions();
  options.memtable_budget = 64 << 10;
  const std::string big(40 << 10, 'b');
  bool all_done = false;
  for (long n = 0; !all_done; n++) {
    ASSERT_LT(n, 1000);
    Close();
    ASSERT_OK(DestroyDB(dbname_, Options()));
    Reopen(options);
    ASSERT_OK(Put("k1", big));
    ASSERT_OK(Put("k2", big));  // the next write switches memtables

    test::FailAllocationAfter(n);
    const Status s = Put("k3", big);
    if (!test::AllocationFailed()) {
      ASSERT_OK(s);
      all_done = true;
    }
    SCOPED_TRACE("allocation " + std::to_string(n) + ": " + s.ToString());
    if (!s.ok()) {
      EXPECT_NE(std::string::npos, s.ToString().find("out of memory"))
          << s.ToString();
    }

    const Status later = Put("k4", "v");
    EXPECT_TRUE(later.ok() || later.IsIOError()) << later.ToString();
    EXPECT_EQ(big, Get("k1"));
    EXPECT_EQ(big, Get("k2"));
    if (later.ok()) {
      EXPECT_EQ("v", Get("k4"));
    }

    Reopen(options);
    EXPECT_EQ(big, Get("k1"));
    EXPECT_EQ(big, Get("k2"));
    if (s.ok()) {
      EXPECT_EQ(big, Get("k3"));
    }
    if (later.ok()) {
      EXPECT_EQ("v", Get("k4"));
    }
    const std::string k3 = Get("k3");
    EXPECT_TRUE(k3 == big || k3 == "NOT_FOUND") << k3.substr(0, 100);
    ASSERT_OK(Put("k5", "v"));
    EXPECT_EQ("v", Get("k5"));
  }
}

// Making an iterator runs out of memory at each of its allocations in turn,
// over a memtable and tables at several levels: the call throws, and the
// database stays usable (its lock is not left held, nothing stays pinned)
// and later iterators read as usual.
TEST_F(DBTest, AllocationFailureInsideNewIterator) {
  MakeTables(3, "a", "c");  // overlapping: at several levels
  ASSERT_OK(Put("a", "1"));
  ASSERT_OK(Put("c", "3"));
  ASSERT_OK(dbfull()->TEST_CompactMemTable());
  ASSERT_OK(Put("b", "2"));
  ASSERT_GE(NumTableFilesAtLevel(0), 1);
  ASSERT_GE(TotalTableFiles(), 2);
  const Snapshot* snapshot = db_->GetSnapshot();
  bool all_done = false;
  for (long n = 0; !all_done; n++) {
    ASSERT_LT(n, 1000);
    SCOPED_TRACE("allocation " + std::to_string(n));
    ReadOptions options;
    options.snapshot = (n % 2 == 0) ? snapshot : nullptr;
    Iterator* iter = nullptr;
    bool failed;
    const Status s = test::CallFailingAllocationAfter(
        n,
        [&] {
          iter = db_->NewIterator(options);
          return Status::OK();
        },
        &failed);
    if (!failed) {
      ASSERT_OK(s);
      all_done = true;
    } else {
      EXPECT_TRUE(s.IsIOError()) << s.ToString();  // it threw
      EXPECT_EQ(nullptr, iter);
    }
    delete iter;
    ASSERT_OK(Put("d", std::to_string(n)));
    EXPECT_EQ(std::to_string(n), Get("d"));
    EXPECT_EQ("a=1,b=2,c=3", Contents(snapshot));
  }
  db_->ReleaseSnapshot(snapshot);
}

// A point read runs out of memory at each of its allocations in turn
// (a long key, a large value, in the memtable and in a table): the call
// throws, and the read state it took goes back, so that nothing stays
// pinned and the database still closes.
TEST_F(DBTest, AllocationFailureInsideGet) {
  const std::string long_key(1000, 'k');
  const std::string big(100 << 10, 'v');
  ASSERT_OK(Put(long_key, big));
  ASSERT_OK(dbfull()->TEST_CompactMemTable());
  ASSERT_OK(Put("m", big));
  for (const std::string& key : {long_key, std::string("m")}) {
    SCOPED_TRACE(key.substr(0, 10));
    bool all_done = false;
    for (long n = 0; !all_done; n++) {
      ASSERT_LT(n, 1000);
      Close();
      Reopen();  // a cold table cache
      std::string value;
      bool failed;
      const Status s = test::CallFailingAllocationAfter(
          n, [&] { return db_->Get(ReadOptions(), key, &value); }, &failed);
      if (!failed) {
        ASSERT_OK(s);
        EXPECT_EQ(big, value);
        all_done = true;
      }
      EXPECT_EQ(big, Get(key));
    }
  }
}

// The memtable cannot get memory for an entry (the arena's block
// allocation throws). The write fails and, as the memtable now holds part
// of a batch that the log holds whole, later writes are refused; the part
// applied is not visible, and the database still closes. Reopening
// recovers the batch from the log whole.
TEST_F(DBTest, MemTableOutOfMemoryFailsTheWrite) {
  ASSERT_OK(Put("before", "1"));
  WriteBatch batch;
  batch.Put("small", "s");
  batch.Put("large", std::string(8000, 'x'));
  test::FailAllocationsOfAtLeast(8000);
  const Status s = db_->Write(WriteOptions(), &batch);
  ASSERT_TRUE(test::AllocationFailed());
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
  EXPECT_EQ("NOT_FOUND", Get("small"));
  EXPECT_EQ("1", Get("before"));
  EXPECT_TRUE(Put("after", "2").IsIOError());

  Reopen();
  EXPECT_EQ("s", Get("small"));
  EXPECT_EQ(std::string(8000, 'x'), Get("large"));
  ASSERT_OK(Put("after", "2"));
  EXPECT_EQ("2", Get("after"));
}

// Reads of log files: from the second block on, every allocation of 8000
// bytes or more on the reading thread fails.
class OutOfMemoryAfterFirstLogBlockEnv : public EnvWrapper {
 public:
  OutOfMemoryAfterFirstLogBlockEnv() : EnvWrapper(Env::Default()) {}
  Status NewSequentialFile(const std::string& fname,
                           SequentialFile** result) override {
    Status s = target()->NewSequentialFile(fname, result);
    if (s.ok() && fname.size() > 4 &&
        fname.compare(fname.size() - 4, 4, ".log") == 0) {
      *result = new File(*result);
    }
    return s;
  }

 private:
  class File : public SequentialFile {
   public:
    explicit File(SequentialFile* base) : base_(base) {}
    ~File() override { delete base_; }
    Status Read(size_t n, Slice* result, char* scratch) override {
      if (++reads_ == 2) test::FailAllocationsOfAtLeast(8000);
      return base_->Read(n, result, scratch);
    }
    Status Skip(uint64_t n) override { return base_->Skip(n); }

   private:
    SequentialFile* const base_;
    int reads_ = 0;
  };
};

// Replaying the log, the memtable cannot get memory for an entry: the open
// fails and leaves nothing behind, so that a later open recovers the log.
TEST_F(DBTest, MemTableOutOfMemoryDuringRecoveryFailsTheOpen) {
  // The first record fills the log's first block exactly (7 bytes of
  // header, 12 of batch header, 6 of framing around key and value); the
  // second, smaller one is read into the copy the first left room for.
  ASSERT_OK(Put("a", std::string(32768 - 7 - 12 - 6, 'a')));
  ASSERT_OK(Put("b", std::string(15000, 'b')));
  OutOfMemoryAfterFirstLogBlockEnv env;
  CloseFirst close_first{this};
  Options options = CurrentOptions();
  options.env = &env;
  const Status s = TryOpen(options);
  ASSERT_TRUE(test::AllocationFailed());
  EXPECT_TRUE(s.IsIOError()) << s.ToString();

  Reopen();
  EXPECT_EQ(std::string(32768 - 7 - 12 - 6, 'a'), Get("a"));
  EXPECT_EQ(std::string(15000, 'b'), Get("b"));
}

// Opening a database with a table and a log to replay, each allocation of
// the opening thread fails once, in turn: the open reports an error (or
// succeeds), leaves no lock behind, and the next open finds every write.
// Every try starts from the same files, so that the replay meets each
// failure too: with a new log and manifest, with the old ones appended to,
// and with compressed tables that have filters.
TEST_F(DBTest, AllocationFailureInsideAnOpen) {
  ZlibCompressor zlib;
  std::unique_ptr<const FilterPolicy> bloom(NewBloomFilterPolicy(10));
  struct Case {
    const char* name;
    bool reuse_log_files;
    Compressor* compressor;
    const FilterPolicy* filter_policy;
  };
  const Case cases[] = {
      {"new log", false, nullptr, nullptr},
      {"reused log", true, nullptr, nullptr},
      {"compressed, filtered", false, &zlib, bloom.get()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options = CurrentOptions();
    options.reuse_log_files = c.reuse_log_files;
    options.compressors[0] = c.compressor;
    options.filter_policy = c.filter_policy;
    Close();
    ASSERT_OK(DestroyDB(dbname_, Options()));
    Reopen(options);
    ASSERT_OK(Put("k1", "v1"));
    ASSERT_OK(dbfull()->TEST_CompactMemTable());
    ASSERT_OK(Put("k2", "v2"));
    Close();
    std::vector<std::string> names;
    ASSERT_OK(env_->GetChildren(dbname_, &names));
    std::map<std::string, std::string> saved;  // file name to contents
    for (const std::string& name : names) {
      if (name == "LOCK") continue;
      ASSERT_OK(ReadFileToString(env_, dbname_ + "/" + name, &saved[name]));
    }

    bool all_done = false;
    for (long n = 0; !all_done; n++) {
      ASSERT_LT(n, 10000);
      Close();
      // Back to the saved files, without what the last open wrote.
      names.clear();
      ASSERT_OK(env_->GetChildren(dbname_, &names));
      for (const std::string& name : names) {
        if (name == "LOCK") continue;
        ASSERT_OK(env_->DeleteFile(dbname_ + "/" + name));
      }
      for (const auto& file : saved) {
        ASSERT_OK(
            WriteStringToFile(env_, file.second, dbname_ + "/" + file.first));
      }

      bool failed = false;
      const Status s = test::CallFailingAllocationAfter(
          n, [&] { return DB::Open(options, dbname_, &db_); }, &failed);
      if (!failed) {
        ASSERT_OK(s);
        all_done = true;
      }
      SCOPED_TRACE("allocation " + std::to_string(n) + ": " + s.ToString());
      EXPECT_NE("IO error: threw", s.ToString());
      if (!s.ok()) {
        EXPECT_EQ(nullptr, db_);
        Reopen(options);
      }
      EXPECT_EQ("v1", Get("k1"));
      EXPECT_EQ("v2", Get("k2"));
    }
  }
}

// The first table file opened after Arm(n) arms the thread that opens it:
// its allocations after the n-th fail. Background jobs and the threads the
// database starts are disarmed when they end, and the environment notes
// whether an allocation of theirs failed.
class OutOfMemoryTableEnv : public EnvWrapper {
 public:
  OutOfMemoryTableEnv() : EnvWrapper(Env::Default()) {}
  ~OutOfMemoryTableEnv() override { WaitForThreads(); }

  void Arm(long successes) {
    successes_.store(successes);
    armed_.store(true);
  }

  // Waits until every job and thread begun through this environment has
  // ended; true if an armed allocation failed on one since the last call.
  bool WaitAndTakeFailed() {
    WaitForThreads();
    armed_.store(false);
    return failed_.exchange(false);
  }

  Status NewWritableFile(const std::string& f, WritableFile** r) override {
    Status s = target()->NewWritableFile(f, r);
    if (s.ok() && f.size() > 4 && f.compare(f.size() - 4, 4, ".ovn") == 0 &&
        armed_.exchange(false)) {
      test::FailAllocationAfter(successes_.load());
    }
    return s;
  }
  void Schedule(void (*function)(void*), void* arg) override {
    Run* run = NewRun(function, arg);
    try {
      target()->Schedule(&RunAndDisarm, run);
    } catch (...) {
      Forget(run);
      throw;
    }
  }
  void StartThread(void (*function)(void*), void* arg) override {
    Run* run = NewRun(function, arg);
    try {
      target()->StartThread(&RunAndDisarm, run);
    } catch (...) {
      Forget(run);
      throw;
    }
  }

 private:
  struct Run {
    OutOfMemoryTableEnv* env;
    void (*function)(void*);
    void* arg;
  };

  Run* NewRun(void (*function)(void*), void* arg) {
    Run* run = new Run{this, function, arg};
    running_++;
    return run;
  }
  void Forget(Run* run) {
    delete run;
    running_--;
  }
  static void RunAndDisarm(void* arg) {
    Run* run = static_cast<Run*>(arg);
    OutOfMemoryTableEnv* env = run->env;
    run->function(run->arg);
    if (test::AllocationFailed()) env->failed_.store(true);
    delete run;
    env->running_--;
  }
  void WaitForThreads() {
    while (running_.load() > 0) target()->SleepForMicroseconds(100);
  }

  std::atomic<bool> armed_{false};
  std::atomic<long> successes_{0};
  std::atomic<bool> failed_{false};
  std::atomic<int> running_{0};
};

// Each allocation of a flush or a merge after it opens its first table
// fails once, in turn, on the thread doing the work: the background thread
// or a merge thread. The database stops taking writes with the error
// (unless the work got by without the memory), goes on serving reads,
// closes, and a reopen finds every acknowledged write.
TEST_F(DBTest, AllocationFailureInBackgroundWork) {
  ZlibCompressor zlib;
  struct Case {
    const char* name;
    bool merge;  // else a flush
    int ranges;
    Compressor* compressor;
  };
  const Case cases[] = {
      {"flush", false, 1, nullptr},
      {"merge", true, 1, nullptr},
      {"merge in key ranges", true, 3, nullptr},
      // The background thread merges the first range itself.
      {"compressed merge in key ranges", true, 3, &zlib},
  };
  const std::string value(100, 'v');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutOfMemoryTableEnv env;
    CloseFirst close_first{this};
    Options options = CurrentOptions();
    options.env = &env;
    options.compressors[0] = c.compressor;
    int reported = 0;  // failures later writes reported
    bool all_done = false;
    for (long n = 0; !all_done; n++) {
      ASSERT_LT(n, 10000);
      Close();
      ASSERT_OK(DestroyDB(dbname_, Options()));
      Reopen(options);
      dbfull()->TEST_SetMergeRanges(c.ranges, 0);
      std::map<std::string, std::string> acknowledged;
      auto put = [&](const std::string& key) {
        ASSERT_OK(Put(key, value));
        acknowledged[key] = value;
      };
      if (c.merge) {
        // Level 2: "c" and "g"; level 1: "a0" to "h4", merged into level 2
        // in the ranges up to "c", up to "g" and after it.
        for (const char* key : {"c", "g"}) {
          put(key);
          ASSERT_OK(dbfull()->TEST_CompactMemTable());
        }
        for (char k = 'a'; k <= 'h'; k++) {
          for (int i = 0; i < 5; i++) put(std::string(1, k) + char('0' + i));
        }
        ASSERT_OK(dbfull()->TEST_CompactMemTable());
        ASSERT_EQ("0,1,2", FilesPerLevel());
        env.Arm(n);
        dbfull()->TEST_CompactRange(1, nullptr, nullptr);
      } else {
        for (int i = 0; i < 30; i++) put("k" + std::to_string(i));
        env.Arm(n);
        dbfull()->TEST_CompactMemTable();  // the error is checked below
      }

      const Status later = Put("later", "x");
      SCOPED_TRACE("allocation " + std::to_string(n) + ": " + later.ToString());
      if (later.ok()) {
        acknowledged["later"] = "x";
      } else {
        ASSERT_TRUE(later.IsIOError());
        if (later.ToString().find("out of memory") != std::string::npos) {
          reported++;
        }
        EXPECT_TRUE(Put("later", "x").IsIOError());  // the error stays
      }
      for (const auto& kv : acknowledged) {
        ASSERT_EQ(kv.second, Get(kv.first)) << kv.first;
      }
      Close();
      if (!env.WaitAndTakeFailed()) {
        ASSERT_OK(later);
        all_done = true;
      }

      Reopen(options);
      for (const auto& kv : acknowledged) {
        ASSERT_EQ(kv.second, Get(kv.first)) << kv.first;
      }
      ASSERT_OK(Put("after", "y"));
      EXPECT_EQ("y", Get("after"));
    }
    EXPECT_GT(reported, 0);
  }
}

TEST_F(DBTest, AllocationFailureInsideADestroy) {
  bool all_done = false;
  for (long n = 0; !all_done; n++) {
    ASSERT_LT(n, 10000);
    // A table, a log and a manifest to destroy.
    Reopen();
    ASSERT_OK(Put("k1", "v1"));
    ASSERT_OK(dbfull()->TEST_CompactMemTable());
    ASSERT_OK(Put("k2", "v2"));
    Close();

    bool failed = false;
    const Status s = test::CallFailingAllocationAfter(
        n, [&] { return DestroyDB(dbname_, Options()); }, &failed);
    if (!failed) {
      ASSERT_OK(s);
      all_done = true;
    }
    SCOPED_TRACE("allocation " + std::to_string(n) + ": " + s.ToString());
    EXPECT_NE("IO error: threw", s.ToString());
    // The lock was let go: a second destroy finishes the job.
    ASSERT_OK(DestroyDB(dbname_, Options()));
    EXPECT_FALSE(env_->FileExists(dbname_));
  }
}

// A small recursive-descent check that text is one JSON value.
class JsonChecker {
 public:
  explicit JsonChecker(const std::string& text) : s_(text) {}
  bool Valid() {
    Ws();
    if (!Value()) return false;
    Ws();
    return pos_ == s_.size();
  }

 private:
  void Ws() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_])))
      pos_++;
  }
  bool Eat(char c) {
    Ws();
    if (pos_ < s_.size() && s_[pos_] == c) {
      pos_++;
      return true;
    }
    return false;
  }
  bool String() {
    if (!Eat('"')) return false;
    while (pos_ < s_.size() && s_[pos_] != '"') pos_++;
    return Eat('"');
  }
  bool Number() {
    Ws();
    size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') pos_++;
    while (pos_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[pos_])) ||
                                s_[pos_] == '.'))
      pos_++;
    return pos_ > start;
  }
  bool Value() {
    Ws();
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '{') {
      pos_++;
      if (Eat('}')) return true;
      do {
        if (!String() || !Eat(':') || !Value()) return false;
      } while (Eat(','));
      return Eat('}');
    }
    if (c == '[') {
      pos_++;
      if (Eat(']')) return true;
      do {
        if (!Value()) return false;
      } while (Eat(','));
      return Eat(']');
    }
    if (c == '"') return String();
    return Number();
  }

  const std::string s_;
  size_t pos_ = 0;
};

TEST_F(DBTest, StatsAfterFlushAndCompaction) {
  std::string value;
  ASSERT_TRUE(db_->GetProperty("orvane.jsonstats", &value));
  EXPECT_TRUE(JsonChecker(value).Valid()) << value;

  std::mt19937 rnd(test::RandomSeed());
  for (int i = 0; i < 200; i++) {
    ASSERT_OK(Put("key" + std::to_string(i), test::RandomString(&rnd, 500)));
  }
  ASSERT_OK(dbfull()->TEST_CompactMemTable());
  const int level = (NumTableFilesAtLevel(0) == 1) ? 0
                    : (NumTableFilesAtLevel(1) == 1) ? 1 : 2;
  ASSERT_EQ(1, NumTableFilesAtLevel(level));

  ASSERT_TRUE(db_->GetProperty("orvane.stats", &value));
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < value.size(); i++) {
    if (value[i] == '\n') {
      lines.push_back(value.substr(start, i - start));
      start = i + 1;
    }
  }
  ASSERT_EQ(4u, lines.size()) << value;
  int got_level, files;
  double size_mb, secs, read_mb, write_mb;
  ASSERT_EQ(6, std::sscanf(lines[3].c_str(), "%d %d %lf %lf %lf %lf",
                           &got_level, &files, &size_mb, &secs, &read_mb,
                           &write_mb));
  EXPECT_EQ(level, got_level);
  EXPECT_EQ(1, files);
  EXPECT_GT(write_mb, 0.0);
  EXPECT_EQ(3u + 1 + 8 + 1 + 8 + 1 + 9 + 1 + 8 + 1 + 9, lines[3].size());

  ASSERT_TRUE(db_->GetProperty("orvane.jsonstats", &value));
  EXPECT_TRUE(JsonChecker(value).Valid()) << value;
  EXPECT_NE(std::string::npos, value.find("\"files\":   1,"));

  ASSERT_TRUE(db_->GetProperty("orvane.sstables", &value));
  EXPECT_NE(std::string::npos, value.find("--- level 0 ---"));

  // A merge adds its input and output sizes to the output level.
  MakeTables(2, "key0", "key99");
  db_->CompactRange(nullptr, nullptr);
  ASSERT_TRUE(db_->GetProperty("orvane.jsonstats", &value));
  EXPECT_TRUE(JsonChecker(value).Valid()) << value;
  EXPECT_NE(std::string::npos, value.find("\"readMB\": 0.0")) << value;
}

// Adds a level-1 table holding b, a key too short to be an internal key,
// and c, as damage would leave it.
// Writes a table of the given entries (raw internal keys, in order) as
// file 1000 and adds it to level 1 of the closed database.
void AddTableToLevel1(
    Env* env, const std::string& dbname,
    const std::vector<std::pair<std::string, std::string>>& entries,
    const std::string& smallest, const std::string& largest) {
  InternalKeyComparator icmp(BytewiseComparator());
  InternalFilterPolicy ipolicy(nullptr);
  Options options = SanitizeOptions(dbname, &icmp, &ipolicy, Options());
  const uint64_t number = 1000;
  WritableFile* file;
  ASSERT_OK(env->NewWritableFile(TableFileName(dbname, number), &file));
  uint64_t size;
  {
    TableBuilder builder(options, file);
    for (const auto& e : entries) builder.Add(e.first, e.second);
    ASSERT_OK(builder.Finish());
    size = builder.FileSize();
  }
  ASSERT_OK(file->Sync());
  ASSERT_OK(file->Close());
  delete file;
  {
    TableCache table_cache(dbname, options, 100);
    VersionSet versions(dbname, &options, &table_cache, &icmp);
    bool save_manifest = false;
    ASSERT_OK(versions.Recover(&save_manifest));
    versions.MarkFileNumberUsed(number);
    VersionEdit edit;
    InternalKey s, l;
    s.DecodeFrom(smallest);
    l.DecodeFrom(largest);
    edit.AddNewFile(1, number, size, s, l);
    port::Mutex mu;
    mu.Lock();
    Status st = versions.LogAndApply(&edit, &mu);
    mu.Unlock();
    ASSERT_OK(st);
  }
  delete options.info_log;
  delete options.block_cache;
}

std::string IKey(const std::string& user_key, SequenceNumber seq,
                 ValueType type) {
  std::string result;
  AppendInternalKey(&result, ParsedInternalKey(user_key, seq, type));
  return result;
}

// "b" and "c" at sequence 1 (visible: the database has written two
// entries) around a key that does not parse.
void AddDamagedTable(Env* env, const std::string& dbname) {
  const std::string smallest = IKey("b", 1, kTypeValue);
  const std::string largest = IKey("c", 1, kTypeValue);
  AddTableToLevel1(env, dbname,
                   {{smallest, "vb"}, {"bz", "damaged"}, {largest, "vc"}},
                   smallest, largest);
}

TEST_F(DBTest, CompactionNeverKeepsDamagedKeys) {
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "lenient");
    Close();
    DestroyDB(dbname_, Options());
    Reopen();
    ASSERT_OK(Put("a", "1"));
    ASSERT_OK(Put("z", "26"));
    ASSERT_OK(dbfull()->TEST_CompactMemTable());
    Close();
    ASSERT_NO_FATAL_FAILURE(AddDamagedTable(env_, dbname_));
    Options options = CurrentOptions();
    options.strict_checks = strict;
    Reopen(options);
    ASSERT_EQ(1, NumTableFilesAtLevel(1));
    EXPECT_EQ("vb", Get("b"));
    EXPECT_EQ("vc", Get("c"));
    Iterator* iter = db_->NewIterator(ReadOptions());
    for (iter->SeekToFirst(); iter->Valid(); iter->Next()) {
    }
    EXPECT_TRUE(iter->status().IsCorruption());
    delete iter;

    db_->CompactRange(nullptr, nullptr);
    if (strict) {
      // The merge fails and keeps its inputs; the database stops writing.
      EXPECT_EQ(1, NumTableFilesAtLevel(1));
      EXPECT_TRUE(Put("x", "y").IsCorruption());
    } else {
      // The damaged key is dropped; everything else survives.
      EXPECT_EQ(0, NumTableFilesAtLevel(1));
      EXPECT_OK(Put("x", "y"));
      iter = db_->NewIterator(ReadOptions());
      std::string seen;
      for (iter->SeekToFirst(); iter->Valid(); iter->Next()) {
        seen += iter->key().ToString();
      }
      EXPECT_OK(iter->status());
      EXPECT_EQ("abcxz", seen);
      delete iter;
    }
    EXPECT_EQ("vb", Get("b"));
    EXPECT_EQ("vc", Get("c"));
    EXPECT_EQ("26", Get("z"));
  }
}


TEST_F(DBTest, DamagedKeyAmongVersionsDoesNotUndoADeletion) {
  // "k" was deleted at 10 over a value of 5; between the two lies a key
  // with the user key "k" whose tag does not parse. The merge drops the
  // deletion (nothing deeper holds "k") and the damaged key, and must drop
  // the value it hides as well.
  for (int i = 0; i < 12; i++) {
    ASSERT_OK(Put("a" + std::to_string(i), "v"));  // sequences 1..12
  }
  ASSERT_OK(dbfull()->TEST_CompactMemTable());
  Close();
  std::string damaged = "k";
  PutFixed64(&damaged, (uint64_t{7} << 8) | 5);  // no such value type
  const std::string deletion = IKey("k", 10, kTypeDeletion);
  const std::string old_value = IKey("k", 5, kTypeValue);
  ASSERT_NO_FATAL_FAILURE(AddTableToLevel1(
      env_, dbname_,
      {{deletion, ""}, {damaged, "damaged"}, {old_value, "old"}}, deletion,
      old_value));
  Reopen();
  EXPECT_EQ("NOT_FOUND", Get("k"));
  db_->CompactRange(nullptr, nullptr);
  EXPECT_EQ("NOT_FOUND", Get("k"));
  EXPECT_EQ("[ ]", AllEntriesFor("k"));
}
TEST_F(DBTest, FruitlessSeeksScheduleACompaction) {
  // A file at level 1 that covers a key it does not hold, above a level-2
  // file that does: every lookup of the key probes both and charges the
  // level-1 file, until it is compacted away.
  ASSERT_OK(Put("a", "1"));
  ASSERT_OK(Put("z", "1"));
  ASSERT_OK(dbfull()->TEST_CompactMemTable());
  ASSERT_OK(Put("b", "1"));
  ASSERT_OK(Put("y", "1"));
  ASSERT_OK(dbfull()->TEST_CompactMemTable());
  ASSERT_EQ("0,1,1", FilesPerLevel());
  for (int i = 0; i < 1000 && NumTableFilesAtLevel(1) > 0; i++) {
    EXPECT_EQ("NOT_FOUND", Get("m"));
    if (i > 100) env_->SleepForMicroseconds(1000);
  }
  EXPECT_EQ("0,0,1", FilesPerLevel());
  EXPECT_EQ("a=1,b=1,y=1,z=1", Contents());
}

TEST_F(DBTest, CloseWhileBackgroundWorkRuns) {
  Options options = CurrentOptions();
  options.memtable_budget = 65536;
  std::mt19937 rnd(test::RandomSeed());
  std::map<std::string, std::string> model;
  for (int round = 0; round < 5; round++) {
    Reopen(options);
    // Enough overlapping data that flushes and merges are under way when
    // the database is closed.
    for (int i = 0; i < 400; i++) {
      std::string k = "k" + std::to_string(rnd() % 300);
      std::string v = test::RandomString(&rnd, 500);
      ASSERT_OK(Put(k, v));
      model[k] = v;
    }
    Close();  // waits for the job, then releases the lock
  }
  Reopen(options);
  for (const auto& kv : model) {
    ASSERT_EQ(kv.second, Get(kv.first));
  }
}

TEST_F(DBTest, ApproximateSizes) {
  EXPECT_EQ(0u, Size("", "zzz"));
  std::mt19937 rnd(test::RandomSeed());
  const int kValueSize = 10000;
  for (int i = 0; i < 80; i++) {
    char key[20];
    std::snprintf(key, sizeof(key), "key%06d", i);
    ASSERT_OK(Put(key, test::RandomString(&rnd, kValueSize)));
  }
  // Data in the memtable only is not counted.
  EXPECT_EQ(0u, Size("", "zzz"));
  ASSERT_OK(dbfull()->TEST_CompactMemTable());

  uint64_t previous = 0;
  for (int i = 10; i <= 80; i += 10) {
    char limit[20];
    std::snprintf(limit, sizeof(limit), "key%06d", i);
    uint64_t size = Size("", limit);
    EXPECT_GE(size, previous) << limit;
    EXPECT_GE(size, static_cast<uint64_t>(kValueSize) * (i - 10)) << limit;
    EXPECT_LE(size, static_cast<uint64_t>(kValueSize) * (i + 10)) << limit;
    previous = size;
  }
  EXPECT_EQ(0u, Size("key000050", "key000010"));  // reversed
  EXPECT_EQ(0u, Size("zzz", "zzzz"));              // past the data

  Range ranges[2] = {Range("key000000", "key000040"),
                     Range("key000040", "key000000")};
  uint64_t sizes[2];
  db_->GetApproximateSizes(ranges, 2, sizes);
  EXPECT_GT(sizes[0], 0u);
  EXPECT_EQ(0u, sizes[1]);
}

TEST_F(DBTest, NoStrayFilesAfterReopen) {
  // Closing and reopening after many writes, flushes and compactions
  // leaves no stray files: only the live log, one manifest and the tables.
  std::mt19937 rnd(test::RandomSeed());
  for (int i = 0; i < 5; i++) {
    MakeTables(3, "a" + std::to_string(i), "z" + std::to_string(i));
    db_->CompactRange(nullptr, nullptr);
  }
  Reopen();
  EXPECT_EQ(1u, FilesOfType(kLogFile).size());
  EXPECT_EQ(1u, FilesOfType(kDescriptorFile).size());
  EXPECT_EQ(static_cast<size_t>(TotalTableFiles()),
            FilesOfType(kTableFile).size());
  EXPECT_TRUE(FilesOfType(kTempFile).empty());
}

}  // namespace
}  // namespace orvane
