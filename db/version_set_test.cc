// Versions, the version set and compaction picking: manifest round trips
// across reopen, damaged manifests and CURRENT files, lookups across levels,
// seek charging, compaction scores and picks.

#include "db/version_set.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/filename.h"
#include "db/log_writer.h"
#include "db/table_cache.h"
#include "gtest/gtest.h"
#include "orvane/comparator.h"
#include "orvane/env.h"
#include "orvane/iterator.h"
#include "orvane/table_builder.h"
#include "table/merger.h"
#include "util/testutil.h"
#include "util/testutil_alloc.h"
#include "util/testutil_env.h"

namespace orvane {

namespace {

const uint64_t kMiB = 1048576;

InternalKey IK(const std::string& user_key, SequenceNumber seq = 100,
               ValueType type = kTypeValue) {
  return InternalKey(user_key, seq, type);
}

// Owns FileMetaData records for the free-function tests.
class FileList {
 public:
  ~FileList() {
    for (FileMetaData* f : files_) delete f;
  }
  void Add(const std::string& smallest, const std::string& largest,
           SequenceNumber smallest_seq = 100,
           SequenceNumber largest_seq = 100) {
    FileMetaData* f = new FileMetaData;
    f->file_number = files_.size() + 1;
    f->smallest = IK(smallest, smallest_seq);
    f->largest = IK(largest, largest_seq);
    files_.push_back(f);
  }
  const std::vector<FileMetaData*>& files() const { return files_; }

 private:
  std::vector<FileMetaData*> files_;
};

}  // namespace

TEST(FindFileTest, BinarySearchOverDisjointFiles) {
  InternalKeyComparator icmp(BytewiseComparator());
  FileList list;
  list.Add("150", "200");
  list.Add("200", "250");  // Shares "200" with a lower sequence below.
  list.Add("300", "350");
  list.Add("400", "450");
  // list.Add for "200" at sequence 100 twice: second file starts at 200@100
  // which sorts equal to the first file's largest; FindFile only looks at
  // largest keys, so it still works.
  const struct {
    const char* key;
    int index;
  } cases[] = {
      {"100", 0}, {"150", 0}, {"151", 0}, {"199", 0}, {"200", 0},
      {"201", 1}, {"249", 1}, {"250", 1}, {"251", 2}, {"301", 2},
      {"350", 2}, {"351", 3}, {"450", 3}, {"451", 4}, {"", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.index, FindFile(icmp, list.files(), IK(c.key).Encode()))
        << c.key;
  }
  FileList empty;
  EXPECT_EQ(0, FindFile(icmp, empty.files(), IK("foo").Encode()));
}

TEST(FindFileTest, SomeFileOverlapsRange) {
  InternalKeyComparator icmp(BytewiseComparator());
  FileList disjoint;
  disjoint.Add("150", "200");
  disjoint.Add("300", "350");
  FileList overlapping;
  overlapping.Add("150", "600");
  overlapping.Add("400", "500");
  FileList empty;

  struct Case {
    const FileList* list;
    bool disjoint;
    const char* smallest;  // null: unbounded
    const char* largest;
    bool overlaps;
  };
  const Case cases[] = {
      {&empty, true, nullptr, nullptr, false},
      {&empty, false, nullptr, nullptr, false},
      {&empty, true, "a", "z", false},
      {&disjoint, true, nullptr, nullptr, true},
      {&disjoint, true, "100", "149", false},
      {&disjoint, true, "251", "299", false},
      {&disjoint, true, "351", "400", false},
      {&disjoint, true, "100", "150", true},
      {&disjoint, true, "200", "250", true},
      {&disjoint, true, "190", "310", true},
      {&disjoint, true, "350", "350", true},
      {&disjoint, true, nullptr, "149", false},
      {&disjoint, true, nullptr, "150", true},
      {&disjoint, true, "351", nullptr, false},
      {&disjoint, true, "350", nullptr, true},
      {&overlapping, false, "100", "149", false},
      {&overlapping, false, "601", "700", false},
      {&overlapping, false, "450", "450", true},
      {&overlapping, false, "600", "601", true},
      {&overlapping, false, nullptr, "150", true},
      {&overlapping, false, "600", nullptr, true},
      {&overlapping, false, nullptr, nullptr, true},
  };
  for (const Case& c : cases) {
    Slice s(c.smallest != nullptr ? c.smallest : "");
    Slice l(c.largest != nullptr ? c.largest : "");
    EXPECT_EQ(c.overlaps,
              SomeFileOverlapsRange(icmp, c.disjoint, c.list->files(),
                                    c.smallest != nullptr ? &s : nullptr,
                                    c.largest != nullptr ? &l : nullptr))
        << (c.smallest ? c.smallest : "null") << " "
        << (c.largest ? c.largest : "null") << " disjoint=" << c.disjoint;
  }
}

// A database directory with a version set over an environment (in-memory
// by default), opened as a new database would be.
class VersionSetTest : public testing::Test {
 protected:
  VersionSetTest()
      : mem_env_(new test::MemEnv),
        icmp_(BytewiseComparator()),
        dbname_("/db") {
    env_ = mem_env_.get();
    options_.env = env_;
    options_.comparator = &icmp_;
  }

  ~VersionSetTest() override {
    Close();
    delete table_cache_;
  }

  // Switches to another environment layered over the in-memory one. Call
  // before Create.
  void UseEnv(Env* env) {
    env_ = env;
    options_.env = env;
  }

  void Close() {
    delete vset_;
    vset_ = nullptr;
  }

  // Writes the manifest and CURRENT of a new, empty database.
  void NewDB() {
    env_->CreateDir(dbname_);
    VersionEdit edit;
    edit.SetComparatorName(icmp_.user_comparator()->Name());
    edit.SetLogNumber(0);
    edit.SetNextFileNumber(2);
    edit.SetLastSequenceNumber(0);
    WriteManifest(1, {edit});
    ASSERT_TRUE(SetCurrentFile(env_, dbname_, 1).ok());
  }

  // Replaces the manifest numbered number by the given records.
  void WriteManifest(uint64_t number, const std::vector<VersionEdit>& edits) {
    WritableFile* file;
    ASSERT_TRUE(
        env_->NewWritableFile(DescriptorFileName(dbname_, number), &file).ok());
    {
      log::Writer writer(file);
      for (const VersionEdit& e : edits) {
        std::string record;
        e.EncodeTo(&record);
        ASSERT_TRUE(writer.AddRecord(record).ok());
      }
    }
    ASSERT_TRUE(file->Sync().ok());
    ASSERT_TRUE(file->Close().ok());
    delete file;
  }

  // A new version set recovered from the directory.
  Status Reopen(bool* save_manifest = nullptr) {
    Close();
    if (table_cache_ == nullptr) {
      table_cache_ = new TableCache(dbname_, options_, 100);
    }
    vset_ = new VersionSet(dbname_, &options_, table_cache_, &icmp_);
    bool save = false;
    Status s = vset_->Recover(&save);
    if (save_manifest != nullptr) *save_manifest = save;
    return s;
  }

  // Reopens and, when asked to, saves a new manifest, as opening does.
  Status Open() {
    bool save = false;
    Status s = Reopen(&save);
    if (s.ok() && save) {
      VersionEdit edit;
      s = Apply(&edit);
    }
    return s;
  }

  void Create() {
    NewDB();
    ASSERT_TRUE(Open().ok());
  }

  // A new, empty database under another name, for the next case of a table.
  void CreateAnother(const std::string& name) {
    Close();
    delete table_cache_;
    table_cache_ = nullptr;
    dbname_ = name;
    Create();
  }

  Status Apply(VersionEdit* edit) {
    MutexLock l(&mu_);
    return vset_->LogAndApply(edit, &mu_);
  }

  Status AddFile(int level, uint64_t number, const std::string& smallest,
                 const std::string& largest, uint64_t size = 1000,
                 SequenceNumber smallest_seq = 100,
                 SequenceNumber largest_seq = 100) {
    vset_->MarkFileNumberUsed(number);
    VersionEdit edit;
    edit.AddNewFile(level, number, size, IK(smallest, smallest_seq),
                    IK(largest, largest_seq));
    return Apply(&edit);
  }

  // Writes a real table file and adds it to level.
  void AddTable(int level, uint64_t number,
                const std::vector<std::pair<InternalKey, std::string>>& kvs) {
    WritableFile* file;
    ASSERT_TRUE(
        env_->NewWritableFile(TableFileName(dbname_, number), &file).ok());
    TableBuilder builder(options_, file);
    for (const auto& kv : kvs) builder.Add(kv.first.Encode(), kv.second);
    ASSERT_TRUE(builder.Finish().ok());
    ASSERT_TRUE(file->Sync().ok());
    ASSERT_TRUE(file->Close().ok());
    delete file;
    vset_->MarkFileNumberUsed(number);
    VersionEdit edit;
    edit.AddNewFile(level, number, builder.FileSize(), kvs.front().first,
                    kvs.back().first);
    ASSERT_TRUE(Apply(&edit).ok());
  }

