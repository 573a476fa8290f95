// Recovery under simulated power cuts and injected file-system faults.
//
// Power cuts: random workloads of synced and unsynced writes with flushes
// and compactions run on an in-memory file system; at a random point the
// file system is frozen and cut back to what was synced, and the database
// reopened. Every write acknowledged with sync must be there, nothing may
// appear that was never written, and the database must always open.
//
// Faults: for N = 1, 2, ... the Nth file operation of one kind fails once
// during a workload. The failure must be reported, and once the fault is
// gone the database must reopen with every acknowledged write.
//
// Seeds are printed; TEST_RANDOM_SEED replays them.

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/db_impl.h"
#include "db/filename.h"
#include "db/log_writer.h"
#include "db/version_edit.h"
#include "db/write_batch_internal.h"
#include "orvane/db.h"
#include "orvane/env.h"
#include "orvane/iterator.h"
#include "util/testutil.h"
#include "util/testutil_env.h"

namespace orvane {
namespace {

using test::CrashEnv;
using test::FaultError;
using test::FaultInjectionEnv;
using test::FaultOp;
using test::FaultSpec;
using test::MemEnv;

const char kDbName[] = "/db";

// Options that create the database, on env.
Options CreatingOptions(Env* env) {
  Options options;
  options.create_if_missing = true;
  options.env = env;
  return options;
}

std::string UniqueKey(int i) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "u%08d", i);
  return buf;
}

std::string UniqueValue(int i, size_t len) {
  std::string v = "v" + std::to_string(i) + "-";
  v.resize(len, static_cast<char>('a' + i % 26));
  return v;
}

std::string CounterKey(int j) { return "c" + std::to_string(j); }

std::string CounterValue(int n) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%010d", n);
  return buf;
}

// The file operations a power cut freezes: nothing more reaches the disk.
const FaultOp kFrozenOps[] = {FaultOp::kOpen,   FaultOp::kAppend,
                              FaultOp::kFlush,  FaultOp::kSync,
                              FaultOp::kClose,  FaultOp::kDeleteFile,
                              FaultOp::kRename, FaultOp::kDeleteDir};

TEST(DBRecoveryTest, PowerCutsKeepSyncedWrites) {
  const uint32_t seed = test::RandomSeed();
  std::printf("seed %u\n", seed);
  std::mt19937 rnd(seed);

  MemEnv mem;
  CrashEnv crash(&mem);
  FaultInjectionEnv fault(&crash);
  Options options = CreatingOptions(&fault);
  options.memtable_budget = 65536;

  const int kCounters = 5;
  std::map<std::string, std::string> synced;  // unique keys acked with sync
  std::map<std::string, std::string> written;  // every unique key written
  int counter_written[kCounters] = {};
  int counter_synced[kCounters] = {};
  int next_key = 0;

  const int kRounds = 40;
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    options.reuse_log_files = (rnd() % 3 == 0);
    DB* db = nullptr;
    Status s = DB::Open(options, kDbName, &db);
    ASSERT_TRUE(s.ok()) << s.ToString();

    // Check the state the previous round left.
    for (const auto& kv : synced) {
      std::string value;
      s = db->Get(ReadOptions(), kv.first, &value);
      ASSERT_TRUE(s.ok()) << kv.first << ": " << s.ToString();
      ASSERT_EQ(kv.second, value);
    }
    Iterator* iter = db->NewIterator(ReadOptions());
    for (iter->SeekToFirst(); iter->Valid(); iter->Next()) {
      const std::string key = iter->key().ToString();
      if (key[0] == 'u') {
        auto it = written.find(key);
        ASSERT_TRUE(it != written.end()) << "never written: " << key;
        ASSERT_EQ(it->second, iter->value().ToString());
      }
    }
    ASSERT_TRUE(iter->status().ok()) << iter->status().ToString();
    delete iter;
    for (int j = 0; j < kCounters; j++) {
      std::string value;
      s = db->Get(ReadOptions(), CounterKey(j), &value);
      if (counter_synced[j] == 0) {
        if (s.IsNotFound()) continue;
      }
      ASSERT_TRUE(s.ok()) << CounterKey(j) << ": " << s.ToString();
      const int n = std::atoi(value.c_str());
      ASSERT_GE(n, counter_synced[j]) << CounterKey(j);
      ASSERT_LE(n, counter_written[j]) << CounterKey(j);
      // Continue from what survived.
      counter_written[j] = n;
      counter_synced[j] = n;
    }

    // A random workload, then a power cut at a random point.
    const int ops = static_cast<int>(rnd() % 400);
    for (int op = 0; op < ops; op++) {
      WriteOptions wo;
      wo.sync = (rnd() % 8 == 0);
      const int r = static_cast<int>(rnd() % 100);
      if (r < 70) {
        const int i = next_key++;
        const std::string key = UniqueKey(i);
        const std::string value = UniqueValue(i, 10 + rnd() % 1500);
        written[key] = value;
        ASSERT_TRUE(db->Put(wo, key, value).ok());
        if (wo.sync) synced[key] = value;
      } else if (r < 95) {
        const int j = static_cast<int>(rnd() % kCounters);
        const int n = ++counter_written[j];
        ASSERT_TRUE(db->Put(wo, CounterKey(j), CounterValue(n)).ok());
        if (wo.sync) counter_synced[j] = n;
      } else if (r < 98) {
        ASSERT_TRUE(static_cast<DBImpl*>(db)->TEST_CompactMemTable().ok());
      } else {
        db->CompactRange(nullptr, nullptr);
      }
    }
    // Freeze the disk at this instant, cut it back, then let the dying
    // database go: nothing it does afterwards reaches the disk.
    for (FaultOp op : kFrozenOps) {
      FaultSpec spec;
      spec.op = op;
      spec.persistent = true;
      fault.InjectFault(spec);
    }
    ASSERT_TRUE(crash.SimulateCrash().ok());
    delete db;
    fault.ClearFaults();
  }
}

