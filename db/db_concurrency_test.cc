// Concurrency of the database: several writers and readers at once (run
// it under the thread sanitizer build too), and group commit: writes that
// queue behind a writer are carried in one log record.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/db_impl.h"
#include "db/filename.h"
#include "db/log_reader.h"
#include "db/write_batch_internal.h"
#include "orvane/db.h"
#include "orvane/env.h"
#include "orvane/iterator.h"
#include "orvane/write_batch.h"
#include "util/testutil.h"

namespace orvane {
namespace {

#define ASSERT_OK(s) ASSERT_TRUE((s).ok()) << (s).ToString()

std::string ValueFor(int thread, int i) {
  return "value-" + std::to_string(thread) + "-" + std::to_string(i) +
         std::string(static_cast<size_t>(i % 97), 'v');
}

std::string KeyFor(int thread, int i) {
  char buf[40];
  std::snprintf(buf, sizeof(buf), "t%d-%06d", thread, i);
  return buf;
}

TEST(DBConcurrencyTest, WritersAndReaders) {
  const std::string dbname = test::NewTempDir("db_concurrency_test");
  Options options;
  options.create_if_missing = true;
  options.memtable_budget = 65536;  // switch memtables often
  DB* db;
  ASSERT_OK(DB::Open(options, dbname, &db));

  const int kWriters = 4;
  const int kReaders = 3;
  const int kPerWriter = 3000;
  const uint32_t seed = test::RandomSeed();
  std::printf("seed %u\n", seed);
  std::atomic<int> acked[kWriters];
  for (auto& a : acked) a.store(0);
  std::atomic<bool> stop(false);
  std::atomic<int> failures(0);

  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; t++) {
    threads.emplace_back([&, t] {
      WriteOptions wo;
      for (int i = 0; i < kPerWriter; i++) {
        wo.sync = (i % 500 == 0);
        Status s;
        if (i % 10 == 0) {
          WriteBatch batch;
          batch.Put(KeyFor(t, i), ValueFor(t, i));
          batch.Delete(KeyFor(t, i) + "-tmp");
          s = db->Write(wo, &batch);
        } else {
          s = db->Put(wo, KeyFor(t, i), ValueFor(t, i));
        }
        if (!s.ok()) {
          failures++;
          return;
        }
        acked[t].store(i + 1, std::memory_order_release);
      }
    });
  }
  for (int r = 0; r < kReaders; r++) {
    threads.emplace_back([&, r] {
      std::mt19937 rnd(seed + r);
      while (!stop.load()) {
        const int t = static_cast<int>(rnd() % kWriters);
        const int n = acked[t].load(std::memory_order_acquire);
        if (n > 0) {
          const int i = static_cast<int>(rnd() % n);
          std::string value;
          Status s = db->Get(ReadOptions(), KeyFor(t, i), &value);
          if (!s.ok() || value != ValueFor(t, i)) failures++;
        }
        if (rnd() % 50 == 0) {
          // An iterator sees keys in order, each acknowledged key of one
          // writer that existed when it was made.
          const int before = acked[t].load(std::memory_order_acquire);
          Iterator* iter = db->NewIterator(ReadOptions());
          int count = 0;
          std::string prev;
          const std::string prefix = "t" + std::to_string(t) + "-";
          for (iter->Seek(prefix); iter->Valid() &&
                                   iter->key().starts_with(prefix);
               iter->Next()) {
            if (!prev.empty() && !(prev < iter->key().ToString())) failures++;
            prev = iter->key().ToString();
            count++;
          }
          if (!iter->status().ok() || count < before) failures++;
          delete iter;
        }
      }
    });
  }
  for (int t = 0; t < kWriters; t++) threads[t].join();
  stop.store(true);
  for (size_t t = kWriters; t < threads.size(); t++) threads[t].join();
  EXPECT_EQ(0, failures.load());