  // The state that must survive a reopen.
  std::string State() const {
    std::string r = vset_->current()->DebugString();
    r += " log=" + std::to_string(vset_->log_number());
    r += " prev=" + std::to_string(vset_->PrevLogNumber());
    r += " seq=" + std::to_string(vset_->last_sequence());
    return r;
  }

  std::string ReadFile(const std::string& fname) {
    std::string data;
    EXPECT_TRUE(ReadFileToString(env_, fname, &data).ok());
    return data;
  }

  std::unique_ptr<test::MemEnv> mem_env_;
  // Layers over mem_env_ that tests may use; they outlive vset_.
  std::unique_ptr<test::FaultInjectionEnv> fault_env_;
  std::unique_ptr<test::CrashEnv> crash_env_;
  Env* env_;
  InternalKeyComparator icmp_;
  std::string dbname_;
  Options options_;
  TableCache* table_cache_ = nullptr;
  VersionSet* vset_ = nullptr;
  port::Mutex mu_;
};

TEST_F(VersionSetTest, ConstructedEmpty) {
  NewDB();
  ASSERT_TRUE(Reopen().ok());
  Version* v = vset_->current();
  ASSERT_NE(nullptr, v);
  std::string expected;
  for (int level = 0; level < config::kNumLevels; level++) {
    expected += "--- level " + std::to_string(level) + " ---\n";
  }
  EXPECT_EQ(expected, v->DebugString());
  VersionSet::LevelSummaryStorage tmp;
  EXPECT_STREQ("files[ 0 0 0 0 0 0 0 ]", vset_->LevelSummary(&tmp));
  EXPECT_EQ(nullptr, vset_->PickCompaction());
  EXPECT_FALSE(vset_->CompactionWanted());
}

TEST_F(VersionSetTest, FileNumbers) {
  Create();
  const uint64_t first = vset_->AllocateFileNumber();
  EXPECT_EQ(first + 1, vset_->AllocateFileNumber());
  vset_->ReturnFileNumber(first);  // Not the last one: no effect.
  EXPECT_EQ(first + 2, vset_->AllocateFileNumber());
  vset_->ReturnFileNumber(first + 2);
  EXPECT_EQ(first + 2, vset_->AllocateFileNumber());
  vset_->MarkFileNumberUsed(first);  // Below: no effect.
  EXPECT_EQ(first + 3, vset_->AllocateFileNumber());
  vset_->MarkFileNumberUsed(first + 10);
  EXPECT_EQ(first + 11, vset_->AllocateFileNumber());
}

TEST_F(VersionSetTest, ManifestRoundTripAcrossReopen) {
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "reuse" : "no reuse");
    mem_env_.reset(new test::MemEnv);
    UseEnv(mem_env_.get());
    delete table_cache_;
    table_cache_ = nullptr;
    options_.reuse_log_files = reuse;
    Create();

    ASSERT_TRUE(AddFile(0, 10, "a", "c").ok());
    ASSERT_TRUE(AddFile(0, 11, "b", "d").ok());
    ASSERT_TRUE(AddFile(1, 12, "e", "f", 6 * kMiB).ok());
    ASSERT_TRUE(AddFile(1, 13, "g", "h", 6 * kMiB).ok());
    ASSERT_TRUE(AddFile(2, 14, "x", "z").ok());
    {
      VersionEdit edit;
      edit.AddDeletedFile(0, 10);
      edit.AddNewFile(1, 15, 100, IK("i"), IK("j"));
      vset_->MarkFileNumberUsed(15);
      vset_->set_last_sequence(777);
      edit.SetLogNumber(vset_->AllocateFileNumber());
      edit.SetPreviousLogNumber(3);
      ASSERT_TRUE(Apply(&edit).ok());
    }
    // Picking moves the level's compaction pointer; it must persist.
    Compaction* c = vset_->PickCompaction();
    ASSERT_NE(nullptr, c);
    ASSERT_EQ(1, c->level());
    EXPECT_EQ(12u, c->input_file(0, 0)->file_number);
    ASSERT_TRUE(Apply(c->edit()).ok());
    delete c;

    const std::string before = State();
    const uint64_t manifest = vset_->manifest_file_number();
    const std::string current = ReadFile(CurrentFileName(dbname_));

    bool save = false;
    ASSERT_TRUE(Reopen(&save).ok());
    EXPECT_EQ(before, State());
    EXPECT_EQ(!reuse, save);
    if (reuse) {
      EXPECT_EQ(manifest, vset_->manifest_file_number());
    } else {
      EXPECT_GT(vset_->manifest_file_number(), manifest);
      VersionEdit edit;
      ASSERT_TRUE(Apply(&edit).ok());
      EXPECT_NE(current, ReadFile(CurrentFileName(dbname_)));
    }
    EXPECT_EQ(current == ReadFile(CurrentFileName(dbname_)), reuse);

    // The next size compaction of level 1 starts after file 12.
    c = vset_->PickCompaction();
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(13u, c->input_file(0, 0)->file_number);
    delete c;

    // What is appended after a reopen survives the next one.
    ASSERT_TRUE(AddFile(3, 20, "k", "l").ok());
    const std::string after = State();
    ASSERT_TRUE(Reopen().ok());
    EXPECT_EQ(after, State());
    EXPECT_GT(vset_->AllocateFileNumber(), 20u);
    Close();
  }
}

TEST_F(VersionSetTest, LargeManifestIsRewritten) {
  options_.reuse_log_files = true;
  Create();
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(AddFile(1, 10 + i, "k" + std::to_string(100 + i),
                        "k" + std::to_string(100 + i) + "z")
                    .ok());
  }
  uint64_t size;
  ASSERT_TRUE(
      env_->GetFileSize(
              DescriptorFileName(dbname_, vset_->manifest_file_number()), &size)
          .ok());
  options_.table_file_size_target = size;  // At the limit: rewritten.
  bool save = false;
  ASSERT_TRUE(Reopen(&save).ok());
  EXPECT_TRUE(save);
  options_.table_file_size_target = size + 1;
  ASSERT_TRUE(Reopen(&save).ok());
  EXPECT_FALSE(save);
}

// Cuts the manifest at every byte: recovery yields the state after the last
// complete record, or Corruption; strict checks reject a partial record,
// and only a manifest that ends with a whole record is appended to again.
TEST_F(VersionSetTest, CutManifest) {
  options_.reuse_log_files = true;
  Create();
  const std::string manifest =
      DescriptorFileName(dbname_, vset_->manifest_file_number());
  // (end of the manifest after each edit, state then)
  std::vector<std::pair<uint64_t, std::string>> states;
  uint64_t size;
  ASSERT_TRUE(env_->GetFileSize(manifest, &size).ok());
  states.emplace_back(size, State());
  const uint32_t seed = test::RandomSeed();
  std::printf("TEST_RANDOM_SEED=%u\n", seed);
  SCOPED_TRACE("TEST_RANDOM_SEED=" + std::to_string(seed));
  std::mt19937 rnd(seed);
  for (int i = 0; i < 6; i++) {
    VersionEdit edit;
    vset_->MarkFileNumberUsed(20 + i);
    // Large keys make some records span a block boundary.
    std::string key = test::RandomString(&rnd, i == 3 ? 40000 : 10);
    edit.AddNewFile(i % 3, 20 + i, 1000, IK(key + "a"), IK(key + "b"));
    vset_->set_last_sequence(vset_->last_sequence() + 5);
    ASSERT_TRUE(Apply(&edit).ok());
    ASSERT_TRUE(env_->GetFileSize(manifest, &size).ok());
    states.emplace_back(size, State());
  }
  Close();
  const std::string contents = ReadFile(manifest);
  ASSERT_EQ(size, contents.size());

  int recovered = 0, failed = 0;
  for (size_t cut = 0; cut <= contents.size(); cut += (cut < 200 ? 1 : 97)) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    // The last edit whose record lies wholly before the cut.
    const std::pair<uint64_t, std::string>* expected = nullptr;
    bool at_boundary = false;
    for (const auto& st : states) {
      if (st.first <= cut) expected = &st;
      if (st.first == cut) at_boundary = true;
    }
    for (bool strict : {false, true}) {
      options_.strict_checks = strict;
      ASSERT_TRUE(
          WriteStringToFile(env_, Slice(contents.data(), cut), manifest).ok());
      bool save = false;
      Status s = Reopen(&save);
      if (s.ok()) {
        ASSERT_NE(nullptr, expected);
        EXPECT_EQ(expected->second, State());
        EXPECT_EQ(!at_boundary, save);
        EXPECT_TRUE(at_boundary || !strict);
        recovered++;
      } else {
        EXPECT_TRUE(s.IsCorruption()) << s.ToString();
        // Only a cut before the first complete state, or a partial record
        // under strict checks, may fail.
        EXPECT_TRUE(expected == nullptr || (strict && !at_boundary))
            << s.ToString();
        failed++;
      }
      Close();
    }
  }
  EXPECT_GT(recovered, 0);
  EXPECT_GT(failed, 0);
}