// One run of the fault workload: returns whether any call failed, and adds
// every acknowledged write to *acked.
bool RunFaultWorkload(Env* env, std::map<std::string, std::string>* acked) {
  Options options = CreatingOptions(env);
  options.memtable_budget = 65536;
  DB* db = nullptr;
  if (!DB::Open(options, kDbName, &db).ok()) return true;
  bool failed = false;
  WriteOptions wo;
  for (int i = 0; i < 150; i++) {
    wo.sync = (i % 5 == 0);
    const std::string key = UniqueKey(i);
    const std::string value = UniqueValue(i, 100 + (i * 37) % 1400);
    if (db->Put(wo, key, value).ok()) {
      (*acked)[key] = value;
    } else {
      failed = true;
    }
    if (i == 60 || i == 120) {
      if (!static_cast<DBImpl*>(db)->TEST_CompactMemTable().ok()) {
        failed = true;
      }
    }
    if (i == 100) {
      // CompactRange has no status to report a failed memtable switch
      // with; its pieces do (merge failures become the background error).
      DBImpl* impl = static_cast<DBImpl*>(db);
      if (!impl->TEST_CompactMemTable().ok()) failed = true;
      impl->TEST_CompactRange(0, nullptr, nullptr);
      impl->TEST_CompactRange(1, nullptr, nullptr);
    }
  }
  // A last write tells whether background work failed.
  if (!db->Put(WriteOptions(), "last", "x").ok()) {
    failed = true;
  } else {
    (*acked)["last"] = "x";
  }
  delete db;
  return failed;
}

TEST(DBRecoveryTest, InjectedFaultsAreReportedAndLoseNothing) {
  struct Kind {
    FaultOp op;
    const char* name;
    const char* name_filter;
    bool must_report;  // every failure of this kind reaches a caller
  };
  const Kind kKinds[] = {
      {FaultOp::kNewWritableFile, "create", "", true},
      {FaultOp::kAppend, "append", "", true},
      {FaultOp::kSync, "sync", "", true},
      {FaultOp::kRename, "rename CURRENT", "CURRENT", true},
      {FaultOp::kDeleteFile, "delete", "", false},
      {FaultOp::kNewSequentialFile, "open for reading", "", false},
  };
  for (const Kind& kind : kKinds) {
    int n = 1;
    while (true) {
      SCOPED_TRACE(std::string(kind.name) + " #" + std::to_string(n));
      MemEnv mem;
      FaultInjectionEnv fault(&mem);
      FaultSpec spec;
      spec.op = kind.op;
      spec.nth = n;
      spec.name_filter = kind.name_filter;
      spec.error = (n % 2 == 0) ? FaultError::kNoSpace : FaultError::kIOError;
      fault.InjectFault(spec);
      std::map<std::string, std::string> acked;
      const bool failed = RunFaultWorkload(&fault, &acked);
      const bool fired = fault.FaultsFired() > 0;
      fault.ClearFaults();
      if (!fired) break;
      if (kind.must_report) {
        EXPECT_TRUE(failed) << "fault not reported";
      }

      // Without the fault the database opens with every acknowledged write.
      Options options;
      options.env = &fault;
      DB* db = nullptr;
      Status s = DB::Open(options, kDbName, &db);
      if (s.IsInvalidArgument() && acked.empty()) {
        // The very first open failed before creating anything.
      } else {
        ASSERT_TRUE(s.ok()) << s.ToString();
        for (const auto& kv : acked) {
          std::string value;
          s = db->Get(ReadOptions(), kv.first, &value);
          ASSERT_TRUE(s.ok()) << kv.first << ": " << s.ToString();
          ASSERT_EQ(kv.second, value) << kv.first;
        }
        delete db;
      }
      n++;
    }
  }
}

// A merge split into key ranges fails as a whole when any of its ranges
// cannot read an input or write an output, and loses nothing.
TEST(DBRecoveryTest, FailedKeyRangeFailsTheWholeMerge) {
  const struct {
    FaultOp op;
    const char* name;
    int nth;
  } faults[] = {
      {FaultOp::kAppend, "table append", 1},
      {FaultOp::kAppend, "table append", 30},
      {FaultOp::kAppend, "table append", 300},
      {FaultOp::kRead, "table read", 1},
      {FaultOp::kRead, "table read", 40},
      {FaultOp::kRead, "table read", 400},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(std::string(f.name) + " #" + std::to_string(f.nth));
    MemEnv mem;
    FaultInjectionEnv fault(&mem);
    Options options = CreatingOptions(&fault);
    options.memtable_budget = 65536;
    options.table_file_size_target = 1 << 20;  // the smallest allowed
    DB* db = nullptr;
    ASSERT_TRUE(DB::Open(options, kDbName, &db).ok());
    DBImpl* impl = static_cast<DBImpl*>(db);
    impl->TEST_SetMergeRanges(3, 0);
    // About 3 MiB compacted to the bottom, then the same keys again above
    // it: merging them down is split at the ends of the bottom's files.
    std::map<std::string, std::string> model;
    const int kKeys = 20000;
    for (int round = 0; round < 2; round++) {
      for (int i = 0; i < kKeys; i++) {
        const int k = static_cast<int>((i * 7919LL) % kKeys);
        const std::string key = UniqueKey(k);
        const std::string value = UniqueValue(k + round, 120);
        ASSERT_TRUE(db->Put(WriteOptions(), key, value).ok());
        model[key] = value;
      }
      ASSERT_TRUE(impl->TEST_CompactMemTable().ok());
      if (round == 0) db->CompactRange(nullptr, nullptr);
    }

    FaultSpec spec;
    spec.op = f.op;
    spec.nth = f.nth;
    spec.name_filter = ".ovn";
    fault.InjectFault(spec);
    impl->TEST_CompactRange(0, nullptr, nullptr);
    impl->TEST_CompactRange(1, nullptr, nullptr);
    const bool fired = fault.FaultsFired() > 0;
    fault.ClearFaults();
    ASSERT_TRUE(fired);
    EXPECT_FALSE(db->Put(WriteOptions(), "last", "x").ok());
    delete db;

    options.create_if_missing = false;
    ASSERT_TRUE(DB::Open(options, kDbName, &db).ok());
    std::unique_ptr<Iterator> iter(db->NewIterator(ReadOptions()));
    auto m = model.begin();
    for (iter->SeekToFirst(); iter->Valid(); iter->Next(), ++m) {
      ASSERT_TRUE(m != model.end()) << iter->key().ToString();
      ASSERT_EQ(m->first, iter->key().ToString());
      ASSERT_EQ(m->second, iter->value().ToString());
    }
    ASSERT_TRUE(iter->status().ok()) << iter->status().ToString();
    ASSERT_TRUE(m == model.end());
    iter.reset();
    delete db;
  }
}

