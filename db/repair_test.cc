// Repair: a database whose CURRENT, manifest or tables were lost or damaged
// is rebuilt from what its directory still holds, then opened and compared,
// by point reads and by iteration, with what was written. Everything the
// repair gave up on must be in "lost".
//
// The databases live in an in-memory file system; the randomized test
// prints its seed (TEST_RANDOM_SEED replays it).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "db/db_impl.h"
#include "db/dbformat.h"
#include "db/filename.h"
#include "db/log_reader.h"
#include "db/log_writer.h"
#include "db/version_edit.h"
#include "db/write_batch_internal.h"
#include "orvane/db.h"
#include "orvane/env.h"
#include "orvane/iterator.h"
#include "orvane/table_builder.h"
#include "orvane/write_batch.h"
#include "util/testutil.h"
#include "util/testutil_alloc.h"
#include "util/testutil_env.h"

namespace orvane {
namespace {

using test::CrashEnv;
using test::FaultInjectionEnv;
using test::FaultOp;
using test::FaultSpec;
using test::MemEnv;

const char kDbName[] = "/db";

// Keeps the info-log lines so that tests can look for a message.
class CaptureLogger : public Logger {
 public:
  void Logv(const char* format, std::va_list ap) override {
    char buf[2048];
    std::vsnprintf(buf, sizeof(buf), format, ap);
    std::lock_guard<std::mutex> l(mu_);
    lines_.push_back(buf);
  }
  bool Contains(const std::string& text) {
    std::lock_guard<std::mutex> l(mu_);
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

typedef std::map<std::string, std::string> Model;

class RepairTest : public testing::Test {
 protected:
  RepairTest() {
    options_.env = &mem_;
    options_.create_if_missing = true;
    options_.info_log = &logger_;
  }

  ~RepairTest() override { Close(); }

  DBImpl* dbfull() { return static_cast<DBImpl*>(db_); }

  Status TryOpen() {
    Close();
    return DB::Open(options_, kDbName, &db_);
  }

  void Open() { ASSERT_TRUE(TryOpen().ok()); }

  void Close() {
    delete db_;
    db_ = nullptr;
  }

  void Put(const std::string& k, const std::string& v) {
    ASSERT_TRUE(db_ != nullptr);
    ASSERT_TRUE(db_->Put(WriteOptions(), k, v).ok());
    model_[k] = v;
  }

  void Delete(const std::string& k) {
    ASSERT_TRUE(db_ != nullptr);
    ASSERT_TRUE(db_->Delete(WriteOptions(), k).ok());
    model_.erase(k);
  }

  // Puts "key00000" .. the n-th key in order, each with 100 bytes.
  void PutNumberedKeys(int n) {
    for (int i = 0; i < n; i++) {
      char key[16];
      std::snprintf(key, sizeof(key), "key%05d", i);
      Put(key, std::string(100, static_cast<char>('a' + i % 26)));
    }
  }

  void Flush() {
    ASSERT_TRUE(db_ != nullptr);
    ASSERT_TRUE(dbfull()->TEST_CompactMemTable().ok());
  }

  Status Repair() {
    Close();
    return RepairDB(kDbName, options_);
  }

  std::vector<std::string> Children(const std::string& dir) {
    std::vector<std::string> names;
    mem_.GetChildren(dir, &names);
    return names;
  }

  // Base names of the files of type t in the database directory.
  std::vector<std::string> FilesOfType(FileType t) {
    std::vector<std::string> result;
    uint64_t number;
    FileType type;
    for (const std::string& name : Children(kDbName)) {
      if (ParseFileName(name, &number, &type) && type == t) {
        result.push_back(name);
      }
    }
    return result;
  }

  // Removes the database and its "lost" directory.
  void Wipe() {
    Close();
    const std::string lost = std::string(kDbName) + "/lost";
    for (const std::string& name : Children(lost)) {
      mem_.DeleteFile(lost + "/" + name);
    }
    mem_.DeleteDir(lost);
    ASSERT_TRUE(DestroyDB(kDbName, options_).ok());
    ASSERT_FALSE(mem_.FileExists(kDbName));
    model_.clear();
    logger_.Clear();
  }

  std::set<std::string> Lost() {
    std::vector<std::string> names = Children(std::string(kDbName) + "/lost");
    return std::set<std::string>(names.begin(), names.end());
  }

  std::string ReadFile(const std::string& name) {
    std::string data;
    EXPECT_TRUE(ReadFileToString(&mem_, name, &data).ok()) << name;
    return data;
  }

  void WriteFile(const std::string& name, const std::string& data) {
    ASSERT_TRUE(WriteStringToFile(&mem_, data, name).ok()) << name;
  }

  // Appends record to the log of a closed database, named by base name.
  void AppendToLog(const std::string& log, const Slice& record) {
    const std::string fname = std::string(kDbName) + "/" + log;
    uint64_t size = 0;
    ASSERT_TRUE(mem_.GetFileSize(fname, &size).ok());
    WritableFile* f = nullptr;
    ASSERT_TRUE(mem_.NewAppendableFile(fname, &f).ok());
    log::Writer w(f, size);
    ASSERT_TRUE(w.AddRecord(record).ok());
    ASSERT_TRUE(f->Close().ok());
    delete f;
  }

  // The single edit of the manifest CURRENT names.
  VersionEdit ReadManifest() {
    std::string current = ReadFile(CurrentFileName(kDbName));
    EXPECT_FALSE(current.empty());
    if (!current.empty()) current.resize(current.size() - 1);
    SequentialFile* file = nullptr;
    VersionEdit edit;
    EXPECT_TRUE(
        mem_.NewSequentialFile(std::string(kDbName) + "/" + current, &file)
            .ok());
    if (file == nullptr) return edit;
    log::Reader reader(file, nullptr, true, 0);
    Slice record;
    std::string scratch;
    int records = 0;
    while (reader.ReadRecord(&record, &scratch)) {
      EXPECT_TRUE(edit.DecodeFrom(record).ok());
      records++;
    }
    EXPECT_EQ(1, records);
    delete file;
    return edit;
  }

  // Every entry the database holds, by iteration.
  Model Scan() {
    Model result;
    if (db_ == nullptr) {
      ADD_FAILURE() << "database not open";
      return result;
    }
    Iterator* it = db_->NewIterator(ReadOptions());
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      result[it->key().ToString()] = it->value().ToString();
    }
    EXPECT_TRUE(it->status().ok()) << it->status().ToString();
    delete it;
    return result;
  }

  // Point reads and iteration agree, and equal expected.
  void CheckContents(const Model& expected, const std::set<std::string>& probe) {
    if (db_ == nullptr) {
      ADD_FAILURE() << "database not open";
      return;
    }
    Model scanned = Scan();
    EXPECT_EQ(expected, scanned);
    std::set<std::string> keys = probe;
    for (const auto& kv : expected) keys.insert(kv.first);
    for (const auto& kv : scanned) keys.insert(kv.first);
    for (const std::string& k : keys) {
      std::string v;
      Status s = db_->Get(ReadOptions(), k, &v);
      auto e = expected.find(k);
      if (e == expected.end()) {
        EXPECT_TRUE(s.IsNotFound()) << k << " " << s.ToString();
      } else {
        EXPECT_TRUE(s.ok()) << k << " " << s.ToString();
        EXPECT_EQ(e->second, v) << k;
      }
    }
  }

  std::set<std::string> ModelKeys() const {
    std::set<std::string> keys;
    for (const auto& kv : model_) keys.insert(kv.first);
    return keys;
  }

  // Writes a database with data in several tables and in the log: some
  // keys overwritten and deleted across flushes.
  void FillSeveralTables() {
    Open();
    for (int round = 0; round < 3; round++) {
      for (int i = 0; i < 50; i++) {
        Put("k" + std::to_string(1000 + i * 3 + round),
            "r" + std::to_string(round) + "-" + std::to_string(i));
      }
      Put("shared", "round" + std::to_string(round));
      if (round == 1) Delete("k1000");
      Flush();
    }
    Put("shared", "in-log");
    Put("log-only", "x");
    Close();
  }

  // Writes a table of many blocks and a small one, flips a byte a third
  // into the big one, and leaves one more write in the log. Returns the
  // big table's base name and its damaged contents.
  void FillAndDamageBigTable(std::string* victim, std::string* data) {
    options_.block_size = 1024;
    Open();
    PutNumberedKeys(400);
    Flush();
    Put("later", "v");
    Flush();
    Put("in-log", "w");
    Close();

    std::vector<std::string> tables = FilesOfType(kTableFile);
    ASSERT_EQ(2u, tables.size());
    size_t best = 0;
    for (const std::string& t : tables) {
      size_t size = ReadFile(std::string(kDbName) + "/" + t).size();
      if (size > best) {
        best = size;
        *victim = t;
      }
    }
    const std::string path = std::string(kDbName) + "/" + *victim;
    *data = ReadFile(path);
    (*data)[data->size() / 3] ^= 0x40;
    WriteFile(path, *data);
  }

  MemEnv mem_;
  CaptureLogger logger_;
  Options options_;
  DB* db_ = nullptr;
  Model model_;
};

TEST_F(RepairTest, LostOrDamagedMetadata) {
  struct Case {
    const char* name;
    bool remove_current;
    bool remove_manifest;
    bool damage_manifest;
    bool manifest_one;  // The old manifest has the number 1.
  };
  const Case cases[] = {
      {"intact", false, false, false, false},
      {"old manifest numbered 1", false, false, false, true},
      {"no CURRENT", true, false, false, false},
      {"no manifest", false, true, false, false},
      {"no CURRENT, no manifest", true, true, false, false},
      {"damaged manifest", false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wipe();
    FillSeveralTables();
    std::vector<std::string> manifests = FilesOfType(kDescriptorFile);
    std::vector<std::string> logs = FilesOfType(kLogFile);
    ASSERT_EQ(1u, manifests.size());
    ASSERT_FALSE(logs.empty());
    if (c.manifest_one && manifests[0] != "MANIFEST-000001") {
      ASSERT_TRUE(mem_.RenameFile(std::string(kDbName) + "/" + manifests[0],
                                  DescriptorFileName(kDbName, 1))
                      .ok());
      manifests[0] = "MANIFEST-000001";
      WriteFile(CurrentFileName(kDbName), "MANIFEST-000001\n");
    }
    const std::string manifest = std::string(kDbName) + "/" + manifests[0];
    if (c.remove_current) {
      ASSERT_TRUE(mem_.DeleteFile(CurrentFileName(kDbName)).ok());
    }
    if (c.remove_manifest) {
      ASSERT_TRUE(mem_.DeleteFile(manifest).ok());
    }
    if (c.damage_manifest) {
      std::string data = ReadFile(manifest);
      for (size_t i = 7; i < data.size(); i += 5) data[i] ^= 0x5a;
      WriteFile(manifest, data);
      ASSERT_FALSE(TryOpen().ok());
    }

    ASSERT_TRUE(Repair().ok());
    std::set<std::string> lost = Lost();
    for (const std::string& log : logs) EXPECT_EQ(1u, lost.count(log)) << log;
    EXPECT_EQ(c.remove_manifest ? 0u : 1u, lost.count(manifests[0]));
    // CURRENT names a manifest that is in place, with one edit.
    std::vector<std::string> now = FilesOfType(kDescriptorFile);
    ASSERT_EQ(1u, now.size());
    EXPECT_EQ(now[0] + "\n", ReadFile(CurrentFileName(kDbName)));
    EXPECT_EQ(0u, lost.count(now[0]));
    EXPECT_EQ(!c.manifest_one, now[0] == "MANIFEST-000001");
    ReadManifest();
    EXPECT_TRUE(FilesOfType(kLogFile).empty());

    Open();
    CheckContents(model_, {"k1000", "absent"});
    // The repaired database takes writes and survives a reopen.
    Put("after", "repair");
    Open();
    CheckContents(model_, {"k1000"});
  }
}

// Old manifests numbered 1 and one past every other file (left by an open
// of a repaired database whose new log did not survive a power cut): the
// new manifest must take a number neither of them has, or it replaces one
// and is then archived with the old ones.
TEST_F(RepairTest, OldManifestsTakeTheNumbersRepairWouldUse) {
  Open();
  Put("a", "1");
  Flush();
  Put("b", "2");
  Flush();
  Close();
  for (const std::string& log : FilesOfType(kLogFile)) {
    ASSERT_TRUE(mem_.DeleteFile(std::string(kDbName) + "/" + log).ok());
  }
  std::vector<std::string> manifests = FilesOfType(kDescriptorFile);
  ASSERT_EQ(1u, manifests.size());
  const std::string old_manifest = std::string(kDbName) + "/" + manifests[0];
  const std::string data = ReadFile(old_manifest);
  ASSERT_TRUE(mem_.DeleteFile(old_manifest).ok());
  uint64_t highest = 0;
  for (const std::string& table : FilesOfType(kTableFile)) {
    uint64_t number;
    FileType type;
    ASSERT_TRUE(ParseFileName(table, &number, &type));
    highest = std::max(highest, number);
  }
  WriteFile(DescriptorFileName(kDbName, 1), data);
  WriteFile(DescriptorFileName(kDbName, highest + 1), data);
  ASSERT_TRUE(mem_.DeleteFile(CurrentFileName(kDbName)).ok());

  ASSERT_TRUE(Repair().ok());
  EXPECT_EQ(1u, Lost().count("MANIFEST-000001"));
  EXPECT_EQ(1u, Lost().count(DescriptorFileName("", highest + 1).substr(1)));
  ReadManifest();
  Open();
  CheckContents(model_, {});
}

TEST_F(RepairTest, TableDamagedInTheMiddle) {
  std::string victim, data;
  FillAndDamageBigTable(&victim, &data);

  ASSERT_TRUE(Repair().ok());
  EXPECT_TRUE(logger_.Contains("entries repaired"));
  EXPECT_EQ(1u, Lost().count(victim));
  EXPECT_EQ(data, ReadFile(std::string(kDbName) + "/lost/" + victim));

  Open();
  Model scanned = Scan();
  // A block or so is gone; everything else survives unchanged.
  EXPECT_LT(scanned.size(), model_.size());
  EXPECT_GT(scanned.size(), model_.size() - 20);
  for (const auto& kv : scanned) {
    auto e = model_.find(kv.first);
    ASSERT_TRUE(e != model_.end()) << kv.first;
    EXPECT_EQ(e->second, kv.second) << kv.first;
  }
  EXPECT_EQ(1u, scanned.count("later"));
  CheckContents(scanned, ModelKeys());
}

// A read of a table that fails once sends the table to be rewritten; the
// copy may then hold entries the failed scan never reached. The manifest
// must describe the copy: keys outside the recorded range could not be
// found, and sequences above the recorded last one would be handed out
// again, so that older entries would hide newer writes.
TEST_F(RepairTest, ReadErrorWhileScanningTable) {
  for (int nth = 1; nth < 100; nth++) {
    SCOPED_TRACE("read " + std::to_string(nth));
    Wipe();
    options_.block_size = 1024;
    Open();
    // In key order, so that the last keys carry the highest sequences.
    PutNumberedKeys(200);
    Flush();
    Close();
    std::vector<std::string> tables = FilesOfType(kTableFile);
    ASSERT_EQ(1u, tables.size());
    for (const std::string& log : FilesOfType(kLogFile)) {
      ASSERT_TRUE(mem_.DeleteFile(std::string(kDbName) + "/" + log).ok());
    }

    FaultInjectionEnv fault(&mem_);
    Options faulty = options_;
    faulty.env = &fault;
    FaultSpec spec;
    spec.op = FaultOp::kRead;
    spec.nth = nth;
    spec.name_filter = tables[0];
    fault.InjectFault(spec);
    ASSERT_TRUE(RepairDB(kDbName, faulty).ok());
    if (fault.FaultsFired() == 0) break;

    Open();
    Model scanned = Scan();
    for (const auto& kv : scanned) {
      ASSERT_EQ(model_[kv.first], kv.second) << kv.first;
    }
    CheckContents(scanned, ModelKeys());
    // Newest last key first: each write must win over what repair kept.
    for (auto it = model_.rbegin(); it != model_.rend(); ++it) {
      ASSERT_TRUE(db_->Put(WriteOptions(), it->first, "new").ok());
      it->second = "new";
    }
    Flush();
    dbfull()->TEST_CompactRange(0, nullptr, nullptr);
    CheckContents(model_, {});
  }
}

TEST_F(RepairTest, OnlyLogs) {
  Open();
  for (int i = 0; i < 30; i++) Put("key" + std::to_string(i), "v");
  Delete("key3");
  Put("key4", "w");
  Close();
  // Keep nothing but the log.
  std::vector<std::string> logs = FilesOfType(kLogFile);
  ASSERT_EQ(1u, logs.size());
  uint64_t log_number = 0;
  FileType type;
  ASSERT_TRUE(ParseFileName(logs[0], &log_number, &type));
  for (const std::string& name : Children(kDbName)) {
    if (name != logs[0]) mem_.DeleteFile(std::string(kDbName) + "/" + name);
  }
  // A record too short to be a batch does not stop the conversion.
  AppendToLog(logs[0], Slice("short batch", 11));
  logger_.Clear();
  ASSERT_TRUE(Repair().ok());
  EXPECT_TRUE(logger_.Contains("log record too small"));
  EXPECT_EQ(1u, Lost().count(logs[0]));

  VersionEdit edit = ReadManifest();
  ASSERT_EQ(1u, edit.new_files_.size());
  EXPECT_EQ(0, edit.new_files_[0].first);
  EXPECT_EQ(log_number + 1, edit.new_files_[0].second.file_number);
  EXPECT_EQ(log_number + 2, edit.next_file_number_);
  EXPECT_EQ(log_number + 1, edit.log_number_);
  EXPECT_EQ(32u, edit.last_sequence_);  // 30 puts, a delete, a put.
  EXPECT_TRUE(mem_.FileExists(TableFileName(kDbName, log_number + 1)));

  Open();
  CheckContents(model_, {"key3"});
}

// Log records whose checksum holds but whose batch cannot be what a writer
// wrote are dropped, as when the database is opened: entries past the
// largest sequence number, or more entries than the batch's count (which
// would share sequence numbers with the next records).
TEST_F(RepairTest, LogRecordsOpenWouldDrop) {
  struct Case {
    const char* name;
    SequenceNumber sequence;
    int count;  // Stored count; -1 keeps the true one.
    const char* message;
  };
  const Case cases[] = {
      {"sequence out of range", kMaxSequenceNumber, -1, "out of bounds"},
      {"more entries than count", 2, 1, "more entries than its count"},
      {"fewer entries than count", 2, 4, "wrong count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wipe();
    Open();
    Put("a", "1");
    Close();
    std::vector<std::string> logs = FilesOfType(kLogFile);
    ASSERT_EQ(1u, logs.size());
    WriteBatch bad;
    bad.Put("a", "2");
    bad.Put("b", "3");
    bad.Put("c", "4");
    WriteBatchInternal::SetSequence(&bad, c.sequence);
    if (c.count >= 0) WriteBatchInternal::SetCount(&bad, c.count);
    AppendToLog(logs[0], WriteBatchInternal::Contents(&bad));
    // The write that came after the bad record, by its count.
    WriteBatch next;
    next.Delete("b");
    WriteBatchInternal::SetSequence(&next, 3);
    AppendToLog(logs[0], WriteBatchInternal::Contents(&next));
    ASSERT_TRUE(mem_.DeleteFile(CurrentFileName(kDbName)).ok());

    logger_.Clear();
    ASSERT_TRUE(Repair().ok());
    EXPECT_TRUE(logger_.Contains(c.message));
    Open();
    CheckContents(model_, {"b", "c"});
  }
}

TEST_F(RepairTest, LeftoverOldLogNextToNewerTables) {
  Open();
  Put("a", "old");
  Put("b", "old");
  Put("only-in-old-log", "1");
  Close();
  // The log as it was before its contents reached a table.
  std::vector<std::string> logs = FilesOfType(kLogFile);
  ASSERT_EQ(1u, logs.size());
  const std::string old_log = ReadFile(std::string(kDbName) + "/" + logs[0]);

  Open();
  Flush();  // "a", "b" ... now also in a table.
  Put("a", "new");
  Delete("b");
  Flush();
  Put("c", "new");
  Flush();
  Close();
  // The old log comes back, as if its deletion had been lost. Its table
  // gets the highest number although it holds the oldest writes.
  ASSERT_FALSE(mem_.FileExists(std::string(kDbName) + "/" + logs[0]));
  WriteFile(std::string(kDbName) + "/" + logs[0], old_log);
  ASSERT_TRUE(mem_.DeleteFile(CurrentFileName(kDbName)).ok());

  // The merged tables must be durable too: cut the power right after.
  CrashEnv crash(&mem_);
  Options repair_options = options_;
  repair_options.env = &crash;
  ASSERT_TRUE(RepairDB(kDbName, repair_options).ok());
  ASSERT_TRUE(crash.SimulateCrash().ok());
  EXPECT_EQ(1u, Lost().count(logs[0]));
  EXPECT_TRUE(logger_.Contains("Merged"));
  Open();
  CheckContents(model_, {"b"});
}

// Counts the random-access files open at once.
class OpenFileCountingEnv : public EnvWrapper {
 public:
  explicit OpenFileCountingEnv(Env* target) : EnvWrapper(target) {}

  Status NewRandomAccessFile(const std::string& f,
                             RandomAccessFile** r) override {
    Status s = target()->NewRandomAccessFile(f, r);
    if (s.ok()) *r = new CountedFile(this, *r);
    return s;
  }

  int max_open() const { return max_open_; }

 private:
  class CountedFile : public RandomAccessFile {
   public:
    CountedFile(OpenFileCountingEnv* env, RandomAccessFile* base)
        : env_(env), base_(base) {
      std::lock_guard<std::mutex> l(env_->mu_);
      env_->open_++;
      env_->max_open_ = std::max(env_->max_open_, env_->open_);
    }
    ~CountedFile() override {
      std::lock_guard<std::mutex> l(env_->mu_);
      env_->open_--;
    }
    Status Read(uint64_t offset, size_t n, Slice* result,
                char* scratch) const override {
      return base_->Read(offset, n, result, scratch);
    }

   private:
    OpenFileCountingEnv* const env_;
    std::unique_ptr<RandomAccessFile> base_;
  };

  std::mutex mu_;
  int open_ = 0;
  int max_open_ = 0;
};

// An old log spanning the whole key range forces a merge of every table;
// the merge keeps only the tables around the current key open.
TEST_F(RepairTest, MergeOfManyTablesKeepsFewOpen) {
  ASSERT_TRUE(mem_.CreateDir(kDbName).ok());
  InternalKeyComparator icmp(BytewiseComparator());
  Options table_options;
  table_options.comparator = &icmp;
  // Writes table number with (user key, sequence, value) entries in order.
  auto write_table = [&](uint64_t number,
                         const std::vector<std::pair<std::string, int>>& kv,
                         const std::string& value) {
    WritableFile* f = nullptr;
    ASSERT_TRUE(mem_.NewWritableFile(TableFileName(kDbName, number), &f).ok());
    TableBuilder builder(table_options, f);
    for (const auto& e : kv) {
      builder.Add(InternalKey(e.first, e.second, kTypeValue).Encode(), value);
    }
    ASSERT_TRUE(builder.Finish().ok());
    ASSERT_TRUE(f->Close().ok());
    delete f;
  };
  const int kTables = 40;
  for (int t = 0; t < kTables; t++) {
    std::vector<std::pair<std::string, int>> kv;
    for (int i = 0; i < 5; i++) {
      char key[16];
      std::snprintf(key, sizeof(key), "m%02d-%d", t, i);
      kv.emplace_back(key, 100 + t * 10 + i);
      model_[key] = "t" + std::to_string(t);
    }
    write_table(10 + t, kv, "t" + std::to_string(t));
  }
  write_table(60, {{"z", 1000}}, "new");
  // The oldest writes, in the table with the highest number.
  write_table(100, {{"a", 1}, {"z", 2}}, "old");
  model_["a"] = "old";
  model_["z"] = "new";

  OpenFileCountingEnv counting(&mem_);
  Options repair_options = options_;
  repair_options.env = &counting;
  ASSERT_TRUE(RepairDB(kDbName, repair_options).ok());
  EXPECT_TRUE(logger_.Contains("Merged"));
  // The run's table cache keeps 10 or so (its shards round up); the sweep
  // adds the two or three around the key. All at once would be 42.
  EXPECT_LE(counting.max_open(), 20);
  Open();
  CheckContents(model_, {});
}

TEST_F(RepairTest, UnusableTablesGoToLost) {
  FillSeveralTables();
  // A table that is not a table, and a valid table with no entries.
  WriteFile(TableFileName(kDbName, 900), std::string(300, 'x'));
  {
    WritableFile* f = nullptr;
    ASSERT_TRUE(mem_.NewWritableFile(TableFileName(kDbName, 901), &f).ok());
    Options table_options;
    TableBuilder builder(table_options, f);
    ASSERT_TRUE(builder.Finish().ok());
    ASSERT_TRUE(f->Close().ok());
    delete f;
  }
  // A table holding a key no reader could parse besides a good one: the
  // good entry survives in a rewritten table, the original is in "lost".
  {
    WritableFile* f = nullptr;
    ASSERT_TRUE(mem_.NewWritableFile(TableFileName(kDbName, 902), &f).ok());
    InternalKeyComparator icmp(BytewiseComparator());
    Options table_options;
    table_options.comparator = &icmp;
    TableBuilder builder(table_options, f);
    builder.Add("bad", "unreadable");
    builder.Add(InternalKey("zzz", 1, kTypeValue).Encode(), "good");
    ASSERT_TRUE(builder.Finish().ok());
    ASSERT_TRUE(f->Close().ok());
    delete f;
    model_["zzz"] = "good";
  }
  // A table whose keys are out of order (written under a reversed order):
  // the entries that do sort keep, the others are dropped.
  {
    struct Reversed : public Comparator {
      InternalKeyComparator icmp{BytewiseComparator()};
      const char* Name() const override { return "test.Reversed"; }
      int Compare(const Slice& a, const Slice& b) const override {
        return icmp.Compare(b, a);
      }
      void FindShortestSeparator(std::string*, const Slice&) const override {}
      void FindShortSuccessor(std::string*) const override {}
    } reversed;
    WritableFile* f = nullptr;
    ASSERT_TRUE(mem_.NewWritableFile(TableFileName(kDbName, 903), &f).ok());
    Options table_options;
    table_options.comparator = &reversed;
    TableBuilder builder(table_options, f);
    builder.Add(InternalKey("ya", 2, kTypeValue).Encode(), "kept");
    builder.Add(InternalKey("xa", 3, kTypeValue).Encode(), "dropped");
    ASSERT_TRUE(builder.Finish().ok());
    ASSERT_TRUE(f->Close().ok());
    delete f;
    model_["ya"] = "kept";
  }
  // A table under the older extension is kept and listed.
  std::vector<std::string> tables = FilesOfType(kTableFile);
  std::string renamed;
  for (const std::string& t : tables) {
    uint64_t n;
    FileType type;
    ASSERT_TRUE(ParseFileName(t, &n, &type));
    if (n < 900) {
      renamed = SSTTableFileName(kDbName, n);
      ASSERT_TRUE(
          mem_.RenameFile(std::string(kDbName) + "/" + t, renamed).ok());
      break;
    }
  }
  ASSERT_FALSE(renamed.empty());

  ASSERT_TRUE(Repair().ok());
  std::set<std::string> lost = Lost();
  EXPECT_EQ(1u, lost.count("000900.ovn"));
  EXPECT_EQ(1u, lost.count("000901.ovn"));
  EXPECT_EQ(1u, lost.count("000902.ovn"));
  EXPECT_EQ(1u, lost.count("000903.ovn"));
  EXPECT_TRUE(logger_.Contains("key out of order"));
  EXPECT_TRUE(logger_.Contains("unparsable key"));
  EXPECT_TRUE(mem_.FileExists(TableFileName(kDbName, 902)));
  VersionEdit edit = ReadManifest();
  for (const auto& f : edit.new_files_) {
    EXPECT_NE(900u, f.second.file_number);
    EXPECT_NE(901u, f.second.file_number);
  }
  EXPECT_GT(edit.next_file_number_, 901u);
  Open();
  CheckContents(model_, {"k1000"});
}

TEST_F(RepairTest, DirectoryErrorsChangeNothing) {
  // Missing directory: an error, and no directory appears.
  EXPECT_FALSE(RepairDB("/missing", options_).ok());
  EXPECT_FALSE(mem_.FileExists("/missing"));
  EXPECT_FALSE(mem_.FileExists("/missing/LOCK"));

  // Empty directory.
  ASSERT_TRUE(mem_.CreateDir("/empty").ok());
  Status s = RepairDB("/empty", options_);
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
  EXPECT_NE(std::string::npos, s.ToString().find("repair found no files"));
  EXPECT_TRUE(Children("/empty").empty());

  // An open database holds the lock: repair refuses and leaves every file.
  FillSeveralTables();
  Open();
  std::map<std::string, std::string> before;
  for (const std::string& name : Children(kDbName)) {
    before[name] = ReadFile(std::string(kDbName) + "/" + name);
  }
  s = RepairDB(kDbName, options_);
  EXPECT_FALSE(s.ok());
  std::map<std::string, std::string> after;
  for (const std::string& name : Children(kDbName)) {
    after[name] = ReadFile(std::string(kDbName) + "/" + name);
  }
  EXPECT_EQ(before, after);
  CheckContents(model_, {});
}

// What repair wrote must survive a power cut right after it returns: the
// tables it made and the manifest are synced before CURRENT names them.
TEST_F(RepairTest, RepairedStateIsDurable) {
  std::string victim, data;
  FillAndDamageBigTable(&victim, &data);
  ASSERT_TRUE(mem_.DeleteFile(CurrentFileName(kDbName)).ok());

  CrashEnv crash(&mem_);
  Options repair_options = options_;
  repair_options.env = &crash;
  ASSERT_TRUE(RepairDB(kDbName, repair_options).ok());
  ASSERT_TRUE(crash.SimulateCrash().ok());

  Open();
  Model scanned = Scan();
  for (const auto& kv : scanned) {
    auto e = model_.find(kv.first);
    ASSERT_TRUE(e != model_.end()) << kv.first;
    EXPECT_EQ(e->second, kv.second) << kv.first;
  }
  EXPECT_GT(scanned.size(), model_.size() - 20);
  EXPECT_EQ("w", scanned["in-log"]);
  CheckContents(scanned, ModelKeys());
}

// A failed repair reports its error; a later repair without the fault still
// recovers everything.
TEST_F(RepairTest, FailuresAreReportedAndRepairCanBeRerun) {
  const FaultOp ops[] = {FaultOp::kNewWritableFile, FaultOp::kAppend,
                         FaultOp::kSync, FaultOp::kRename};
  for (bool keep_current : {false, true}) {
    for (FaultOp op : ops) {
      for (int n = 1; n < 100; n++) {
        SCOPED_TRACE("op " + std::to_string(static_cast<int>(op)) + " n " +
                     std::to_string(n) + (keep_current ? " with CURRENT" : ""));
        Wipe();
        FillSeveralTables();
        if (!keep_current) {
          ASSERT_TRUE(mem_.DeleteFile(CurrentFileName(kDbName)).ok());
        }

        FaultInjectionEnv fault(&mem_);
        Options faulty = options_;
        faulty.env = &fault;
        FaultSpec spec;
        spec.op = op;
        spec.nth = n;
        fault.InjectFault(spec);
        Status s = RepairDB(kDbName, faulty);
        const bool fired = fault.FaultsFired() > 0;
        if (!fired) {
          EXPECT_TRUE(s.ok()) << s.ToString();
        }
        if (keep_current && !s.ok()) {
          // A failed repair leaves the old database whole: its manifest
          // and logs are where they were.
          Open();
          CheckContents(model_, {"k1000"});
          continue;
        }
        ASSERT_TRUE(Repair().ok());
        Open();
        // A log whose table could not be written is archived all the same
        // (its writes are then only in "lost"); nothing else may be missing.
        Model scanned = Scan();
        const bool log_lost = scanned.count("log-only") == 0;
        Model expected = model_;
        if (log_lost) {
          EXPECT_TRUE(fired);
          expected.erase("log-only");
          expected["shared"] = "round2";
        }
        EXPECT_EQ(expected, scanned);
        CheckContents(scanned, ModelKeys());
        if (!fired) break;
      }
    }
  }
}

// A repair that fails before CURRENT names its manifest leaves the tables
// the old manifest lists as they were, damaged ones too: a table rewritten
// in place (another size than the old manifest records) or moved to
// "lost" would make the old database lose what it could still read.
TEST_F(RepairTest, FailedRepairKeepsDamagedTables) {
  struct Case {
    FaultOp op;
    const char* name_filter;
  };
  const Case cases[] = {
      {FaultOp::kNewWritableFile, "dbtmp"},
      {FaultOp::kSync, "dbtmp"},
      {FaultOp::kRename, "MANIFEST"},
      {FaultOp::kRename, "CURRENT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.op)) + " " + c.name_filter);
    Wipe();
    std::string victim, data;
    FillAndDamageBigTable(&victim, &data);
    // The other table holds nothing readable at all.
    for (const std::string& t : FilesOfType(kTableFile)) {
      if (t != victim) {
        const std::string path = std::string(kDbName) + "/" + t;
        WriteFile(path, std::string(ReadFile(path).size(), 'x'));
      }
    }
    std::map<std::string, std::string> before;
    for (const std::string& name : Children(kDbName)) {
      if (name != "LOG" && name != "LOG.old" && name != "LOCK") {
        before[name] = ReadFile(std::string(kDbName) + "/" + name);
      }
    }

    FaultInjectionEnv fault(&mem_);
    Options faulty = options_;
    faulty.env = &fault;
    FaultSpec spec;
    spec.op = c.op;
    spec.name_filter = c.name_filter;
    fault.InjectFault(spec);
    EXPECT_FALSE(RepairDB(kDbName, faulty).ok());
    std::map<std::string, std::string> after;
    for (const std::string& name : Children(kDbName)) {
      if (name != "LOG" && name != "LOG.old" && name != "LOCK" &&
          name != "lost") {
        after[name] = ReadFile(std::string(kDbName) + "/" + name);
      }
    }
    EXPECT_TRUE(before == after);
    ASSERT_TRUE(TryOpen().ok());
    std::string value;
    EXPECT_TRUE(db_->Get(ReadOptions(), "key00000", &value).ok());
    EXPECT_EQ(model_["key00000"], value);
  }
}

// Running out of memory anywhere in a repair ends it with an error status,
// with the lock let go and the old database left as a failed repair leaves
// it: it still opens, and a later repair finds what a repair that never ran
// out would have.
TEST_F(RepairTest, AllocationFailureInsideARepair) {
  struct Case {
    const char* name;
    bool keep_current;
    bool old_log;  // a leftover old log, whose table must be merged
  };
  const Case cases[] = {
      {"tables and a log", false, false},
      {"tables and a log, with CURRENT", true, false},
      {"leftover old log", false, true},
  };
  // The database's files, without the info log, the lock and "lost".
  auto files = [this] {
    std::map<std::string, std::string> result;
    for (const std::string& name : Children(kDbName)) {
      if (name != "LOG" && name != "LOG.old" && name != "LOCK" &&
          name != "lost") {
        result[name] = ReadFile(std::string(kDbName) + "/" + name);
      }
    }
    return result;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wipe();
    FillSeveralTables();
    if (c.old_log) {
      std::vector<std::string> logs = FilesOfType(kLogFile);
      ASSERT_EQ(1u, logs.size());
      const std::string old_log =
          ReadFile(std::string(kDbName) + "/" + logs[0]);
      Open();
      Flush();
      Put("shared", "newer");
      Flush();
      Close();
      WriteFile(std::string(kDbName) + "/" + logs[0], old_log);
    }
    if (!c.keep_current) {
      ASSERT_TRUE(mem_.DeleteFile(CurrentFileName(kDbName)).ok());
    }
    const std::map<std::string, std::string> saved = files();
    // Back to the saved files, with nothing in "lost".
    auto restore = [&] {
      Close();
      const std::string lost = std::string(kDbName) + "/lost";
      for (const std::string& name : Children(lost)) {
        ASSERT_TRUE(mem_.DeleteFile(lost + "/" + name).ok());
      }
      mem_.DeleteDir(lost);
      for (const auto& file : files()) {
        ASSERT_TRUE(
            mem_.DeleteFile(std::string(kDbName) + "/" + file.first).ok());
      }
      for (const auto& file : saved) {
        WriteFile(std::string(kDbName) + "/" + file.first, file.second);
      }
    };
    ASSERT_TRUE(Repair().ok());
    Open();
    const Model repaired = Scan();
    EXPECT_EQ(model_, repaired);

    bool all_done = false;
    for (long n = 0; !all_done; n++) {
      ASSERT_LT(n, 100000);
      restore();
      bool failed = false;
      const Status s = test::CallFailingAllocationAfter(
          n, [&] { return RepairDB(kDbName, options_); }, &failed);
      if (!failed) {
        ASSERT_TRUE(s.ok()) << s.ToString();
        all_done = true;
      }
      SCOPED_TRACE("allocation " + std::to_string(n) + ": " + s.ToString());
      ASSERT_NE("IO error: threw", s.ToString());
      if (!s.ok()) {
        if (c.keep_current) {
          // The old database still opens, whole.
          ASSERT_TRUE(TryOpen().ok());
          CheckContents(model_, ModelKeys());
          Close();
        }
        // The lock was let go.
        Status again = Repair();
        ASSERT_TRUE(again.ok()) << again.ToString();
      }
      Open();
      CheckContents(repaired, ModelKeys());
      if (HasFailure()) break;
    }
  }
}

// Random writes spread over every level by flushes and compactions; after
// CURRENT is lost, repair puts every table at level 0, where file numbers
// no longer tell which table is newer. Reads and iteration must still give
// the newest write of every key.
TEST_F(RepairTest, RandomHistoryAfterLosingCurrent) {
  const uint32_t seed = test::RandomSeed();
  std::printf("seed %u\n", seed);
  std::mt19937 rnd(seed);
  for (int run = 0; run < 10; run++) {
    Wipe();
    Open();
    for (int step = 0; step < 12; step++) {
      const int writes = 20 + static_cast<int>(rnd() % 60);
      const int span = 1 + static_cast<int>(rnd() % 400);
      const int base = static_cast<int>(rnd() % 400);
      for (int i = 0; i < writes; i++) {
        char key[16];
        std::snprintf(key, sizeof(key), "k%04d",
                      base + static_cast<int>(rnd() % span));
        if (rnd() % 5 == 0) {
          Delete(key);
        } else {
          Put(key, "s" + std::to_string(step) + "-" + std::to_string(i));
        }
      }
      switch (rnd() % 4) {
        case 0:
          break;  // Stays in the memtable and log for now.
        case 1:
          Flush();
          break;
        default:
          Flush();
          dbfull()->TEST_CompactRange(static_cast<int>(rnd() % 3), nullptr,
                                      nullptr);
          break;
      }
    }
    Close();
    ASSERT_TRUE(mem_.DeleteFile(CurrentFileName(kDbName)).ok());
    ASSERT_TRUE(Repair().ok());
    Open();
    std::set<std::string> probe;
    for (int i = 0; i < 800; i += 7) {
      char key[16];
      std::snprintf(key, sizeof(key), "k%04d", i);
      probe.insert(key);
    }
    CheckContents(model_, probe);
  }
}

}  // namespace
}  // namespace orvane