TEST_F(VersionSetTest, ZeroTrailerAfterLastRecordIsClean) {
  options_.reuse_log_files = true;
  Create();
  const std::string manifest =
      DescriptorFileName(dbname_, vset_->manifest_file_number());
  // Grow the manifest until its end is less than a header from a block end.
  uint64_t size = 0;
  int n = 0;
  std::string key;
  while (true) {
    ASSERT_TRUE(env_->GetFileSize(manifest, &size).ok());
    uint64_t left = log::kBlockSize - size % log::kBlockSize;
    if (left < 7) break;
    // Each edit adds a record of about key size + 40 bytes.
    key.assign(left > 200 ? left - 120 : 1, 'k');
    vset_->MarkFileNumberUsed(100 + n);
    VersionEdit edit;
    edit.AddNewFile(1, 100 + n, 10, IK(key + std::to_string(100 + n) + "a"),
                    IK(key + std::to_string(100 + n) + "b"));
    ASSERT_TRUE(Apply(&edit).ok());
    ASSERT_LT(++n, 400);
  }
  const std::string state = State();
  Close();
  const uint64_t left = log::kBlockSize - size % log::kBlockSize;
  std::string contents = ReadFile(manifest);
  contents.append(left, '\0');
  ASSERT_TRUE(WriteStringToFile(env_, contents, manifest).ok());
  bool save = true;
  ASSERT_TRUE(Reopen(&save).ok());
  EXPECT_EQ(state, State());
  EXPECT_FALSE(save);
  // A non-zero byte there is not a trailer.
  Close();
  contents[contents.size() - 1] = 1;
  ASSERT_TRUE(WriteStringToFile(env_, contents, manifest).ok());
  ASSERT_TRUE(Reopen(&save).ok());
  EXPECT_TRUE(save);
}

TEST_F(VersionSetTest, CurrentFileContents) {
  NewDB();
  // A manifest of another directory, which must never be read.
  env_->CreateDir("/other");
  ASSERT_TRUE(WriteStringToFile(env_, "x", "/other/MANIFEST-000001").ok());
  const struct {
    const char* contents;
    bool ok;
  } cases[] = {
      {"MANIFEST-000001\n", true},
      {"MANIFEST-000001\r\n", true},
      {"MANIFEST-000001\r", true},
      {"MANIFEST-000001", false},
      {"", false},
      {"\n", false},
      {"MANIFEST-000001\n\n", false},
      {"../other/MANIFEST-000001\n", false},
      {"/other/MANIFEST-000001\n", false},
      {"MANIFEST-000001/x\n", false},
      {"000001.log\n", false},
      {"CURRENT\n", false},
      {"MANIFEST-000002\n", false},  // Does not exist.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contents);
    ASSERT_TRUE(
        WriteStringToFile(env_, c.contents, CurrentFileName(dbname_)).ok());
    Status s = Reopen();
    EXPECT_EQ(c.ok, s.ok()) << s.ToString();
    if (!c.ok) {
      EXPECT_TRUE(s.IsCorruption()) << s.ToString();
    }
  }
  ASSERT_TRUE(
      WriteStringToFile(env_, "MANIFEST-000002\n", CurrentFileName(dbname_))
          .ok());
  Status s = Reopen();
  EXPECT_NE(std::string::npos,
            s.ToString().find("CURRENT points to a non-existent file"))
      << s.ToString();
  ASSERT_TRUE(env_->DeleteFile(CurrentFileName(dbname_)).ok());
  EXPECT_TRUE(Reopen().IsNotFound());
}