TEST(DBRecoveryTest, FailedLogWriteStopsLaterWrites) {
  // A failed append may leave a partial record in the log and a failed
  // sync leaves its durability unknown: no later write may be acknowledged.
  for (FaultOp op : {FaultOp::kAppend, FaultOp::kSync}) {
    SCOPED_TRACE(op == FaultOp::kAppend ? "append" : "sync");
    MemEnv mem;
    FaultInjectionEnv fault(&mem);
    Options options = CreatingOptions(&fault);
    DB* db = nullptr;
    ASSERT_TRUE(DB::Open(options, kDbName, &db).ok());
    ASSERT_TRUE(db->Put(WriteOptions(), "a", "1").ok());

    FaultSpec spec;
    spec.op = op;
    spec.name_filter = ".log";
    fault.InjectFault(spec);
    WriteOptions sync;
    sync.sync = true;
    Status first = db->Put(sync, "b", "2");
    ASSERT_FALSE(first.ok());
    fault.ClearFaults();
    for (int i = 0; i < 3; i++) {
      Status later = db->Put(WriteOptions(), "c", "3");
      EXPECT_EQ(first.ToString(), later.ToString());
    }
    std::string value;
    EXPECT_TRUE(db->Get(ReadOptions(), "c", &value).IsNotFound());
    delete db;

    ASSERT_TRUE(DB::Open(options, kDbName, &db).ok());
    ASSERT_TRUE(db->Get(ReadOptions(), "a", &value).ok());
    EXPECT_EQ("1", value);
    EXPECT_TRUE(db->Get(ReadOptions(), "c", &value).IsNotFound());
    ASSERT_TRUE(db->Put(WriteOptions(), "c", "3").ok());
    delete db;
  }
}

// Holds the first table file created once armed until Release: the
// background job then waits there without the database mutex.
class TableGateEnv : public EnvWrapper {
 public:
  explicit TableGateEnv(Env* target) : EnvWrapper(target) {}

  Status NewWritableFile(const std::string& fname,
                         WritableFile** result) override {
    if (fname.size() > 4 && fname.compare(fname.size() - 4, 4, ".ovn") == 0) {
      std::unique_lock<std::mutex> l(mu_);
      if (state_ == kArmed) {
        state_ = kHolding;
        cv_.notify_all();
        cv_.wait(l, [this] { return state_ == kReleased; });
      }
    }
    return target()->NewWritableFile(fname, result);
  }

  void Arm() {
    std::lock_guard<std::mutex> l(mu_);
    state_ = kArmed;
  }
  void WaitUntilHolding() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return state_ == kHolding; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    state_ = kReleased;
    cv_.notify_all();
  }

 private:
  enum State { kOff, kArmed, kHolding, kReleased };
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = kOff;
};

TEST(DBRecoveryTest, BackgroundErrorWhileARangeCompactionIsServed) {
  // The caller of a range compaction returns as soon as it sees the error
  // and withdraws its request, while the job serving it goes on: the job
  // must not touch the request afterwards.
  MemEnv mem;
  FaultInjectionEnv fault(&mem);
  TableGateEnv gate(&fault);
  Options options = CreatingOptions(&gate);
  DB* db = nullptr;
  ASSERT_TRUE(DB::Open(options, kDbName, &db).ok());
  DBImpl* impl = static_cast<DBImpl*>(db);
  // Two tables over the same keys, the newer one a level above the older.
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < 100; i++) {
      ASSERT_TRUE(
          db->Put(WriteOptions(), UniqueKey(i), UniqueValue(i + round, 50))
              .ok());
    }
    ASSERT_TRUE(impl->TEST_CompactMemTable().ok());
  }
  std::string files;
  ASSERT_TRUE(db->GetProperty("orvane.num-files-at-level1", &files));
  ASSERT_EQ("1", files);

  gate.Arm();
  std::thread compact([impl] { impl->TEST_CompactRange(1, nullptr, nullptr); });
  gate.WaitUntilHolding();  // the merge is about to write its output
  FaultSpec spec;
  spec.op = FaultOp::kSync;
  spec.name_filter = ".log";
  fault.InjectFault(spec);
  WriteOptions sync;
  sync.sync = true;
  EXPECT_FALSE(db->Put(sync, "x", "1").ok());
  fault.ClearFaults();
  compact.join();
  gate.Release();
  delete db;  // waits for the job

  options.create_if_missing = false;
  ASSERT_TRUE(DB::Open(options, kDbName, &db).ok());
  for (int i = 0; i < 100; i++) {
    std::string value;
    ASSERT_TRUE(db->Get(ReadOptions(), UniqueKey(i), &value).ok());
    EXPECT_EQ(UniqueValue(i + 1, 50), value);
  }
  delete db;
}