  delete db;
  ASSERT_OK(DB::Open(options, dbname, &db));
  for (int t = 0; t < kWriters; t++) {
    for (int i = 0; i < kPerWriter; i++) {
      std::string value;
      ASSERT_OK(db->Get(ReadOptions(), KeyFor(t, i), &value));
      ASSERT_EQ(ValueFor(t, i), value);
    }
  }
  delete db;
  DestroyDB(dbname, Options());
}

// Holds the syncs of log files while armed, so that writers pile up behind
// the front writer.
class BlockingSyncEnv : public EnvWrapper {
 public:
  BlockingSyncEnv() : EnvWrapper(Env::Default()) {}

  Status NewWritableFile(const std::string& f, WritableFile** r) override {
    Status s = target()->NewWritableFile(f, r);
    if (s.ok() && f.size() > 4 && f.substr(f.size() - 4) == ".log") {
      *r = new BlockingFile(this, *r);
    }
    return s;
  }

  void Arm() {
    std::lock_guard<std::mutex> l(mu_);
    armed_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    armed_ = false;
    cv_.notify_all();
  }
  // Waits until a sync is being held.
  void WaitForBlockedSync() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return blocked_ > 0; });
  }

 private:
  class BlockingFile : public WritableFile {
   public:
    BlockingFile(BlockingSyncEnv* env, WritableFile* f) : env_(env), f_(f) {}
    ~BlockingFile() override { delete f_; }
    Status Append(const Slice& data) override { return f_->Append(data); }
    Status Close() override { return f_->Close(); }
    Status Flush() override { return f_->Flush(); }
    Status Sync() override {
      {
        std::unique_lock<std::mutex> l(env_->mu_);
        env_->blocked_++;
        env_->cv_.notify_all();
        env_->cv_.wait(l, [this] { return !env_->armed_; });
        env_->blocked_--;
      }
      return f_->Sync();
    }

   private:
    BlockingSyncEnv* const env_;
    WritableFile* const f_;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  int blocked_ = 0;
};

TEST(DBConcurrencyTest, QueuedWritesShareOneLogRecord) {
  const std::string dbname = test::NewTempDir("db_group_commit_test");
  BlockingSyncEnv env;
  Options options;
  options.create_if_missing = true;
  options.env = &env;
  DB* db;
  ASSERT_OK(DB::Open(options, dbname, &db));

  env.Arm();
  WriteOptions sync;
  sync.sync = true;
  std::thread front([&] { ASSERT_OK(db->Put(sync, "front", "1")); });
  env.WaitForBlockedSync();
  // Two more writers queue behind the front writer, which is held in its
  // sync; the first of them carries the other.
  const int kQueued = 2;
  std::vector<std::thread> queued;
  for (int i = 0; i < kQueued; i++) {
    queued.emplace_back([&, i] {
      ASSERT_OK(db->Put(WriteOptions(), "queued" + std::to_string(i), "2"));
    });
  }
  // Give the queued writers time to enter the queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  env.Release();
  front.join();
  for (auto& t : queued) t.join();
  delete db;

  // Read the log back: "front" alone, then one record with both.
  std::vector<std::string> children;
  ASSERT_OK(env.GetChildren(dbname, &children));
  std::vector<int> counts;
  for (const std::string& f : children) {
    uint64_t number;
    FileType type;
    if (!ParseFileName(f, &number, &type) || type != kLogFile) continue;
    SequentialFile* file;
    ASSERT_OK(env.NewSequentialFile(dbname + "/" + f, &file));
    log::Reader reader(file, nullptr, true, 0);
    Slice record;
    std::string scratch;
    while (reader.ReadRecord(&record, &scratch)) {
      WriteBatch batch;
      WriteBatchInternal::SetContents(&batch, record);
      counts.push_back(WriteBatchInternal::Count(&batch));
    }
    delete file;
  }
  ASSERT_EQ((std::vector<int>{1, kQueued}), counts);

  ASSERT_OK(DB::Open(options, dbname, &db));
  std::string value;
  ASSERT_OK(db->Get(ReadOptions(), "queued1", &value));
  EXPECT_EQ("2", value);
  delete db;
  DestroyDB(dbname, options);
}