TEST_F(VersionSetTest, DamagedManifestRecords) {
  env_->CreateDir(dbname_);
  ASSERT_TRUE(SetCurrentFile(env_, dbname_, 1).ok());
  auto full = [this]() {
    VersionEdit e;
    e.SetComparatorName(icmp_.user_comparator()->Name());
    e.SetLogNumber(3);
    e.SetNextFileNumber(4);
    e.SetLastSequenceNumber(9);
    return e;
  };
  struct Case {
    const char* name;
    VersionEdit edit;
    const char* error;  // null: OK
  };
  std::vector<Case> cases;
  cases.push_back({"complete", full(), nullptr});
  {
    VersionEdit e = full();
    e.has_next_file_number_ = false;
    cases.push_back({"no next file", e, "no meta-nextfile entry"});
  }
  {
    VersionEdit e = full();
    e.has_log_number_ = false;
    cases.push_back({"no log number", e, "no meta-lognumber entry"});
  }
  {
    VersionEdit e = full();
    e.has_last_sequence_ = false;
    cases.push_back({"no sequence", e, "no last-sequence-number entry"});
  }
  {
    VersionEdit e = full();
    e.SetComparatorName("other.Comparator");
    cases.push_back({"comparator", e,
                     "other.Comparator does not match existing comparator"});
  }
  {
    // Two overlapping files in one level can only come from damage.
    VersionEdit e = full();
    e.AddNewFile(1, 1, 10, IK("a"), IK("m"));
    e.AddNewFile(1, 2, 10, IK("k"), IK("z"));
    cases.push_back({"overlap", e, "overlapping ranges in same level"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteManifest(1, {c.edit});
    Status s = Reopen();
    if (c.error == nullptr) {
      EXPECT_TRUE(s.ok()) << s.ToString();
    } else {
      EXPECT_FALSE(s.ok());
      EXPECT_NE(std::string::npos, s.ToString().find(c.error)) << s.ToString();
      EXPECT_TRUE(std::string(c.name) == "comparator" ? s.IsInvalidArgument()
                                                      : s.IsCorruption());
      // Nothing of a failed recovery is installed.
      EXPECT_EQ(0, vset_->NumLevelFiles(1));
    }
  }
  // A record that does not decode.
  {
    WritableFile* file;
    ASSERT_TRUE(
        env_->NewWritableFile(DescriptorFileName(dbname_, 1), &file).ok());
    log::Writer writer(file);
    std::string record;
    full().EncodeTo(&record);
    ASSERT_TRUE(writer.AddRecord(record).ok());
    ASSERT_TRUE(writer.AddRecord("\x08garbage").ok());
    ASSERT_TRUE(file->Close().ok());
    delete file;
    Status s = Reopen();
    EXPECT_TRUE(s.IsCorruption()) << s.ToString();
  }
}

TEST_F(VersionSetTest, NextFileNumberAboveEveryRecordedNumber) {
  env_->CreateDir(dbname_);
  VersionEdit e;
  e.SetComparatorName(icmp_.user_comparator()->Name());
  e.SetLogNumber(40);
  e.SetPreviousLogNumber(41);
  e.SetNextFileNumber(3);  // Stale.
  e.SetLastSequenceNumber(5);
  e.AddNewFile(1, 77, 10, IK("a"), IK("b"));
  VersionEdit e2;
  e2.AddDeletedFile(2, 90);
  WriteManifest(1, {e, e2});
  ASSERT_TRUE(SetCurrentFile(env_, dbname_, 1).ok());
  ASSERT_TRUE(Reopen().ok());
  EXPECT_GT(vset_->manifest_file_number(), 90u);
  EXPECT_GT(vset_->AllocateFileNumber(), vset_->manifest_file_number());
  EXPECT_EQ(40u, vset_->log_number());
  EXPECT_EQ(41u, vset_->PrevLogNumber());

  // Nor may the number of the manifest itself: a new manifest must never
  // overwrite the one CURRENT names.
  e.new_files_.clear();
  e.SetLogNumber(2);
  e.SetPreviousLogNumber(0);
  WriteManifest(200, {e});
  ASSERT_TRUE(SetCurrentFile(env_, dbname_, 200).ok());
  bool save = false;
  ASSERT_TRUE(Reopen(&save).ok());
  ASSERT_TRUE(save);
  EXPECT_GT(vset_->manifest_file_number(), 200u);
  ASSERT_TRUE(SetCurrentFile(env_, dbname_, 1).ok());

  // With consistent numbers the recorded next file number is kept.
  e.SetLogNumber(2);
  e.SetPreviousLogNumber(0);
  e.SetNextFileNumber(7);
  e.new_files_.clear();
  WriteManifest(1, {e});
  ASSERT_TRUE(Reopen().ok());
  EXPECT_EQ(7u, vset_->manifest_file_number());
  EXPECT_EQ(8u, vset_->AllocateFileNumber());
}

// Tables may hold every sequence number a record of the manifest gave as
// used. A later record with a smaller one (damage) must not let them be
// handed out again: reads would take the older entries for the newest.
TEST_F(VersionSetTest, LastSequenceNeverMovesBack) {
  env_->CreateDir(dbname_);
  VersionEdit e1;
  e1.SetComparatorName(icmp_.user_comparator()->Name());
  e1.SetLogNumber(2);
  e1.SetNextFileNumber(10);
  e1.SetLastSequenceNumber(100);
  e1.AddNewFile(1, 5, 10, IK("a", 100), IK("b", 90));
  VersionEdit e2;
  e2.SetLastSequenceNumber(5);
  WriteManifest(1, {e1, e2});
  ASSERT_TRUE(SetCurrentFile(env_, dbname_, 1).ok());
  ASSERT_TRUE(Reopen().ok());
  EXPECT_EQ(100u, vset_->last_sequence());

  // A sound manifest keeps the last recorded sequence.
  e2.SetLastSequenceNumber(150);
  WriteManifest(1, {e1, e2});
  ASSERT_TRUE(Reopen().ok());
  EXPECT_EQ(150u, vset_->last_sequence());
}

// No entry can carry a sequence above kMaxSequenceNumber: a manifest that
// records one as used is damaged (reads and writes would pack sequences
// that do not fit the internal key).
TEST_F(VersionSetTest, LastSequenceOutOfRange) {
  env_->CreateDir(dbname_);
  ASSERT_TRUE(SetCurrentFile(env_, dbname_, 1).ok());
  const struct {
    uint64_t sequence;
    bool ok;
  } cases[] = {
      {kMaxSequenceNumber, true},
      {kMaxSequenceNumber + 1, false},
      {~uint64_t{0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sequence);
    VersionEdit e;
    e.SetComparatorName(icmp_.user_comparator()->Name());
    e.SetLogNumber(2);
    e.SetNextFileNumber(10);
    e.SetLastSequenceNumber(c.sequence);
    WriteManifest(1, {e});
    Status s = Reopen();
    if (c.ok) {
      ASSERT_TRUE(s.ok()) << s.ToString();
      EXPECT_EQ(c.sequence, vset_->last_sequence());
    } else {
      EXPECT_TRUE(s.IsCorruption()) << s.ToString();
      EXPECT_EQ(0u, vset_->last_sequence());
    }
  }
}

TEST_F(VersionSetTest, AddAndDeleteInOneBuilderRun) {
  env_->CreateDir(dbname_);
  VersionEdit base;
  base.SetComparatorName(icmp_.user_comparator()->Name());
  base.SetLogNumber(1);
  base.SetNextFileNumber(10);
  base.SetLastSequenceNumber(1);
  // File 5: deleted, then added: survives. File 6: added, then deleted:
  // gone. File 7: added twice (once in each of two records, and twice in
  // one record): listed once.
  VersionEdit e1;
  e1.AddDeletedFile(1, 5);
  e1.AddNewFile(1, 6, 10, IK("c"), IK("d"));
  e1.AddNewFile(2, 7, 10, IK("e"), IK("f"));
  e1.AddNewFile(2, 7, 10, IK("e"), IK("f"));
  VersionEdit e2;
  e2.AddNewFile(1, 5, 10, IK("a"), IK("b"));
  e2.AddNewFile(2, 7, 10, IK("e"), IK("f"));
  VersionEdit e3;
  e3.AddDeletedFile(1, 6);
  WriteManifest(1, {base, e1, e2, e3});
  ASSERT_TRUE(SetCurrentFile(env_, dbname_, 1).ok());
  ASSERT_TRUE(Reopen().ok());
  ASSERT_EQ(1, vset_->NumLevelFiles(1));
  EXPECT_EQ(5u, vset_->current()->files(1)[0]->file_number);
  ASSERT_EQ(1, vset_->NumLevelFiles(2));
  EXPECT_EQ(7u, vset_->current()->files(2)[0]->file_number);

  // Adding an already listed file again through LogAndApply keeps one.
  VersionEdit again;
  again.AddNewFile(2, 7, 10, IK("e"), IK("f"));
  ASSERT_TRUE(Apply(&again).ok());
  EXPECT_EQ(1, vset_->NumLevelFiles(2));
}

TEST_F(VersionSetTest, EqualSmallestKeysOrderedByNumber) {
  Create();
  VersionEdit edit;
  edit.AddNewFile(0, 9, 10, IK("a"), IK("b"));
  edit.AddNewFile(0, 8, 10, IK("a"), IK("c"));
  vset_->MarkFileNumberUsed(9);
  ASSERT_TRUE(Apply(&edit).ok());
  ASSERT_EQ(2, vset_->NumLevelFiles(0));
  EXPECT_EQ(8u, vset_->current()->files(0)[0]->file_number);
  EXPECT_EQ(9u, vset_->current()->files(0)[1]->file_number);
}

TEST_F(VersionSetTest, LogNumbersAndLevelSummary) {
  Create();
  const uint64_t log = vset_->log_number();
  ASSERT_TRUE(AddFile(0, 10, "a", "b").ok());
  EXPECT_EQ(log, vset_->log_number());  // Not set by the edit: kept.
  VersionEdit edit;
  const uint64_t new_log = vset_->AllocateFileNumber();
  edit.SetLogNumber(new_log);
  ASSERT_TRUE(Apply(&edit).ok());
  EXPECT_EQ(new_log, vset_->log_number());
  ASSERT_TRUE(AddFile(0, 20, "c", "d").ok());
  ASSERT_TRUE(AddFile(0, 21, "e", "f").ok());
  ASSERT_TRUE(AddFile(1, 22, "a", "z", 5000).ok());
  VersionSet::LevelSummaryStorage tmp;
  EXPECT_STREQ("files[ 3 1 0 0 0 0 0 ]", vset_->LevelSummary(&tmp));
  EXPECT_EQ(5000, vset_->NumLevelBytes(1));
  EXPECT_EQ(3, vset_->NumLevelFiles(0));
}

TEST_F(VersionSetTest, AddLiveFilesCoversReferencedOldVersions) {
  Create();
  ASSERT_TRUE(AddFile(1, 10, "a", "b").ok());
  Version* old = vset_->current();
  old->Ref();
  VersionEdit edit;
  edit.AddDeletedFile(1, 10);
  edit.AddNewFile(1, 11, 10, IK("a"), IK("b"));
  vset_->MarkFileNumberUsed(11);
  ASSERT_TRUE(Apply(&edit).ok());
  std::set<uint64_t> live;
  vset_->AddLiveFiles(&live);
  EXPECT_EQ((std::set<uint64_t>{10, 11}), live);
  old->Unref();
  live.clear();
  vset_->AddLiveFiles(&live);
  EXPECT_EQ((std::set<uint64_t>{11}), live);
}

// A manifest write that fails leaves the in-memory state as it was; a new
// manifest that cannot be completed (including pointing CURRENT at it) is
// removed, and the old manifest still describes the database.
TEST_F(VersionSetTest, FailedManifestWrites) {
  struct Case {
    const char* name;
    test::FaultOp op;
    const char* file;  // Name filter.
    bool new_manifest;
  };
  const Case cases[] = {
      {"append", test::FaultOp::kAppend, "MANIFEST", false},
      {"sync", test::FaultOp::kSync, "MANIFEST", false},
      {"create", test::FaultOp::kNewWritableFile, "MANIFEST", true},
      {"snapshot append", test::FaultOp::kAppend, "MANIFEST", true},
      {"sync new", test::FaultOp::kSync, "MANIFEST", true},
      {"CURRENT temp file", test::FaultOp::kNewWritableFile, "dbtmp", true},
      {"CURRENT rename", test::FaultOp::kRename, "CURRENT", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Close();
    fault_env_.reset();
    mem_env_.reset(new test::MemEnv);
    fault_env_.reset(new test::FaultInjectionEnv(mem_env_.get()));
    test::FaultInjectionEnv& fault_env = *fault_env_;
    UseEnv(&fault_env);
    delete table_cache_;
    table_cache_ = nullptr;
    Create();
    ASSERT_TRUE(AddFile(1, 10, "a", "b").ok());
    const std::string before = State();
    const uint64_t manifest = vset_->manifest_file_number();
    const std::string current = ReadFile(CurrentFileName(dbname_));
    if (c.new_manifest) {
      // Reopen without reuse: the next edit starts a new manifest.
      bool save = false;
      ASSERT_TRUE(Reopen(&save).ok());
      ASSERT_TRUE(save);
    }
    const uint64_t manifest_number = vset_->manifest_file_number();

    test::FaultSpec spec;
    spec.op = c.op;
    spec.name_filter = c.file;
    fault_env.InjectFault(spec);
    VersionEdit edit;
    vset_->MarkFileNumberUsed(11);
    edit.AddNewFile(1, 11, 10, IK("c"), IK("d"));
    edit.SetLogNumber(vset_->AllocateFileNumber());
    Status s = Apply(&edit);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(1, fault_env.FaultsFired());
    fault_env.ClearFaults();
    EXPECT_EQ(before, State());
    EXPECT_EQ(manifest_number, vset_->manifest_file_number());

    if (c.new_manifest) {
      EXPECT_FALSE(
          env_->FileExists(DescriptorFileName(dbname_, manifest_number)));
      EXPECT_EQ(current, ReadFile(CurrentFileName(dbname_)));
      // The old manifest still opens, without the failed edit.
      ASSERT_TRUE(Reopen().ok());
      EXPECT_EQ(before, State());
    }
    // A later edit succeeds once the fault is gone.
    VersionEdit next;
    vset_->MarkFileNumberUsed(12);
    next.AddNewFile(1, 12, 10, IK("e"), IK("f"));
    ASSERT_TRUE(Apply(&next).ok());
    if (!c.new_manifest) {
      // The manifest whose write failed is never appended to again.
      EXPECT_NE(manifest, vset_->manifest_file_number());
      EXPECT_EQ(
          DescriptorFileName("", vset_->manifest_file_number()).substr(1) +
              "\n",
          ReadFile(CurrentFileName(dbname_)));
    }
    const std::string after = State();
    ASSERT_TRUE(Reopen().ok());
    EXPECT_EQ(after, State());
    Close();
  }
}

// Under a simulated power cut every applied edit survives.
TEST_F(VersionSetTest, AppliedEditsSurvivePowerCut) {
  crash_env_.reset(new test::CrashEnv(mem_env_.get()));
  test::CrashEnv& crash_env = *crash_env_;
  UseEnv(&crash_env);
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "reuse" : "no reuse");
    options_.reuse_log_files = reuse;
    if (vset_ == nullptr) Create();
    std::string state;
    for (int round = 0; round < 3; round++) {
      for (int i = 0; i < 3; i++) {
        const uint64_t n = 100 + round * 10 + i + (reuse ? 1000 : 0);
        const std::string k = "k" + std::to_string(n) + "-";
        ASSERT_TRUE(AddFile(round % 2, n, k + "a", k + "b").ok());
      }
      vset_->set_last_sequence(vset_->last_sequence() + 10);
      VersionEdit edit;
      ASSERT_TRUE(Apply(&edit).ok());
      state = State();
      Close();
      ASSERT_TRUE(crash_env.SimulateCrash().ok());
      ASSERT_TRUE(Open().ok());
      EXPECT_EQ(state, State());
    }
  }
  Close();
}

// A manifest sync that fails, then a power cut: the edit is gone, the
// database opens with the state before it; edits applied after the failure
// (in a new manifest) survive the cut.
TEST_F(VersionSetTest, FailedSyncThenPowerCut) {
  fault_env_.reset(new test::FaultInjectionEnv(mem_env_.get()));
  crash_env_.reset(new test::CrashEnv(fault_env_.get()));
  test::FaultInjectionEnv& fault_env = *fault_env_;
  test::CrashEnv& crash_env = *crash_env_;
  UseEnv(&crash_env);
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "reuse" : "no reuse");
    options_.reuse_log_files = reuse;
    if (vset_ == nullptr) Create();
    const uint64_t base = reuse ? 100 : 10;
    const std::string k = reuse ? "r" : "s";  // Disjoint across rounds.
    ASSERT_TRUE(AddFile(1, base, k + "1", k + "2").ok());
    const std::string before = State();

    test::FaultSpec spec;
    spec.op = test::FaultOp::kSync;
    spec.name_filter = "MANIFEST";
    fault_env.InjectFault(spec);
    EXPECT_FALSE(AddFile(1, base + 1, k + "3", k + "4").ok());
    fault_env.ClearFaults();
    EXPECT_EQ(before, State());

    Close();
    ASSERT_TRUE(crash_env.SimulateCrash().ok());
    ASSERT_TRUE(Open().ok());
    EXPECT_EQ(before, State());

    // Fail again, then keep going: the next edit goes to a new manifest.
    fault_env.InjectFault(spec);
    EXPECT_FALSE(AddFile(1, base + 2, k + "3", k + "4").ok());
    fault_env.ClearFaults();
    ASSERT_TRUE(AddFile(1, base + 3, k + "5", k + "6").ok());
    const std::string after = State();
    Close();
    ASSERT_TRUE(crash_env.SimulateCrash().ok());
    ASSERT_TRUE(Open().ok());
    EXPECT_EQ(after, State());
  }
  Close();
}