// Once armed, holds the first table file created until the directory is
// listed, and then the first table deletion until a table file has been
// created after that listing: a merge output is opened while obsolete files
// are being deleted.
class DeleteDuringMergeEnv : public EnvWrapper {
 public:
  explicit DeleteDuringMergeEnv(Env* target) : EnvWrapper(target) {}

  Status NewWritableFile(const std::string& fname,
                         WritableFile** result) override {
    if (!IsTable(fname)) return target()->NewWritableFile(fname, result);
    std::unique_lock<std::mutex> l(mu_);
    const bool after_listing = (state_ == kListed);
    if (state_ == kArmed) {
      state_ = kHolding;
      cv_.notify_all();
      cv_.wait(l, [this] { return state_ == kListed; });
    }
    l.unlock();
    Status s = target()->NewWritableFile(fname, result);
    l.lock();
    if (after_listing) {
      created_after_listing_ = true;
      cv_.notify_all();
    }
    return s;
  }

  Status GetChildren(const std::string& dir,
                     std::vector<std::string>* result) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (state_ == kHolding) {
        state_ = kListed;
        cv_.notify_all();
      }
    }
    return target()->GetChildren(dir, result);
  }

  Status DeleteFile(const std::string& fname) override {
    if (IsTable(fname)) {
      std::unique_lock<std::mutex> l(mu_);
      if (state_ == kListed) {
        cv_.wait(l, [this] { return created_after_listing_; });
      }
    }
    return target()->DeleteFile(fname);
  }

  void Arm() {
    std::lock_guard<std::mutex> l(mu_);
    state_ = kArmed;
  }
  void WaitUntilHolding() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return state_ == kHolding; });
  }

 private:
  static bool IsTable(const std::string& fname) {
    return fname.size() > 4 && fname.compare(fname.size() - 4, 4, ".ovn") == 0;
  }

  enum State { kOff, kArmed, kHolding, kListed };
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = kOff;
  bool created_after_listing_ = false;
};

// Stray tables (left by a merge that failed, say) that the open could not
// delete have numbers the database may hand out again. A merge output that
// gets one of them while a flush deletes the strays must not be deleted
// with them.
TEST(DBRecoveryTest, StrayTablesAreNotDeletedOverNewMergeOutputs) {
  MemEnv mem;
  FaultInjectionEnv fault(&mem);
  DeleteDuringMergeEnv gate(&fault);
  Options options = CreatingOptions(&gate);
  options.memtable_budget = 65536;
  options.table_file_size_target = 1 << 20;  // the smallest allowed
  DB* db = nullptr;
  // About 5 MiB of tables of 1 MiB, and the same keys again in one table a
  // level above them: merging that table down is split at the ends of the
  // tables below, and every range writes more than one output.
  std::map<std::string, std::string> model;
  const int kKeys = 40000;
  for (int round = 0; round < 2; round++) {
    // The second round goes to a single table.
    if (round == 1) options.memtable_budget = 16 << 20;
    ASSERT_TRUE(DB::Open(options, kDbName, &db).ok());
    for (int i = 0; i < kKeys; i++) {
      const int k = static_cast<int>((i * 7919LL) % kKeys);
      const std::string key = UniqueKey(k);
      const std::string value = UniqueValue(k + round, 120);
      ASSERT_TRUE(db->Put(WriteOptions(), key, value).ok());
      model[key] = value;
    }
    if (round == 0) db->CompactRange(nullptr, nullptr);
    ASSERT_TRUE(static_cast<DBImpl*>(db)->TEST_CompactMemTable().ok());
    delete db;
  }

  // Stray tables with every number the next open may hand out soon.
  std::vector<std::string> children;
  ASSERT_TRUE(mem.GetChildren(kDbName, &children).ok());
  uint64_t max_number = 0;
  for (const std::string& child : children) {
    uint64_t number;
    FileType type;
    if (ParseFileName(child, &number, &type)) {
      max_number = std::max(max_number, number);
    }
  }
  for (uint64_t n = max_number + 1; n <= max_number + 200; n++) {
    ASSERT_TRUE(
        WriteStringToFile(&mem, "stray", TableFileName(kDbName, n)).ok());
  }
  FaultSpec spec;
  spec.op = FaultOp::kDeleteFile;
  spec.persistent = true;
  spec.name_filter = ".ovn";
  fault.InjectFault(spec);
  options.memtable_budget = 65536;
  ASSERT_TRUE(DB::Open(options, kDbName, &db).ok());
  fault.ClearFaults();
  ASSERT_TRUE(mem.FileExists(TableFileName(kDbName, max_number + 200)));
  DBImpl* impl = static_cast<DBImpl*>(db);
  impl->TEST_SetMergeRanges(3, 0);

  gate.Arm();
  std::string files;
  ASSERT_TRUE(db->GetProperty("orvane.num-files-at-level1", &files));
  ASSERT_EQ("1", files);
  std::thread merge([impl] { impl->TEST_CompactRange(1, nullptr, nullptr); });
  gate.WaitUntilHolding();  // the merge's first output is being created
  // A flush meanwhile deletes obsolete files while the merge goes on.
  ASSERT_TRUE(db->Put(WriteOptions(), "flushed", "during the merge").ok());
  model["flushed"] = "during the merge";
  EXPECT_TRUE(impl->TEST_CompactMemTable().ok());
  merge.join();
  Status s = db->Put(WriteOptions(), "after", "the merge");
  EXPECT_TRUE(s.ok()) << s.ToString();
  model["after"] = "the merge";
  delete db;

  options.create_if_missing = false;
  s = DB::Open(options, kDbName, &db);
  ASSERT_TRUE(s.ok()) << s.ToString();
  std::unique_ptr<Iterator> iter(db->NewIterator(ReadOptions()));
  auto m = model.begin();
  for (iter->SeekToFirst(); iter->Valid(); iter->Next(), ++m) {
    ASSERT_TRUE(m != model.end()) << iter->key().ToString();
    ASSERT_EQ(m->first, iter->key().ToString());
    ASSERT_EQ(m->second, iter->value().ToString());
  }
  ASSERT_TRUE(iter->status().ok()) << iter->status().ToString();
  ASSERT_TRUE(m == model.end());
  iter.reset();
  delete db;
}

