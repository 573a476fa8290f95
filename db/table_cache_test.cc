// The table cache (both file names, errors never cached or mistaken for
// absent keys, eviction under live iterators) and BuildTable.

#include "db/table_cache.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/builder.h"
#include "db/dbformat.h"
#include "db/filename.h"
#include "db/version_edit.h"
#include "gtest/gtest.h"
#include "orvane/env.h"
#include "orvane/iterator.h"
#include "orvane/table_builder.h"
#include "table/testutil_iterator.h"
#include "util/testutil_alloc.h"
#include "util/testutil_env.h"

namespace orvane {

namespace {

typedef std::vector<std::pair<std::string, std::string>> Entries;

// count entries with internal keys "k000".."k<count-1>" at sequence 10.
Entries MakeEntries(int count) {
  Entries r;
  for (int i = 0; i < count; i++) {
    char k[16];
    std::snprintf(k, sizeof(k), "k%03d", i);
    r.emplace_back(InternalKey(k, 10, kTypeValue).Encode().ToString(),
                   "value" + std::to_string(i));
  }
  return r;
}

struct Found {
  int calls = 0;
  std::string key, value;
};

void SaveFound(void* arg, const Slice& k, const Slice& v) {
  Found* f = reinterpret_cast<Found*>(arg);
  f->calls++;
  f->key = k.ToString();
  f->value = v.ToString();
}

}  // namespace

class TableCacheTest : public testing::Test {
 protected:
  TableCacheTest() : icmp_(BytewiseComparator()), dbname_("/db") {
    UseEnv(&mem_env_);
    mem_env_.CreateDir(dbname_);
  }
  ~TableCacheTest() override { delete cache_; }

  void UseEnv(Env* env) {
    delete cache_;
    env_ = env;
    options_.env = env;
    options_.comparator = &icmp_;
    cache_ = new TableCache(dbname_, options_, 10);
  }

  // Writes a table holding entries under fname; returns its size.
  uint64_t WriteTable(const std::string& fname, const Entries& entries) {
    WritableFile* file;
    EXPECT_TRUE(env_->NewWritableFile(fname, &file).ok());
    TableBuilder builder(options_, file);
    for (const auto& e : entries) builder.Add(e.first, e.second);
    EXPECT_TRUE(builder.Finish().ok());
    EXPECT_TRUE(file->Close().ok());
    delete file;
    return builder.FileSize();
  }

  // Tables 1 to count, each holding entries, and the records of their files.
  std::vector<std::unique_ptr<FileMetaData>> MakeFiles(uint64_t count,
                                                       const Entries& entries) {
    std::vector<std::unique_ptr<FileMetaData>> files;
    for (uint64_t n = 1; n <= count; n++) {
      files.emplace_back(new FileMetaData);
      files.back()->file_number = n;
      files.back()->file_size = WriteTable(TableFileName(dbname_, n), entries);
    }
    return files;
  }

  // Entries read through the cache, or the error.
  Status ReadAll(uint64_t number, uint64_t size, int* count) {
    Table* table = reinterpret_cast<Table*>(1);
    Iterator* it = cache_->NewIterator(ReadOptions(), number, size, &table);
    *count = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) ++*count;
    Status s = it->status();
    EXPECT_EQ(s.ok(), table != nullptr);
    delete it;
    return s;
  }

  test::MemEnv mem_env_;
  Env* env_ = nullptr;
  InternalKeyComparator icmp_;
  std::string dbname_;
  Options options_;
  TableCache* cache_ = nullptr;
};

TEST_F(TableCacheTest, OpensTablesUnderEitherName) {
  const uint64_t size5 = WriteTable(TableFileName(dbname_, 5), MakeEntries(3));
  const uint64_t size6 =
      WriteTable(SSTTableFileName(dbname_, 6), MakeEntries(4));
  int count;
  ASSERT_TRUE(ReadAll(5, size5, &count).ok());
  EXPECT_EQ(3, count);
  ASSERT_TRUE(ReadAll(6, size6, &count).ok());
  EXPECT_EQ(4, count);

  // Get hands the first entry at or after the key to the callback.
  Found found;
  ASSERT_TRUE(cache_
                  ->Get(ReadOptions(), 6, size6,
                        InternalKey("k001", 20, kTypeValue).Encode(), &found,
                        SaveFound)
                  .ok());
  EXPECT_EQ(1, found.calls);
  EXPECT_EQ("value1", found.value);
}