TEST_F(VersionSetTest, CompactionScores) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, uint64_t>> files;  // (level, size)
    double score;
    int level;
  };
  const Case cases[] = {
      {"empty", {}, 0.0, 0},
      {"three level-0 files", {{0, 1}, {0, 1}, {0, 1}}, 0.75, 0},
      {"four level-0 files", {{0, 1}, {0, 1}, {0, 1}, {0, 1}}, 1.0, 0},
      {"level 1 at budget", {{1, 5 * kMiB}, {1, 5 * kMiB}}, 1.0, 1},
      {"tie goes to level 0",
       {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {1, 10 * kMiB}},
       1.0,
       0},
      {"level 2", {{1, kMiB}, {2, 150 * kMiB}}, 1.5, 2},
      {"tie goes to the lower level",
       {{1, 15 * kMiB}, {2, 150 * kMiB}},
       1.5,
       1},
      {"level 5", {{5, 200000 * kMiB}}, 2.0, 5},
      {"level 6 never scores", {{6, 1000000 * kMiB}}, 0.0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreateAnother("/db" + std::to_string(n++));
    VersionEdit edit;
    uint64_t number = 10;
    for (const auto& f : c.files) {
      // Disjoint ranges so that levels above 0 stay valid.
      std::string k = "k" + std::to_string(number);
      edit.AddNewFile(f.first, number, f.second, IK(k + "a"), IK(k + "b"));
      vset_->MarkFileNumberUsed(number++);
    }
    ASSERT_TRUE(Apply(&edit).ok());
    Version* v = vset_->current();
    EXPECT_DOUBLE_EQ(c.score, v->size_compaction_score());
    EXPECT_EQ(c.level, v->size_compaction_level());
    EXPECT_EQ(c.score >= 1, vset_->CompactionWanted());
    Compaction* picked = vset_->PickCompaction();
    EXPECT_EQ(c.score >= 1, picked != nullptr);
    if (picked != nullptr) {
      EXPECT_EQ(c.level, picked->level());
    }
    delete picked;
  }
}

std::vector<uint64_t> Inputs(const Compaction* c, int which) {
  std::vector<uint64_t> r;
  for (int i = 0; i < c->num_input_files(which); i++) {
    r.push_back(c->input_file(which, i)->file_number);
  }
  return r;
}

typedef std::vector<uint64_t> Numbers;

TEST_F(VersionSetTest, SizeCompactionsGoRoundRobin) {
  Create();
  ASSERT_TRUE(AddFile(1, 10, "a", "b", 5 * kMiB).ok());
  ASSERT_TRUE(AddFile(1, 11, "c", "d", 5 * kMiB).ok());
  ASSERT_TRUE(AddFile(1, 12, "e", "f", 5 * kMiB).ok());
  const uint64_t expected[] = {10, 11, 12, 10, 11};
  for (uint64_t want : expected) {
    Compaction* c = vset_->PickCompaction();
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(1, c->level());
    EXPECT_EQ(Numbers{want}, Inputs(c, 0));
    EXPECT_TRUE(Inputs(c, 1).empty());
    EXPECT_TRUE(c->IsTrivialMove());
    delete c;
  }
}

TEST_F(VersionSetTest, LevelZeroPickTakesEveryOverlappingFile) {
  Create();
  ASSERT_TRUE(AddFile(0, 10, "a", "c").ok());
  ASSERT_TRUE(AddFile(0, 11, "b", "f").ok());
  ASSERT_TRUE(AddFile(0, 12, "e", "g").ok());
  ASSERT_TRUE(AddFile(0, 13, "x", "z").ok());
  ASSERT_TRUE(AddFile(1, 14, "f", "h").ok());
  ASSERT_TRUE(AddFile(1, 15, "i", "j").ok());
  ASSERT_TRUE(AddFile(2, 16, "a", "z").ok());

  std::vector<FileMetaData*> inputs;
  InternalKey c_key = IK("c");
  vset_->current()->GetOverlappingInputs(0, &c_key, &c_key, &inputs);
  EXPECT_EQ(3u, inputs.size());
  InternalKey g_key = IK("g"), i_key = IK("i");
  vset_->current()->GetOverlappingInputs(1, &g_key, &i_key, &inputs);
  EXPECT_EQ(2u, inputs.size());
  vset_->current()->GetOverlappingInputs(1, &c_key, &c_key, &inputs);
  EXPECT_EQ(0u, inputs.size());

  Compaction* c = vset_->PickCompaction();
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(0, c->level());
  Numbers in0 = Inputs(c, 0);
  std::sort(in0.begin(), in0.end());
  EXPECT_EQ((Numbers{10, 11, 12}), in0);
  EXPECT_EQ((Numbers{14}), Inputs(c, 1));
  EXPECT_FALSE(c->IsTrivialMove());

  // Applying the compaction's edit replaces its inputs.
  c->AddInputDeletions(c->edit());
  c->edit()->AddNewFile(1, 20, 10, IK("a"), IK("h"));
  vset_->MarkFileNumberUsed(20);
  ASSERT_TRUE(Apply(c->edit()).ok());
  c->ReleaseInputs();
  delete c;
  VersionSet::LevelSummaryStorage tmp;
  EXPECT_STREQ("files[ 1 2 1 0 0 0 0 ]", vset_->LevelSummary(&tmp));
}

TEST_F(VersionSetTest, BoundaryFilesJoinTheCompaction) {
  Create();
  // One user key, "k", spans three files of level 1.
  ASSERT_TRUE(AddFile(1, 10, "a", "k", 4 * kMiB, 100, 50).ok());
  ASSERT_TRUE(AddFile(1, 11, "k", "k", 4 * kMiB, 40, 20).ok());
  ASSERT_TRUE(AddFile(1, 12, "k", "m", 4 * kMiB, 10, 100).ok());
  ASSERT_TRUE(AddFile(1, 13, "n", "p", 4 * kMiB).ok());
  Compaction* c = vset_->PickCompaction();
  ASSERT_NE(nullptr, c);
  EXPECT_EQ((Numbers{10, 11, 12}), Inputs(c, 0));
  delete c;

  // The free helpers directly.
  FileList files;
  files.Add("a", "k", 100, 50);
  files.Add("k", "k", 40, 20);
  files.Add("k", "m", 10, 100);
  std::vector<FileMetaData*> chosen{files.files()[0]};
  AddBoundaryInputs(icmp_, files.files(), &chosen);
  EXPECT_EQ(3u, chosen.size());
  std::vector<FileMetaData*> none;
  AddBoundaryInputs(icmp_, files.files(), &none);
  EXPECT_TRUE(none.empty());
  InternalKey largest;
  EXPECT_FALSE(FindLargestKey(icmp_, none, &largest));
  EXPECT_EQ(nullptr,
            FindSmallestBoundaryFile(icmp_, files.files(), IK("m", 100)));
}