TEST(DBRecoveryTest, LogReadErrorsFailTheOpenAndKeepTheLog) {
  // Only damage may be skipped at recovery; an error reading a log says
  // nothing about its contents, so the open fails and the log stays.
  for (FaultOp op : {FaultOp::kNewSequentialFile, FaultOp::kRead}) {
    SCOPED_TRACE(op == FaultOp::kRead ? "read" : "open");
    MemEnv mem;
    FaultInjectionEnv fault(&mem);
    Options options = CreatingOptions(&fault);
    DB* db = nullptr;
    ASSERT_TRUE(DB::Open(options, kDbName, &db).ok());
    ASSERT_TRUE(db->Put(WriteOptions(), "a", "1").ok());
    delete db;

    FaultSpec spec;
    spec.op = op;
    spec.name_filter = ".log";
    fault.InjectFault(spec);
    Status s = DB::Open(options, kDbName, &db);
    EXPECT_TRUE(s.IsIOError()) << s.ToString();
    EXPECT_EQ(nullptr, db);
    fault.ClearFaults();

    ASSERT_TRUE(DB::Open(options, kDbName, &db).ok());
    std::string value;
    ASSERT_TRUE(db->Get(ReadOptions(), "a", &value).ok());
    EXPECT_EQ("1", value);
    delete db;
  }
}

// Without CURRENT, opening looks for tables and logs before it writes a
// new database over them; a listing that fails must not pass for an empty
// directory.
// Writes "in-table" = "1" into a table and "in-log" = "2" into the log
// only of a new database at kDbName, and closes it.
void MakeTableAndLog(const Options& options) {
  DB* db = nullptr;
  ASSERT_TRUE(DB::Open(options, kDbName, &db).ok());
  ASSERT_TRUE(db->Put(WriteOptions(), "in-table", "1").ok());
  ASSERT_TRUE(static_cast<DBImpl*>(db)->TEST_CompactMemTable().ok());
  ASSERT_TRUE(db->Put(WriteOptions(), "in-log", "2").ok());
  delete db;
}

// Both writes of MakeTableAndLog are in db.
void ExpectTableAndLog(DB* db) {
  std::string value;
  EXPECT_TRUE(db->Get(ReadOptions(), "in-table", &value).ok());
  EXPECT_EQ("1", value);
  EXPECT_TRUE(db->Get(ReadOptions(), "in-log", &value).ok());
  EXPECT_EQ("2", value);
}

TEST(DBRecoveryTest, ListingErrorWithoutCurrentFailsTheOpen) {
  MemEnv mem;
  FaultInjectionEnv fault(&mem);
  Options options = CreatingOptions(&fault);
  DB* db = nullptr;
  ASSERT_NO_FATAL_FAILURE(MakeTableAndLog(options));
  const std::string current = std::string(kDbName) + "/CURRENT";
  ASSERT_TRUE(mem.DeleteFile(current).ok());

  FaultSpec spec;
  spec.op = FaultOp::kGetChildren;
  fault.InjectFault(spec);
  Status s = DB::Open(options, kDbName, &db);
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
  EXPECT_EQ(nullptr, db);
  EXPECT_FALSE(mem.FileExists(current));
  fault.ClearFaults();

  // Still a damaged database: repair brings back both writes.
  s = DB::Open(options, kDbName, &db);
  EXPECT_TRUE(s.IsCorruption()) << s.ToString();
  ASSERT_TRUE(RepairDB(kDbName, options).ok());
  ASSERT_TRUE(DB::Open(options, kDbName, &db).ok());
  ExpectTableAndLog(db);
  delete db;
}

// Appends one log-format record holding contents to the file name.
void AppendRecord(MemEnv* mem, const std::string& name, const Slice& contents) {
  uint64_t size;
  ASSERT_TRUE(mem->GetFileSize(name, &size).ok());
  WritableFile* file;
  ASSERT_TRUE(mem->NewAppendableFile(name, &file).ok());
  log::Writer writer(file, size);
  ASSERT_TRUE(writer.AddRecord(contents).ok());
  ASSERT_TRUE(file->Close().ok());
  delete file;
}

// Appends edit to the manifest CURRENT names in the closed database at
// kDbName.
void AppendToManifest(MemEnv* mem, const VersionEdit& edit) {
  std::string current;
  ASSERT_TRUE(
      ReadFileToString(mem, std::string(kDbName) + "/CURRENT", &current).ok());
  std::string record;
  edit.EncodeTo(&record);
  AppendRecord(
      mem, std::string(kDbName) + "/" + current.substr(0, current.size() - 1),
      record);
}