TEST_F(TableCacheTest, FailuresAreErrorsAndNotCached) {
  const Entries entries = MakeEntries(5);
  struct Case {
    const char* name;
    const char* contents;  // null: no file at all
  };
  const Case cases[] = {{"missing", nullptr}, {"damaged", "not a table"}};
  uint64_t number = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fname = TableFileName(dbname_, number);
    if (c.contents != nullptr) {
      ASSERT_TRUE(WriteStringToFile(env_, c.contents, fname).ok());
    }
    const uint64_t size = c.contents ? std::strlen(c.contents) : 1000;
    int count;
    Status s = ReadAll(number, size, &count);
    EXPECT_TRUE(s.IsCorruption()) << s.ToString();
    EXPECT_NE(std::string::npos, s.ToString().find(c.contents ? "" : "000007"))
        << s.ToString();
    // A lookup gets the error, never NotFound, and no callback.
    Found found;
    s = cache_->Get(ReadOptions(), number, size, entries[0].first, &found,
                    SaveFound);
    EXPECT_FALSE(s.ok());
    EXPECT_FALSE(s.IsNotFound()) << s.ToString();
    EXPECT_EQ(0, found.calls);

    // Once the file is sound the next request succeeds.
    const uint64_t real_size = WriteTable(fname, entries);
    ASSERT_TRUE(ReadAll(number, real_size, &count).ok());
    EXPECT_EQ(5, count);
    number++;
  }
}

TEST_F(TableCacheTest, EvictWithLiveIterator) {
  const std::string fname = TableFileName(dbname_, 9);
  const uint64_t size = WriteTable(fname, MakeEntries(50));
  int count;
  ASSERT_TRUE(ReadAll(9, size, &count).ok());

  // Cached: the table is served even though the file is gone.
  ASSERT_TRUE(env_->DeleteFile(fname).ok());
  ASSERT_TRUE(ReadAll(9, size, &count).ok());
  EXPECT_EQ(50, count);

  Iterator* it = cache_->NewIterator(ReadOptions(), 9, size);
  it->SeekToFirst();
  cache_->Evict(9);
  // The live iterator keeps its table.
  count = 0;
  for (; it->Valid(); it->Next()) count++;
  EXPECT_TRUE(it->status().ok());
  EXPECT_EQ(50, count);
  delete it;
  // Evicted: the next request opens the file, which is gone.
  EXPECT_FALSE(ReadAll(9, size, &count).ok());
}