TEST_F(VersionSetTest, BoundaryFilesOfTheNextLevelJoinTheCompaction) {
  // Level 2 holds "k" in two files: the newer entries end file 20, the
  // older ones start file 21. A merge of level 1 that reaches file 20 must
  // take file 21 as well, or a deletion of "k" at the end of file 20 could
  // be dropped while the older "k" in file 21 came back.
  Create();
  ASSERT_TRUE(AddFile(1, 10, "a", "j", 12 * kMiB).ok());
  ASSERT_TRUE(AddFile(1, 11, "x", "y", 1 * kMiB).ok());
  ASSERT_TRUE(AddFile(2, 20, "b", "k", 2 * kMiB, 100, 90).ok());
  ASSERT_TRUE(AddFile(2, 21, "k", "m", 2 * kMiB, 40, 100).ok());
  ASSERT_TRUE(AddFile(2, 22, "n", "p", 2 * kMiB).ok());
  Compaction* c = vset_->PickCompaction();
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(1, c->level());
  EXPECT_EQ((Numbers{10}), Inputs(c, 0));
  EXPECT_EQ((Numbers{20, 21}), Inputs(c, 1));
  delete c;

  // The same when the level-1 inputs are grown: file 12 lies within the
  // range that file 21 adds, and comes along with no further level-2 file.
  ASSERT_TRUE(AddFile(1, 12, "l", "l", 1 * kMiB).ok());
  InternalKey begin = IK("a", kMaxSequenceNumber);
  InternalKey end = IK("c", 0);
  c = vset_->CompactRange(1, &begin, &end);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ((Numbers{10, 12}), Inputs(c, 0));
  EXPECT_EQ((Numbers{20, 21}), Inputs(c, 1));
  delete c;
}

TEST_F(VersionSetTest, SeekCompactionOnlyWhenNoSizeCompaction) {
  Create();
  ASSERT_TRUE(AddFile(1, 10, "a", "b", 3 * kMiB).ok());
  ASSERT_TRUE(AddFile(1, 11, "c", "d", 3 * kMiB).ok());
  ASSERT_TRUE(AddFile(2, 12, "c", "d", 3 * kMiB).ok());
  Version* v = vset_->current();
  Version::GetStats stats;
  stats.charged_file = v->files(1)[1];
  stats.charged_level = 1;
  int charged = 0;
  while (!v->UpdateStats(stats)) {
    ASSERT_LT(++charged, 1000);
  }
  EXPECT_EQ(191, charged);  // A 3 MiB file absorbs 192 seeks.
  EXPECT_TRUE(vset_->CompactionWanted());
  // Another file reaching zero is not recorded over the first.
  Version::GetStats other;
  other.charged_file = v->files(1)[0];
  other.charged_level = 1;
  other.charged_file->seeks_left = 1;
  EXPECT_FALSE(v->UpdateStats(other));
  EXPECT_EQ(v->files(1)[1], v->seek_compaction_file());
  Version::GetStats nothing = {nullptr, -1};
  EXPECT_FALSE(v->UpdateStats(nothing));

  Compaction* c = vset_->PickCompaction();
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(1, c->level());
  EXPECT_EQ((Numbers{11}), Inputs(c, 0));
  EXPECT_EQ((Numbers{12}), Inputs(c, 1));
  delete c;

  // With a size compaction due as well, size wins.
  ASSERT_TRUE(AddFile(1, 13, "e", "f", 5 * kMiB).ok());
  v = vset_->current();
  stats.charged_file = v->files(1)[1];
  stats.charged_file->seeks_left = 1;
  EXPECT_TRUE(v->UpdateStats(stats));
  c = vset_->PickCompaction();
  ASSERT_NE(nullptr, c);
  EXPECT_GE(v->size_compaction_score(), 1.0);
  EXPECT_EQ((Numbers{13}), Inputs(c, 0));  // After the pointer at "d".
  delete c;
}