// A file whose number no database hands out (a stray file, or a damaged
// manifest entry with a valid checksum) must not wrap the file counter
// around to numbers in use: the open refuses it, and repair sets stray
// files aside and keeps every write.
TEST(DBRecoveryTest, FileNumbersOutOfRangeAreRefused) {
  // Numbers start at 1, so 0 is out of range as well.
  struct Case {
    const char* stray;       // a file put into the directory, or null
    uint64_t manifest_next;  // a next file number appended, or 0
    bool table_zero;         // a table numbered 0 added by the manifest
  };
  const Case cases[] = {
      {"18446744073709551615.log", 0, false},
      {"18446744073709551614.log", 0, false},
      {"4611686018427387904.log", 0, false},
      {"000000.log", 0, false},
      {"0.log", 0, false},
      {nullptr, ~uint64_t{0}, false},
      {nullptr, uint64_t{1} << 62, false},
      {nullptr, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stray != nullptr ? c.stray
                 : c.table_zero     ? "table 0"
                                    : std::to_string(c.manifest_next));
    MemEnv mem;
    Options options = CreatingOptions(&mem);
    ASSERT_NO_FATAL_FAILURE(MakeTableAndLog(options));
    DB* db = nullptr;

    if (c.stray != nullptr) {
      ASSERT_TRUE(
          WriteStringToFile(&mem, "stray", std::string(kDbName) + "/" + c.stray)
              .ok());
    } else {
      VersionEdit edit;
      if (c.table_zero) {
        edit.AddNewFile(0, 0, 100, InternalKey("a", 1, kTypeValue),
                        InternalKey("b", 1, kTypeValue));
      } else {
        edit.SetNextFileNumber(c.manifest_next);
      }
      ASSERT_NO_FATAL_FAILURE(AppendToManifest(&mem, edit));
    }

    Status s = DB::Open(options, kDbName, &db);
    EXPECT_TRUE(s.IsCorruption()) << s.ToString();
    EXPECT_NE(std::string::npos, s.ToString().find("file number out of range"))
        << s.ToString();
    ASSERT_EQ(nullptr, db);

    ASSERT_TRUE(RepairDB(kDbName, options).ok());
    if (c.stray != nullptr) {
      EXPECT_FALSE(mem.FileExists(std::string(kDbName) + "/" + c.stray));
      EXPECT_TRUE(mem.FileExists(std::string(kDbName) + "/lost/" + c.stray));
    }
    ASSERT_TRUE(DB::Open(options, kDbName, &db).ok());
    ASSERT_TRUE(db->Put(WriteOptions(), "after", "3").ok());
    ASSERT_TRUE(static_cast<DBImpl*>(db)->TEST_CompactMemTable().ok());
    delete db;
    db = nullptr;
    ASSERT_TRUE(DB::Open(options, kDbName, &db).ok());
    ExpectTableAndLog(db);
    std::string value;
    EXPECT_TRUE(db->Get(ReadOptions(), "after", &value).ok());
    EXPECT_EQ("3", value);
    delete db;
  }
}

// Appends a record holding batch to the newest log of the closed database
// at kDbName.
void AppendToNewestLog(MemEnv* mem, const WriteBatch& batch) {
  std::vector<std::string> children;
  ASSERT_TRUE(mem->GetChildren(kDbName, &children).ok());
  uint64_t newest = 0;
  for (const std::string& child : children) {
    uint64_t number;
    FileType type;
    if (ParseFileName(child, &number, &type) && type == kLogFile) {
      newest = std::max(newest, number);
    }
  }
  ASSERT_NE(0u, newest);
  AppendRecord(mem, LogFileName(kDbName, newest),
               WriteBatchInternal::Contents(&batch));
}

// A last sequence number near the end of the numbers can only come from
// damage that a checksum did not catch. A manifest past the end is
// refused; from a log record right below it, writes go on until the
// numbers run out, and then fail without writing anything.
TEST(DBRecoveryTest, SequenceNumbersPastTheirRangeAreRefused) {
  {
    MemEnv mem;
    Options options = CreatingOptions(&mem);
    ASSERT_NO_FATAL_FAILURE(MakeTableAndLog(options));
    VersionEdit edit;
    edit.SetLastSequenceNumber(kMaxSequenceNumber + 1);
    ASSERT_NO_FATAL_FAILURE(AppendToManifest(&mem, edit));
    DB* db = nullptr;
    Status s = DB::Open(options, kDbName, &db);
    EXPECT_TRUE(s.IsCorruption()) << s.ToString();
    EXPECT_NE(std::string::npos,
              s.ToString().find("last sequence number out of range"))
        << s.ToString();
    EXPECT_EQ(nullptr, db);
    delete db;
  }

  MemEnv mem;
  Options options = CreatingOptions(&mem);
  ASSERT_NO_FATAL_FAILURE(MakeTableAndLog(options));
  WriteBatch edge;
  edge.Put("edge", "3");
  WriteBatchInternal::SetSequence(&edge, kMaxSequenceNumber - 1);
  ASSERT_NO_FATAL_FAILURE(AppendToNewestLog(&mem, edge));

  DB* db = nullptr;
  ASSERT_TRUE(DB::Open(options, kDbName, &db).ok());
  std::string value;
  ASSERT_TRUE(db->Get(ReadOptions(), "edge", &value).ok());
  EXPECT_EQ("3", value);
  // One number is left: a batch of two does not fit, a single put does.
  WriteBatch two;
  two.Put("two-a", "x");
  two.Put("two-b", "x");
  Status s = db->Write(WriteOptions(), &two);
  EXPECT_TRUE(s.IsCorruption()) << s.ToString();
  EXPECT_NE(std::string::npos, s.ToString().find("sequence numbers exhausted"))
      << s.ToString();
  ASSERT_TRUE(db->Put(WriteOptions(), "last", "4").ok());
  s = db->Put(WriteOptions(), "past", "5");
  EXPECT_TRUE(s.IsCorruption()) << s.ToString();
  // Reads see every write that was accepted, also from a table.
  ASSERT_TRUE(static_cast<DBImpl*>(db)->TEST_CompactMemTable().ok());
  delete db;
  db = nullptr;

  ASSERT_TRUE(DB::Open(options, kDbName, &db).ok());
  ExpectTableAndLog(db);
  for (const char* key : {"edge", "last"}) {
    EXPECT_TRUE(db->Get(ReadOptions(), key, &value).ok()) << key;
  }
  for (const char* key : {"two-a", "two-b", "past"}) {
    EXPECT_TRUE(db->Get(ReadOptions(), key, &value).IsNotFound()) << key;
  }
  EXPECT_TRUE(db->Put(WriteOptions(), "past", "5").IsCorruption());
  delete db;
}