TEST(DBConcurrencyTest, QueuedMemtableSwitchIsNotSwallowedByAGroup) {
  const std::string dbname = test::NewTempDir("db_forced_switch_test");
  BlockingSyncEnv env;
  Options options;
  options.create_if_missing = true;
  options.env = &env;
  DB* db;
  ASSERT_OK(DB::Open(options, dbname, &db));
  DBImpl* impl = static_cast<DBImpl*>(db);

  env.Arm();
  WriteOptions sync;
  sync.sync = true;
  std::thread front([&] { ASSERT_OK(db->Put(sync, "front", "1")); });
  env.WaitForBlockedSync();
  // Behind the front writer: a plain write, then a forced memtable switch.
  std::thread writer([&] { ASSERT_OK(db->Put(WriteOptions(), "x", "1")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  std::thread flusher([&] { ASSERT_OK(impl->TEST_CompactMemTable()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  env.Release();
  front.join();
  writer.join();
  flusher.join();

  // The switch happened: both writes are in a table now.
  std::string files;
  int tables = 0;
  for (int level = 0; level < 7; level++) {
    ASSERT_TRUE(db->GetProperty(
        "orvane.num-files-at-level" + std::to_string(level), &files));
    tables += std::stoi(files);
  }
  EXPECT_EQ(1, tables);
  delete db;
  DestroyDB(dbname, options);
}

// Gets pin the memtables and the version without the database mutex. More
// readers than the per-thread read slots (so that some share a slot) must
// each see the newest acknowledged value of keys that one writer keeps
// overwriting across memtable switches, flushes and compactions (which
// drop superseded entries), and nothing they use may be freed under them.
TEST(DBConcurrencyTest, GetsSeeLatestAcknowledgedValueAcrossSwitches) {
  const std::string dbname = test::NewTempDir("db_read_state_test");
  Options options;
  options.create_if_missing = true;
  options.memtable_budget = 16384;  // a switch every few hundred writes
  DB* db;
  ASSERT_OK(DB::Open(options, dbname, &db));

  const int kKeys = 8;
  const int kReaders = 40;
  const int kRounds = 1000;
  std::atomic<int> acked[kKeys];
  for (auto& a : acked) a.store(-1);
  std::atomic<bool> stop(false);
  std::atomic<int> failures(0);
  const uint32_t seed = test::RandomSeed();
  std::printf("seed %u\n", seed);

  auto key = [](int k) { return "key" + std::to_string(k); };
  auto value = [](int round) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%08d", round);
    return std::string(buf) + std::string(200, 'x');
  };

  std::thread writer([&] {
    for (int round = 0; round < kRounds; round++) {
      for (int k = 0; k < kKeys; k++) {
        if (!db->Put(WriteOptions(), key(k), value(round)).ok()) {
          failures++;
          return;
        }
        acked[k].store(round, std::memory_order_release);
      }
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; r++) {
    readers.emplace_back([&, r] {
      std::mt19937 rnd(seed + r);
      while (!stop.load(std::memory_order_acquire)) {
        const int k = static_cast<int>(rnd() % kKeys);
        const int before = acked[k].load(std::memory_order_acquire);
        if (before < 0) continue;
        std::string v;
        Status s = db->Get(ReadOptions(), key(k), &v);
        if (!s.ok() || v.size() < 8 || std::stoi(v.substr(0, 8)) < before) {
          failures++;
        }
      }
    });
  }
  writer.join();
  stop.store(true, std::memory_order_release);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(0, failures.load());
  for (int k = 0; k < kKeys; k++) {
    std::string v;
    ASSERT_OK(db->Get(ReadOptions(), key(k), &v));
    EXPECT_EQ(value(kRounds - 1), v);
  }
  delete db;
  DestroyDB(dbname, options);
}

}  // namespace
}  // namespace orvane