TEST_F(VersionSetTest, ExpansionOfLevelInputs) {
  options_.table_file_size_target = kMiB;  // Expansion limit 25 MiB.
  struct Case {
    const char* name;
    uint64_t next_level_size;
    const char* next_level_second;  // Range of a second level-2 file, or null.
    Numbers inputs0, inputs1;
  };
  const Case cases[] = {
      {"expands", kMiB, nullptr, {10, 11}, {20}},
      {"too large", 14 * kMiB, nullptr, {10}, {20}},
      {"would pull in another file", kMiB, "d", {10}, {20}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreateAnother("/db" + std::to_string(n++));
    ASSERT_TRUE(AddFile(1, 10, "a", "b", 6 * kMiB).ok());
    ASSERT_TRUE(AddFile(1, 11, "c", "d", 6 * kMiB).ok());
    if (c.next_level_second == nullptr) {
      ASSERT_TRUE(AddFile(2, 20, "a", "d", c.next_level_size).ok());
    } else {
      ASSERT_TRUE(AddFile(2, 20, "a", "c", c.next_level_size).ok());
      ASSERT_TRUE(AddFile(2, 21, "d", "e", c.next_level_size).ok());
    }
    Compaction* comp = vset_->PickCompaction();
    ASSERT_NE(nullptr, comp);
    EXPECT_EQ(1, comp->level());
    EXPECT_EQ(c.inputs0, Inputs(comp, 0));
    EXPECT_EQ(c.inputs1, Inputs(comp, 1));
    delete comp;
  }
}

// A level far over its size gives the files after the first one to the
// same merge, up to its excess and the merge's size limit (25 MiB here).
TEST_F(VersionSetTest, LevelFarOverItsSizeMergesSeveralFiles) {
  options_.table_file_size_target = kMiB;
  struct Case {
    const char* name;
    int level1_files;       // of 4 MiB each: 10 MiB is level 1's size
    bool first_overlaps;    // whether level 2 holds a file under the first
    Numbers first, second;  // the level-1 inputs of two picks in a row
  };
  const Case cases[] = {
      // 32 MiB: the sixth file would bring the inputs (20 MiB of level 1
      // and their 5 MiB below) over the limit. The next pick goes on
      // after them.
      {"far over", 8, true, {10, 11, 12, 13, 14}, {15, 16, 17}},
      // 16 MiB: two files take the 6 MiB of excess.
      {"over by one and a half files", 4, true, {10, 11}, {12, 13}},
      // 12 MiB: one file takes the 2 MiB of excess.
      {"over by less than a file", 3, true, {10}, {11}},
      // The first file has nothing below it: it is moved, alone.
      {"nothing below the first", 8, false, {10}, {11, 12, 13, 14, 15}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreateAnother("/over" + std::to_string(n++));
    for (int i = 0; i < c.level1_files; i++) {
      const std::string k = "k" + std::to_string(i);
      ASSERT_TRUE(AddFile(1, 10 + i, k + "a", k + "b", 4 * kMiB).ok());
      if (i > 0 || c.first_overlaps) {
        ASSERT_TRUE(AddFile(2, 20 + i, k + "a", k + "b", kMiB).ok());
      }
    }
    Compaction* first = vset_->PickCompaction();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(1, first->level());
    EXPECT_EQ(c.first, Inputs(first, 0));
    EXPECT_EQ(c.first.size() == 1 && !c.first_overlaps, first->IsTrivialMove());
    delete first;
    Compaction* second = vset_->PickCompaction();
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(c.second, Inputs(second, 0));
    // Level 2 takes exactly the files under the chosen ones.
    Numbers below;
    for (uint64_t f : c.second) below.push_back(f + 10);
    EXPECT_EQ(below, Inputs(second, 1));
    delete second;
  }
}

TEST_F(VersionSetTest, TrivialMoveAndOutputSplitting) {
  options_.table_file_size_target = kMiB;  // Grandparent limit 10 MiB.
  for (uint64_t grandparent : {10 * kMiB, 10 * kMiB + 1}) {
    CreateAnother("/db" + std::to_string(grandparent));
    ASSERT_TRUE(AddFile(1, 10, "a", "h").ok());
    ASSERT_TRUE(AddFile(3, 20, "b", "c", grandparent).ok());
    Compaction* c = vset_->CompactRange(1, nullptr, nullptr);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(grandparent <= 10 * kMiB, c->IsTrivialMove());
    delete c;
  }

  // Outputs end once they overlap more than 10 MiB of grandparents.
  CreateAnother("/split");
  ASSERT_TRUE(AddFile(1, 10, "a", "z").ok());
  ASSERT_TRUE(AddFile(3, 20, "b", "c", 6 * kMiB).ok());
  ASSERT_TRUE(AddFile(3, 21, "d", "e", 6 * kMiB).ok());
  ASSERT_TRUE(AddFile(3, 22, "f", "g", 6 * kMiB).ok());
  ASSERT_TRUE(AddFile(3, 23, "h", "i", 6 * kMiB).ok());
  Compaction* c = vset_->CompactRange(1, nullptr, nullptr);
  ASSERT_NE(nullptr, c);
  const struct {
    const char* key;
    bool stop;
  } keys[] = {
      {"a", false},   // Grandparents before the first key are not counted.
      {"d", false},   // 6 MiB.
      {"f", true},    // 12 MiB: start a new output; the count restarts.
      {"fa", false},  // 0.
      {"h", false},   // 6 MiB.
      {"j", true},    // 12 MiB.
  };
  for (const auto& k : keys) {
    EXPECT_EQ(k.stop, c->ShouldStopBefore(IK(k.key).Encode())) << k.key;
  }
  delete c;
}

// Split keys for merging one compaction in key ranges side by side: ends of
// output-level files (or of the level below) where the inputs reach equal
// shares of their bytes.
TEST_F(VersionSetTest, RangeSplitKeys) {
  Create();
  ASSERT_TRUE(AddFile(1, 10, "a", "z", 1000).ok());
  ASSERT_TRUE(AddFile(2, 20, "b", "c", 6 * kMiB).ok());
  ASSERT_TRUE(AddFile(2, 21, "d", "e", 6 * kMiB).ok());
  ASSERT_TRUE(AddFile(2, 22, "f", "g", 6 * kMiB).ok());
  ASSERT_TRUE(AddFile(2, 23, "h", "i", 6 * kMiB).ok());

  const struct {
    int level;
    int max_ranges;
    uint64_t min_range_bytes;
    std::vector<std::string> keys;
  } cases[] = {
      // 24 MiB of level 2 under the level-1 file, which straddles every
      // end and has no table to ask: the ends nearest to a third ("c", 6
      // MiB) and then to two thirds ("g", 18 MiB).
      {1, 3, 0, {"c", "g"}},
      {1, 3, 10 * kMiB, {"e"}},  // two ranges of at least 10 MiB
      {1, 2, 0, {"e"}},
      {1, 4, 0, {"c", "e", "g"}},
      {1, 8, 0, {"c", "e", "g", "i"}},  // each end once at most
      {1, 1, 0, {}},
      {1, 3, 20 * kMiB, {}},  // too small to split
  };
  for (const auto& k : cases) {
    Compaction* c = vset_->CompactRange(k.level, nullptr, nullptr);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(k.keys, vset_->RangeSplitKeys(c, k.max_ranges,
                                            k.min_range_bytes))
        << k.max_ranges << " " << k.min_range_bytes;
    delete c;
  }

  // Level 0 into an empty level 1: the ends of level 2 split it; one
  // at or past the last input key does not.
  CreateAnother("/split-keys");
  // Two level-0 tables of 100 keys each, k000 to k099; level 2 ends at
  // k019, k049, k079 and k099, whose first two ends the tables reach at
  // a fifth and a half of their bytes.
  for (uint64_t number : {30, 31}) {
    std::vector<std::pair<InternalKey, std::string>> kvs;
    for (int i = 0; i < 100; i++) {
      char key[8];
      std::snprintf(key, sizeof(key), "k%03d", i);
      kvs.emplace_back(IK(key, number), std::string(1000, 'v'));
    }
    AddTable(0, number, kvs);
  }
  ASSERT_TRUE(AddFile(2, 40, "k000", "k019", kMiB).ok());
  ASSERT_TRUE(AddFile(2, 41, "k020", "k049", kMiB).ok());
  ASSERT_TRUE(AddFile(2, 42, "k050", "k079", kMiB).ok());
  ASSERT_TRUE(AddFile(2, 43, "k080", "k099", kMiB).ok());
  Compaction* c = vset_->CompactRange(0, nullptr, nullptr);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(std::vector<std::string>{"k049"}, vset_->RangeSplitKeys(c, 2, 0));
  EXPECT_EQ((std::vector<std::string>{"k019", "k049", "k079"}),
            vset_->RangeSplitKeys(c, 4, 0));
  // The last end, k099, is the end of the inputs: no split there.
  EXPECT_EQ((std::vector<std::string>{"k019", "k049", "k079"}),
            vset_->RangeSplitKeys(c, 8, 0));
  delete c;
}

TEST_F(VersionSetTest, BaseLevelForKey) {
  Create();
  ASSERT_TRUE(AddFile(4, 10, "a", "z").ok());
  ASSERT_TRUE(AddFile(5, 11, "a", "z").ok());
  ASSERT_TRUE(AddFile(6, 12, "m", "p").ok());
  ASSERT_TRUE(AddFile(6, 13, "s", "t").ok());
  Compaction* c = vset_->CompactRange(4, nullptr, nullptr);
  ASSERT_NE(nullptr, c);
  // Level 4 into 5: only level 6 is below the output.
  const struct {
    const char* key;
    bool base;
  } keys[] = {{"a", true}, {"m", false}, {"n", false}, {"p", false},
              {"q", true}, {"s", false}, {"u", true}};
  for (const auto& k : keys) {
    EXPECT_EQ(k.base, c->IsBaseLevelForKey(k.key)) << k.key;
  }
  delete c;
  c = vset_->CompactRange(5, nullptr, nullptr);
  ASSERT_NE(nullptr, c);
  for (const auto& k : keys) {
    EXPECT_TRUE(c->IsBaseLevelForKey(k.key)) << k.key;
  }
  delete c;
}

TEST_F(VersionSetTest, CompactRangeLimitsInputAboveLevelZero) {
  Create();
  for (int i = 0; i < 5; i++) {
    std::string k(1, static_cast<char>('a' + 2 * i));
    ASSERT_TRUE(AddFile(1, 10 + i, k, k + "z", kMiB).ok());
    ASSERT_TRUE(AddFile(0, 20 + i, k, k + "z", kMiB).ok());
  }
  Compaction* c = vset_->CompactRange(1, nullptr, nullptr);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ((Numbers{10, 11}), Inputs(c, 0));
  delete c;
  c = vset_->CompactRange(0, nullptr, nullptr);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(5, c->num_input_files(0));
  EXPECT_EQ(5, c->num_input_files(1));
  delete c;
  InternalKey b = IK("a"), cc = IK("c");
  c = vset_->CompactRange(1, &b, &cc);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ((Numbers{10, 11}), Inputs(c, 0));
  delete c;
  InternalKey x = IK("x"), y = IK("y");
  EXPECT_EQ(nullptr, vset_->CompactRange(1, &x, &y));
  EXPECT_EQ(nullptr, vset_->CompactRange(3, nullptr, nullptr));
}

TEST_F(VersionSetTest, PickLevelForMemTableOutput) {
  options_.table_file_size_target = kMiB;
  Create();
  ASSERT_TRUE(AddFile(0, 10, "a", "b").ok());
  ASSERT_TRUE(AddFile(1, 11, "d", "e").ok());
  ASSERT_TRUE(AddFile(2, 12, "g", "h").ok());
  ASSERT_TRUE(AddFile(3, 13, "j", "k", 11 * kMiB).ok());
  ASSERT_TRUE(AddFile(4, 14, "m", "n", 11 * kMiB).ok());
  ASSERT_TRUE(AddFile(2, 15, "w", "x", 11 * kMiB).ok());
  const struct {
    const char* smallest;
    const char* largest;
    int level;
  } cases[] = {
      {"a", "a", 0},                 // Overlaps level 0.
      {"c", "c", 2},                 // Overlaps nothing.
      {"d", "d", 0},                 // Overlaps level 1.
      {"x", "x", 0},                 // Overlaps level 2 by more than 10 MiB.
      {"g", "g", 1},                 // Overlaps level 2.
      {"i", "j", 1},                 // Level 3 overlaps by more than 10 MiB.
      {"l", "l", 2}, {"m", "m", 2},  // Level 4 is never consulted.
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.level, vset_->current()->PickLevelForMemTableOutput(c.smallest,
                                                                    c.largest))
        << c.smallest << ".." << c.largest;
  }
}

// Lookups through real tables: level-0 files newest first, then one file
// per level; seeks are charged to the first file of a lookup that needs a
// second.
class VersionLookupTest : public VersionSetTest {
 protected:
  void SetUp() override {
    Create();
    AddTable(1, 4,
             {{IK("b", 5), "b-old"},
              {IK("bc", 5), "bc-old"},
              {IK("c", 5), "c-old"},
              {IK("d", 5), "d-old"}});
    AddTable(0, 5, {{IK("a", 10), "a1"}, {IK("c", 11), "c-new"}});
    AddTable(0, 6, {{IK("a", 20), "a2"}});
    AddTable(0, 8, {{IK("b", 30, kTypeDeletion), ""}});
  }

  Status Get(const std::string& key, std::string* value,
             Version::GetStats* stats) {
    LookupKey lkey(key, kMaxSequenceNumber);
    return vset_->current()->Get(ReadOptions(), lkey, value, stats);
  }
};

TEST_F(VersionLookupTest, NewestDataWins) {
  const struct {
    const char* key;
    const char* value;  // null: NotFound
    uint64_t charged;   // 0: none
    int charged_level;
  } cases[] = {
      {"a", "a2", 0, -1},      // File 6 is newer than file 5.
      {"b", nullptr, 0, -1},   // Deleted in file 8; the older value hidden.
      {"c", "c-new", 0, -1},   // Level 0 before level 1.
      {"d", "d-old", 0, -1},   // Only level 1.
      {"bc", "bc-old", 5, 0},  // Probed file 5 in vain, then file 4.
      {"bb", nullptr, 5, 0},   // Probed file 5 and file 4 in vain.
      {"0", nullptr, 0, -1},   // Before every file.
      {"z", nullptr, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::string value = "untouched";
    Version::GetStats stats;
    Status s = Get(c.key, &value, &stats);
    if (c.value != nullptr) {
      ASSERT_TRUE(s.ok()) << s.ToString();
      EXPECT_EQ(c.value, value);
    } else {
      EXPECT_TRUE(s.IsNotFound()) << s.ToString();
    }
    EXPECT_EQ(c.charged, stats.charged_file == nullptr
                             ? 0
                             : stats.charged_file->file_number);
    EXPECT_EQ(c.charged_level, stats.charged_level);
  }
  // A found value without an output string.
  Version::GetStats stats;
  EXPECT_TRUE(Get("a", nullptr, &stats).ok());
}

TEST_F(VersionLookupTest, SeeksLeadToASeekCompaction) {
  Version* v = vset_->current();
  EXPECT_FALSE(vset_->CompactionWanted());  // Three level-0 files.
  int lookups = 0;
  while (true) {
    std::string value;
    Version::GetStats stats;
    ASSERT_TRUE(Get("bc", &value, &stats).ok());
    lookups++;
    if (v->UpdateStats(stats)) break;
    ASSERT_LT(lookups, 1000);
  }
  EXPECT_EQ(100, lookups);  // Small files absorb 100 seeks.
  EXPECT_EQ(5u, v->seek_compaction_file()->file_number);
  EXPECT_EQ(0, v->seek_compaction_level());
  Compaction* c = vset_->PickCompaction();
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(0, c->level());
  Numbers in0 = Inputs(c, 0);
  std::sort(in0.begin(), in0.end());
  EXPECT_EQ((Numbers{5, 6, 8}), in0);
  EXPECT_EQ((Numbers{4}), Inputs(c, 1));

  // The merged input of the compaction yields every entry once.
  Iterator* it = vset_->MakeInputIterator(c);
  int n = 0;
  for (it->SeekToFirst(); it->Valid(); it->Next()) n++;
  EXPECT_TRUE(it->status().ok());
  EXPECT_EQ(8, n);
  delete it;
  delete c;
}

// A merge's input iterator that cannot be made for want of memory leaves
// nothing behind: not the iterators made before, not their list.
TEST_F(VersionLookupTest, InputIteratorOutOfMemoryLeavesNothing) {
  // Level 0 (three tables merged with level 1) and level 1 with level 2.
  Compaction* level0 = nullptr;
  while (level0 == nullptr) {
    std::string value;
    Version::GetStats stats;
    ASSERT_TRUE(Get("bc", &value, &stats).ok());
    if (vset_->current()->UpdateStats(stats)) level0 = vset_->PickCompaction();
  }
  std::unique_ptr<Compaction> c0(level0);
  std::unique_ptr<Compaction> c1(vset_->CompactRange(1, nullptr, nullptr));
  ASSERT_NE(nullptr, c1);
  for (Compaction* c : {c0.get(), c1.get()}) {
    SCOPED_TRACE(c->level());
    // Opened once first: the table cache keeps what it opens.
    delete vset_->MakeInputIterator(c);
    bool failed = true;
    for (long n = 0; failed; n++) {
      ASSERT_LT(n, 1000);
      const long before = test::LiveAllocations();
      Iterator* it = nullptr;
      {
        Status s = test::CallFailingAllocationAfter(
            n,
            [&] {
              it = vset_->MakeInputIterator(c);
              return Status::OK();
            },
            &failed);
        EXPECT_TRUE(it != nullptr || failed) << s.ToString();
      }
      if (it != nullptr) {
        int entries = 0;
        for (it->SeekToFirst(); it->Valid(); it->Next()) entries++;
        EXPECT_GT(entries, 0);
        delete it;
      }
      EXPECT_EQ(before, test::LiveAllocations()) << "allocation " << n;
    }
  }
}

TEST_F(VersionLookupTest, ReadSamples) {
  Version* v = vset_->current();
  // "a" is in files 6 and 5: the first is charged.
  FileMetaData* f6 = nullptr;
  for (FileMetaData* f : v->files(0)) {
    if (f->file_number == 6) f6 = f;
  }
  ASSERT_NE(nullptr, f6);
  const int before = f6->seeks_left;
  EXPECT_FALSE(v->RecordReadSample(IK("a").Encode()));
  EXPECT_EQ(before - 1, f6->seeks_left);
  // "d" is in one file only: nothing charged.
  EXPECT_FALSE(v->RecordReadSample(IK("d").Encode()));
  // Not an internal key.
  EXPECT_FALSE(v->RecordReadSample("short"));
  f6->seeks_left = 1;
  EXPECT_TRUE(v->RecordReadSample(IK("a").Encode()));
  EXPECT_EQ(f6, v->seek_compaction_file());
}

TEST_F(VersionLookupTest, IteratorsCoverEveryEntry) {
  std::vector<Iterator*> iters;
  vset_->current()->AddIterators(ReadOptions(), &iters);
  EXPECT_EQ(4u, iters.size());  // Three level-0 files and level 1.
  Iterator* it =
      NewMergingIterator(&icmp_, iters.data(), static_cast<int>(iters.size()));
  std::vector<std::string> keys;
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    keys.push_back(ExtractUserKey(it->key()).ToString());
  }
  EXPECT_TRUE(it->status().ok());
  delete it;
  EXPECT_EQ((std::vector<std::string>{"a", "a", "b", "b", "bc", "c", "c", "d"}),
            keys);
}

TEST_F(VersionLookupTest, LevelIteratorStepsOverFiles) {
  AddTable(1, 9, {{IK("x", 5), "x-old"}, {IK("y", 5), "y-old"}});
  std::vector<Iterator*> iters;
  vset_->current()->AddIterators(ReadOptions(), &iters);
  ASSERT_EQ(4u, iters.size());
  Iterator* level1 = iters.back();  // Files 4 and 9.
  level1->SeekToFirst();
  ASSERT_TRUE(level1->Valid());
  EXPECT_EQ("b", ExtractUserKey(level1->key()).ToString());
  level1->Prev();  // Before the first file: invalid.
  EXPECT_FALSE(level1->Valid());
  level1->Seek(IK("e").Encode());  // Between the files: the next one.
  ASSERT_TRUE(level1->Valid());
  EXPECT_EQ("x", ExtractUserKey(level1->key()).ToString());
  level1->Prev();  // Back into the first file.
  ASSERT_TRUE(level1->Valid());
  EXPECT_EQ("d", ExtractUserKey(level1->key()).ToString());
  level1->SeekToLast();
  ASSERT_TRUE(level1->Valid());
  EXPECT_EQ("y", ExtractUserKey(level1->key()).ToString());
  EXPECT_TRUE(level1->status().ok());
  for (Iterator* it : iters) delete it;
}

TEST_F(VersionLookupTest, VanishedTableIsAnErrorNotAMissingKey) {
  table_cache_->Evict(6);
  ASSERT_TRUE(env_->DeleteFile(TableFileName(dbname_, 6)).ok());
  std::string value;
  Version::GetStats stats;
  Status s = Get("a", &value, &stats);
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(s.IsNotFound()) << s.ToString();
  EXPECT_NE(std::string::npos, s.ToString().find("000006.ovn")) << s.ToString();
  // Keys elsewhere are still found.
  EXPECT_TRUE(Get("d", &value, &stats).ok());
}

TEST_F(VersionLookupTest, ApproximateOffsets) {
  Version* v = vset_->current();
  uint64_t total = 0;
  for (int level = 0; level < config::kNumLevels; level++) {
    total += vset_->NumLevelBytes(level);
  }
  EXPECT_EQ(0u, vset_->ApproximateOffsetOf(v, IK("0")));
  EXPECT_EQ(total, vset_->ApproximateOffsetOf(v, IK("zz")));
  const uint64_t mid = vset_->ApproximateOffsetOf(v, IK("bb"));
  EXPECT_GT(mid, 0u);
  EXPECT_LT(mid, total);
  // A table that cannot be opened counts 0 for the part inside it.
  table_cache_->Evict(4);
  ASSERT_TRUE(env_->DeleteFile(TableFileName(dbname_, 4)).ok());
  EXPECT_LE(vset_->ApproximateOffsetOf(v, IK("bb")), mid);
  EXPECT_EQ(total, vset_->ApproximateOffsetOf(v, IK("zz")));
}

}  // namespace orvane