TEST(DBRecoveryTest, DestroyDBReportsListingErrors) {
  MemEnv mem;
  FaultInjectionEnv fault(&mem);
  Options options = CreatingOptions(&fault);
  DB* db = nullptr;
  ASSERT_TRUE(DB::Open(options, kDbName, &db).ok());
  delete db;
  EXPECT_TRUE(DestroyDB("/no-such-db", options).ok());

  FaultSpec spec;
  spec.op = FaultOp::kGetChildren;
  fault.InjectFault(spec);
  Status s = DestroyDB(kDbName, options);
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
  fault.ClearFaults();
  EXPECT_TRUE(fault.FileExists(std::string(kDbName) + "/CURRENT"));
  EXPECT_TRUE(DestroyDB(kDbName, options).ok());
  EXPECT_FALSE(fault.FileExists(std::string(kDbName) + "/CURRENT"));
}

#if !defined(_WIN32)
// ------------------------------------------- a real file system that refuses
//
// The POSIX environment under a file-size limit, with a read-only directory
// or read-only files, and with the directory removed under an open
// database. Each test runs in a child process (a death test) that gives up
// root, which ignores permissions, and ignores SIGXFSZ, so that a write
// past the limit fails instead of killing the process. A failed check
// prints where and exits with 1.

#define CHILD_CHECK(cond, what)                                       \
  do {                                                                \
    if (!(cond)) {                                                    \
      SetFileSizeLimit(RLIM_INFINITY); /* the message must get out */ \
      std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__,         \
                   std::string(what).c_str());                        \
      std::fflush(stderr);                                            \
      std::_Exit(1);                                                  \
    }                                                                 \
  } while (0)

void SetFileSizeLimit(rlim_t limit) {
  struct ::rlimit r;
  if (::getrlimit(RLIMIT_FSIZE, &r) != 0) std::_Exit(2);
  r.rlim_cur = limit;
  if (::setrlimit(RLIMIT_FSIZE, &r) != 0) std::_Exit(2);
}