// Files of versions pin their tables up to the budget; a pinned table
// outlives its eviction and is released with the pin, after which the slot
// is free for another file. Readers race to pin the same files.
TEST_F(TableCacheTest, PinsWithinBudget) {
  delete cache_;
  cache_ = new TableCache(dbname_, options_, 4, /*pin_entries=*/2);
  const Entries entries = MakeEntries(20);
  std::vector<std::unique_ptr<FileMetaData>> files = MakeFiles(6, entries);
  std::atomic<int> errors(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t]() {
      for (int i = 0; i < 200; i++) {
        FileMetaData* f = files[(i + t) % 6].get();
        Found found;
        Status s = cache_->Get(ReadOptions(), f, entries[i % 20].first,
                               &found, SaveFound);
        if (!s.ok() || found.value != entries[i % 20].second) errors++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, errors.load());
  EXPECT_EQ(2, cache_->PinnedTables());
  std::vector<FileMetaData*> pinned, unpinned;
  for (auto& f : files) {
    (f->pin.handle.load() != nullptr ? pinned : unpinned).push_back(f.get());
  }
  ASSERT_EQ(2u, pinned.size());

  // A copy of a record starts without the pin.
  FileMetaData copy(*pinned[0]);
  EXPECT_EQ(nullptr, copy.pin.handle.load());

  // Evicted and deleted, a pinned table still answers through its pin.
  FileMetaData* p = pinned[0];
  cache_->Evict(p->file_number);
  ASSERT_TRUE(env_->DeleteFile(TableFileName(dbname_, p->file_number)).ok());
  Found found;
  ASSERT_TRUE(
      cache_->Get(ReadOptions(), p, entries[3].first, &found, SaveFound).ok());
  EXPECT_EQ(entries[3].second, found.value);
  cache_->ReleasePin(p);
  EXPECT_EQ(nullptr, p->pin.handle.load());
  EXPECT_EQ(1, cache_->PinnedTables());
  // Released: the table is closed and the file is gone.
  EXPECT_TRUE(cache_
                  ->Get(ReadOptions(), p->file_number, p->file_size,
                        entries[3].first, &found, SaveFound)
                  .IsCorruption());

  // The freed slot goes to the next file looked up.
  ASSERT_TRUE(cache_
                  ->Get(ReadOptions(), unpinned[0], entries[5].first, &found,
                        SaveFound)
                  .ok());
  EXPECT_NE(nullptr, unpinned[0]->pin.handle.load());
  EXPECT_EQ(2, cache_->PinnedTables());
  for (auto& f : files) cache_->ReleasePin(f.get());
  EXPECT_EQ(0, cache_->PinnedTables());
}

// Pinned tables count against the budget like any other open table, and
// take no more of it: with the database's budget of 990 tables, half of
// them pinned, the 205 other tables of a 700-table database stay open too.
TEST_F(TableCacheTest, PinsLeaveTheOtherTablesTheirRoom) {
  test::FaultInjectionEnv counting(&mem_env_);
  UseEnv(&counting);
  delete cache_;
  cache_ = new TableCache(dbname_, options_, 990, 495);
  const Entries entries = MakeEntries(1);
  std::vector<std::unique_ptr<FileMetaData>> files = MakeFiles(700, entries);
  Found found;
  for (int i = 0; i < 495; i++) {
    ASSERT_TRUE(cache_
                    ->Get(ReadOptions(), files[i].get(), entries[0].first,
                          &found, SaveFound)
                    .ok());
  }
  ASSERT_EQ(495, cache_->PinnedTables());
  for (int pass = 0; pass < 2; pass++) {
    counting.ResetCounts();
    for (size_t i = 495; i < files.size(); i++) {
      ASSERT_TRUE(cache_
                      ->Get(ReadOptions(), files[i]->file_number,
                            files[i]->file_size, entries[0].first, &found,
                            SaveFound)
                      .ok());
    }
    // The first pass opens them; the second finds them all open.
    EXPECT_EQ(pass == 0 ? 205 : 0,
              counting.OperationCount(test::FaultOp::kNewRandomAccessFile))
        << "pass " << pass;
  }
  for (auto& f : files) cache_->ReleasePin(f.get());
  delete cache_;  // its files before the environment they came from
  cache_ = nullptr;
}

// Readers on several threads while tables are evicted and reopened; run
// under the thread sanitizer build.
TEST_F(TableCacheTest, ConcurrentReadersAndEvictions) {
  delete cache_;
  cache_ = new TableCache(dbname_, options_, 3);  // Fewer slots than tables.
  const Entries entries = MakeEntries(20);
  std::vector<uint64_t> sizes;
  for (uint64_t n = 1; n <= 6; n++) {
    sizes.push_back(WriteTable(TableFileName(dbname_, n), entries));
  }
  std::atomic<int> errors(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t]() {
      for (int i = 0; i < 300; i++) {
        const uint64_t n = 1 + (i + t) % 6;
        Found found;
        Status s = cache_->Get(ReadOptions(), n, sizes[n - 1],
                               entries[i % 20].first, &found, SaveFound);
        if (!s.ok() || found.value != entries[i % 20].second) errors++;
        if (i % 7 == 0) {
          Iterator* it = cache_->NewIterator(ReadOptions(), n, sizes[n - 1]);
          int count = 0;
          for (it->SeekToFirst(); it->Valid(); it->Next()) count++;
          if (count != 20 || !it->status().ok()) errors++;
          delete it;
        }
        if (i % 5 == t) cache_->Evict(n);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, errors.load());
}

TEST_F(TableCacheTest, BuildTableWritesSyncedReadableTable) {
  test::CrashEnv crash_env(&mem_env_);
  UseEnv(&crash_env);
  const Entries entries = MakeEntries(100);
  test::VectorIterator input(entries);
  FileMetaData meta;
  meta.file_number = 12;
  ASSERT_TRUE(BuildTable(dbname_, env_, options_, cache_, &input, &meta).ok());
  uint64_t size;
  ASSERT_TRUE(env_->GetFileSize(TableFileName(dbname_, 12), &size).ok());
  EXPECT_EQ(size, meta.file_size);
  EXPECT_EQ(entries.front().first, meta.smallest.Encode().ToString());
  EXPECT_EQ(entries.back().first, meta.largest.Encode().ToString());

  // The table is durable as soon as BuildTable returns.
  ASSERT_TRUE(crash_env.SimulateCrash().ok());
  ASSERT_TRUE(env_->GetFileSize(TableFileName(dbname_, 12), &size).ok());
  EXPECT_EQ(meta.file_size, size);

  // ...and already open in the cache.
  ASSERT_TRUE(env_->DeleteFile(TableFileName(dbname_, 12)).ok());
  int count;
  ASSERT_TRUE(ReadAll(12, meta.file_size, &count).ok());
  EXPECT_EQ(100, count);
  UseEnv(&mem_env_);
}

TEST_F(TableCacheTest, BuildTableFromEmptyInputKeepsNoFile) {
  test::VectorIterator input({});
  FileMetaData meta;
  meta.file_number = 13;
  ASSERT_TRUE(BuildTable(dbname_, env_, options_, cache_, &input, &meta).ok());
  EXPECT_EQ(0u, meta.file_size);
  EXPECT_FALSE(env_->FileExists(TableFileName(dbname_, 13)));
}

TEST_F(TableCacheTest, BuildTableFailuresRemoveTheFile) {
  struct Case {
    const char* name;
    test::FaultOp op;  // kAny: no injected fault
    bool input_error;
  };
  const Case cases[] = {
      {"input error", test::FaultOp::kAny, true},
      {"create", test::FaultOp::kNewWritableFile, false},
      {"append", test::FaultOp::kAppend, false},
      {"sync", test::FaultOp::kSync, false},
      {"close", test::FaultOp::kClose, false},
      {"verify", test::FaultOp::kNewRandomAccessFile, false},
      {"fault and input error", test::FaultOp::kSync, true},
  };
  uint64_t number = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FaultInjectionEnv fault_env(&mem_env_);
    UseEnv(&fault_env);
    const Status input_status =
        c.input_error ? Status::Corruption("input broke") : Status::OK();
    test::VectorIterator input(MakeEntries(30), input_status);
    if (c.op != test::FaultOp::kAny) {
      test::FaultSpec spec;
      spec.op = c.op;
      spec.persistent = true;
      spec.name_filter = ".ovn";
      fault_env.InjectFault(spec);
    }
    FileMetaData meta;
    meta.file_number = number;
    Status s = BuildTable(dbname_, env_, options_, cache_, &input, &meta);
    fault_env.ClearFaults();
    EXPECT_FALSE(s.ok());
    if (c.input_error) {
      EXPECT_NE(std::string::npos, s.ToString().find("input broke"))
          << s.ToString();
    }
    EXPECT_EQ(0u, meta.file_size);
    EXPECT_FALSE(env_->FileExists(TableFileName(dbname_, number)));
    // Nothing of the failed table stays in the cache.
    int count;
    EXPECT_FALSE(ReadAll(number, 1000, &count).ok());
    UseEnv(&mem_env_);
    number++;
  }
}

// Out of memory at any allocation: BuildTable throws, and neither the file
// nor an entry of it in the cache stays behind.
TEST_F(TableCacheTest, BuildTableOutOfMemoryLeavesNoFile) {
  const Entries entries = MakeEntries(30);
  bool all_done = false;
  for (long n = 0; !all_done; n++) {
    ASSERT_LT(n, 100000);
    SCOPED_TRACE("allocation " + std::to_string(n));
    const uint64_t number = 100 + n;
    test::VectorIterator input(entries);
    FileMetaData meta;
    meta.file_number = number;
    bool threw = false;
    test::FailAllocationAfter(n);
    try {
      EXPECT_TRUE(
          BuildTable(dbname_, env_, options_, cache_, &input, &meta).ok());
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    all_done = !test::AllocationFailed();
    if (threw) {
      EXPECT_FALSE(env_->FileExists(TableFileName(dbname_, number)));
      int count;
      EXPECT_FALSE(ReadAll(number, 1000, &count).ok());
    }
  }
}

}  // namespace orvane