// Runs body, which exits with 0 once all its checks pass, in a child
// process.
void ExpectChildPasses(void (*body)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

void EnterRefusingChild() {
  if (::geteuid() == 0 && ::setuid(65534) != 0) {
    std::fprintf(stderr, "cannot leave root\n");
    std::_Exit(2);
  }
  std::signal(SIGXFSZ, SIG_IGN);
}

// A fresh database directory of this child, and what was acknowledged in it.
struct RefusingDb {
  explicit RefusingDb(const std::string& tag, bool reuse_log_files) {
    dir = "/tmp/orvane_refusing_" + tag + "_" + std::to_string(::getpid());
    DestroyDB(dir, Options());
    options.create_if_missing = true;
    options.memtable_budget = 64 << 10;  // the smallest: frequent flushes
    options.reuse_log_files = reuse_log_files;
  }

  DB* Open() {
    DB* db = nullptr;
    Status s = DB::Open(options, dir, &db);
    CHILD_CHECK(s.ok(), dir + ": " + s.ToString());
    return db;
  }

  // Puts count values from key number first on, every fifth with sync; stops
  // once max_refused puts (at least one) were refused. Returns how many were.
  int PutSome(DB* db, int first, int count, int max_refused) {
    int refused = 0;
    for (int i = first; i < first + count; i++) {
      WriteOptions options;
      options.sync = (i % 5 == 0);
      const std::string key = UniqueKey(i % 700);
      const std::string value = test::RandomString(&rnd, 200);
      if (db->Put(options, key, value).ok()) {
        acked[key] = value;
      } else if (++refused >= max_refused) {
        break;
      }
    }
    return refused;
  }

  // With the problem gone: no temporary file is left, and the database (the
  // manifest CURRENT names) opens with every acknowledged write.
  void CheckEverythingIsBack() {
    SetFileSizeLimit(RLIM_INFINITY);
    ::chmod(dir.c_str(), 0755);
    std::vector<std::string> children;
    CHILD_CHECK(Env::Default()->GetChildren(dir, &children).ok(), dir);
    for (const std::string& child : children) {
      ::chmod((dir + "/" + child).c_str(), 0644);
      uint64_t number;
      FileType type;
      CHILD_CHECK(!ParseFileName(child, &number, &type) || type != kTempFile,
                  "left behind: " + child);
    }
    DB* db = Open();
    for (const auto& kv : acked) {
      std::string value;
      Status s = db->Get(ReadOptions(), kv.first, &value);
      CHILD_CHECK(s.ok() && value == kv.second, kv.first + ": " + s.ToString());
    }
    delete db;
    DestroyDB(dir, Options());
  }

  std::string dir;
  Options options;
  std::map<std::string, std::string> acked;
  std::mt19937 rnd{301};
};

uint64_t CurrentManifestSize(const std::string& dir) {
  std::string current;
  CHILD_CHECK(ReadFileToString(Env::Default(), dir + "/CURRENT", &current).ok(),
              "CURRENT");
  current.resize(current.size() - 1);
  uint64_t size = 0;
  CHILD_CHECK(Env::Default()->GetFileSize(dir + "/" + current, &size).ok(),
              current);
  return size;
}

// The limit is reached by the log, by a table, or (with a flush after every
// write, which keeps logs and tables small) by the manifest; then, with
// writes in a log still to be replayed, by the reopen's table. Refused
// writes stay refused, a failed open leaves the lock free for the next, and
// nothing acknowledged is lost.
[[noreturn]] void FileSizeLimitLosesNothing() {
  EnterRefusingChild();
  struct Case {
    const char* reaches;
    rlim_t limit;  // 0: one byte past the manifest's size
    // A log reserves its first chunks when opened, so only a limit set
    // before that reaches it.
    bool before_open;
  };
  for (const Case& c : {Case{"log", 2000, true}, Case{"table", 70000, false},
                        Case{"manifest", 0, false}}) {
    for (bool reuse : {false, true}) {
      RefusingDb t(c.reaches, reuse);
      if (c.before_open) SetFileSizeLimit(c.limit);
      DB* db = t.Open();
      if (!c.before_open) {
        CHILD_CHECK(t.PutSome(db, 0, 50, 0) == 0, "before the limit");
      }
      int refused = 0;
      if (c.limit != 0) {
        SetFileSizeLimit(c.limit);
        refused = t.PutSome(db, 50, 3000, 3);
      } else {
        DBImpl* impl = static_cast<DBImpl*>(db);
        SetFileSizeLimit(CurrentManifestSize(t.dir) + 1);
        for (int i = 50; i < 150 && refused < 3; i++) {
          Status s = db->Put(WriteOptions(), UniqueKey(i), "x");
          if (s.ok()) {
            t.acked[UniqueKey(i)] = "x";
            s = impl->TEST_CompactMemTable();
          }
          if (!s.ok()) refused++;
        }
      }
      CHILD_CHECK(refused == 3, std::string(c.reaches) + ": never refused");
      delete db;
      t.CheckEverythingIsBack();
    }
  }

  for (bool reuse : {false, true}) {
    RefusingDb t("reopen", reuse);
    t.options.memtable_budget = 4 << 20;  // all in one log
    DB* db = t.Open();
    CHILD_CHECK(t.PutSome(db, 0, 1000, 0) == 0, "before the limit");
    delete db;
    t.options.memtable_budget = 64 << 10;  // replayed into several tables
    SetFileSizeLimit(5000);
    for (int attempt = 0; attempt < 2; attempt++) {
      Status s = DB::Open(t.options, t.dir, &db);
      CHILD_CHECK(s.IsIOError(), "reopen: " + s.ToString());
    }
    t.CheckEverythingIsBack();
  }
  std::_Exit(0);
}

TEST(DBRefusingFileSystemTest, FileSizeLimitLosesNothing) {
  ExpectChildPasses(FileSizeLimitLosesNothing);
}

// A read-only directory fails an open that must create files (a fresh log
// is always needed unless logs are reused), also the next open, so the lock
// was released; read-only files only keep them from being appended to. A
// directory made read-only while the database is open refuses the next log;
// once it is writable again, writes go on.
[[noreturn]] void ReadOnlyLosesNothing() {
  EnterRefusingChild();
  for (bool whole_dir : {true, false}) {
    for (bool reuse : {false, true}) {
      RefusingDb t(whole_dir ? "rodir" : "rofiles", reuse);
      DB* db = t.Open();
      CHILD_CHECK(t.PutSome(db, 0, 50, 0) == 0, "writable");
      delete db;
      std::vector<std::string> children;
      CHILD_CHECK(Env::Default()->GetChildren(t.dir, &children).ok(), t.dir);
      for (const std::string& child : children) {
        if (!whole_dir && child != "LOCK") {
          ::chmod((t.dir + "/" + child).c_str(), 0444);
        }
      }
      if (whole_dir) ::chmod(t.dir.c_str(), 0555);
      const bool must_fail = whole_dir && !reuse;
      for (int attempt = 0; attempt < 2; attempt++) {
        Status s = DB::Open(t.options, t.dir, &db);
        CHILD_CHECK(s.ok() != must_fail, "read-only: " + s.ToString());
        if (s.ok()) {
          t.PutSome(db, 100, 50, 50);
          delete db;
        }
      }
      t.CheckEverythingIsBack();
    }
  }

  RefusingDb t("rowhileopen", false);
  DB* db = t.Open();
  CHILD_CHECK(t.PutSome(db, 0, 300, 0) == 0, "writable");
  ::chmod(t.dir.c_str(), 0555);
  CHILD_CHECK(t.PutSome(db, 300, 1000, 1) == 1, "never refused");
  ::chmod(t.dir.c_str(), 0755);
  CHILD_CHECK(t.PutSome(db, 1300, 700, 0) == 0, "writable again");
  delete db;
  t.CheckEverythingIsBack();
  std::_Exit(0);
}

TEST(DBRefusingFileSystemTest, ReadOnlyLosesNothing) {
  ExpectChildPasses(ReadOnlyLosesNothing);
}

// A removed directory: the next synced write (the first sync of a new file
// also syncs its directory) or the next log fails, later writes fail too,
// what is in memory stays readable and closing does not hang.
[[noreturn]] void RemovedDirectoryFailsWrites() {
  EnterRefusingChild();
  for (bool sync : {true, false}) {
    RefusingDb t("removed", false);
    DB* db = t.Open();
    CHILD_CHECK(db->Put(WriteOptions(), "a", "1").ok(), "put");
    CHILD_CHECK(std::system(("rm -rf " + t.dir).c_str()) == 0, "rm");
    std::mt19937 rnd(5);
    WriteOptions options;
    options.sync = sync;
    int refused = 0;
    for (int i = 0; i < 2000 && refused < 3; i++) {
      if (!db->Put(options, UniqueKey(i), test::RandomString(&rnd, 200)).ok()) {
        refused++;
      }
    }
    CHILD_CHECK(refused == 3, "never refused");
    std::string value;
    CHILD_CHECK(db->Get(ReadOptions(), "a", &value).ok() && value == "1", "a");
    delete db;
  }
  std::_Exit(0);
}

TEST(DBRefusingFileSystemTest, RemovedDirectoryFailsWrites) {
  ExpectChildPasses(RemovedDirectoryFailsWrites);
}

#endif  // !defined(_WIN32)

}  // namespace
}  // namespace orvane
