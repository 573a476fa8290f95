#include "orvane/table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "db/dbformat.h"
#include "db/zlib_compressor.h"
#include "orvane/cache.h"
#include "orvane/comparator.h"
#include "orvane/filter_policy.h"
#include "orvane/options.h"
#include "orvane/table_builder.h"
#include "table/block.h"
#include "table/block_builder.h"
#include "table/format.h"
#include "table/testutil_files.h"
#include "util/coding.h"
#include "util/crc32c.h"
#include "util/testutil.h"
#include "util/testutil_alloc.h"

namespace orvane {

typedef std::map<std::string, std::string> Model;

// n entries: "key1000" -> "value0", "key1001" -> "value1", ...
Model NumberedModel(int n) {
  Model model;
  for (int i = 0; i < n; i++) {
    model["key" + std::to_string(1000 + i)] = "value" + std::to_string(i);
  }
  return model;
}

// Decodes the footer at the end of a table file's contents.
bool DecodeFooterOf(const std::string& file, Footer* footer) {
  if (file.size() < Footer::kEncodedLength) return false;
  Slice input(file.data() + file.size() - Footer::kEncodedLength,
              Footer::kEncodedLength);
  return footer->DecodeFrom(&input).ok();
}

// A table built in memory from a model, opened for reading.
class TableTest : public testing::Test {
 protected:
  struct Lookup {
    bool called = false;
    std::string key, value;
  };

  static void SaveEntry(void* arg, const Slice& k, const Slice& v) {
    Lookup* l = static_cast<Lookup*>(arg);
    l->called = true;
    l->key = k.ToString();
    l->value = v.ToString();
  }

  // The table's point lookup: the first entry at or after key in the one
  // block that may hold it.
  static Status RawGet(Table* table, const Slice& key, Lookup* l) {
    return table->InternalGet(ReadOptions(), key, l, &SaveEntry);
  }

  // Looks key up as the table cache does; *found when the table holds it.
  static Status Get(Table* table, const ReadOptions& ro, const std::string& key,
                    bool* found, std::string* value) {
    Lookup l;
    Status s = table->InternalGet(ro, key, &l, &SaveEntry);
    *found = l.called && l.key == key;
    if (*found) *value = l.value;
    return s;
  }

  static std::string Build(const Options& options, const Model& model) {
    test::StringSink sink;
    TableBuilder builder(options, &sink);
    for (const auto& kv : model) builder.Add(kv.first, kv.second);
    Status s = builder.Finish();
    EXPECT_TRUE(s.ok()) << s.ToString();
    EXPECT_EQ(model.size(), builder.NumEntries());
    EXPECT_EQ(sink.contents().size(), builder.FileSize());
    return sink.contents();
  }

  // Opens, scans both ways and looks up every key and some absent ones.
  // Returns the first error; with check, also asserts the data is exactly
  // the model (or that the run ended in an error).
  static Status Verify(const Options& options, const ReadOptions& ro,
                       test::StringSource* source, const Model& model,
                       const std::vector<std::string>& absent, bool check) {
    Table* raw_table = nullptr;
    Status s = Table::Open(options, source, source->Size(), &raw_table);
    if (!s.ok()) {
      EXPECT_EQ(nullptr, raw_table);
      return s;
    }
    std::unique_ptr<Table> table(raw_table);
    // A scan skips a damaged block and reports it from status() at the
    // end, so entries are compared only after a clean scan.
    std::unique_ptr<Iterator> it(table->NewIterator(ro));
    Model forward;
    std::string previous;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      if (!forward.empty() && it->key().ToString() <= previous) {
        return Status::Corruption("test: scan out of order");
      }
      previous = it->key().ToString();
      forward[previous] = it->value().ToString();
    }
    if (!it->status().ok()) return it->status();
    std::vector<std::string> backward;
    for (it->SeekToLast(); it->Valid(); it->Prev()) {
      backward.push_back(it->key().ToString());
    }
    if (!it->status().ok()) return it->status();
    if (check) {
      EXPECT_TRUE(forward == model);
      std::vector<std::string> expected;
      for (auto r = model.rbegin(); r != model.rend(); ++r) expected.push_back(r->first);
      EXPECT_TRUE(backward == expected);
    }
    for (const auto& kv : model) {
      bool found;
      std::string value;
      s = Get(table.get(), ro, kv.first, &found, &value);
      if (!s.ok()) return s;
      if (check) {
        EXPECT_TRUE(found) << kv.first;
        EXPECT_EQ(kv.second, value);
      }
    }
    for (const std::string& key : absent) {
      bool found;
      std::string value;
      s = Get(table.get(), ro, key, &found, &value);
      if (!s.ok()) return s;
      if (check) {
      EXPECT_FALSE(found) << key;
    }
    }
    return Status::OK();
  }

  static Model RandomModel(std::mt19937* rnd, int n, std::vector<std::string>* absent) {
    Model model;
    while (static_cast<int>(model.size()) < n) {
      std::string key = "k" + test::RandomString(rnd, 1 + (*rnd)() % 12);
      // Values are compressible so that compressed blocks are produced.
      model[key] = test::CompressibleString(rnd, 0.3, (*rnd)() % 120);
    }
    for (int i = 0; i < 100; i++) {
      std::string key = "k" + test::RandomString(rnd, 1 + (*rnd)() % 12) + "!";
      if (model.count(key) == 0) absent->push_back(key);
    }
    return model;
  }

  ZlibCompressor zlib_;
  ZlibCompressorRaw raw_;
};

namespace {

// Which compressors sit in the slots.
enum Compression { kNone, kRawThenZlib, kZlibThenRaw };

void SetCompression(Options* options, Compression c, Compressor* zlib,
                    Compressor* raw) {
  for (Compressor*& slot : options->compressors) slot = nullptr;
  if (c == kRawThenZlib) {
    options->compressors[0] = raw;
    options->compressors[1] = zlib;
  } else if (c == kZlibThenRaw) {
    options->compressors[0] = zlib;
    options->compressors[1] = raw;
  }
}

// Type byte of the first data block.
int FirstBlockType(const std::string& file) {
  // The first index entry holds the handle of the first data block.
  Footer footer;
  if (!DecodeFooterOf(file, &footer)) return -1;
  test::StringSource source(file);
  Options options;
  BlockContents contents;
  ZlibCompressor zlib;
  ZlibCompressorRaw raw;
  options.compressors[0] = &zlib;
  options.compressors[1] = &raw;
  if (!ReadBlock(&source, options, ReadOptions(), footer.index_handle(), &contents).ok()) {
    return -1;
  }
  // First index entry: shared 0, non_shared, value_length, key, handle.
  Slice entry = contents.data;
  uint32_t shared, non_shared, value_length;
  GetVarint32(&entry, &shared);
  GetVarint32(&entry, &non_shared);
  GetVarint32(&entry, &value_length);
  entry.remove_prefix(non_shared);
  BlockHandle handle;
  int type = -1;
  if (handle.DecodeFrom(&entry).ok()) {
    type = static_cast<unsigned char>(file[handle.offset() + handle.size()]);
  }
  if (contents.heap_allocated) delete[] contents.data.data();
  return type;
}

}  // namespace

TEST_F(TableTest, RoundTrip) {
  const uint32_t seed = test::RandomSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rnd(seed);
  std::unique_ptr<const FilterPolicy> bloom(NewBloomFilterPolicy(10));
  struct Setting {
    Compression write, read;
    int expected_type;
  };
  const Setting settings[] = {
      {kNone, kNone, 0},
      {kRawThenZlib, kRawThenZlib, 4},
      {kZlibThenRaw, kZlibThenRaw, 2},
      {kRawThenZlib, kZlibThenRaw, 4},
      {kZlibThenRaw, kRawThenZlib, 2},
      {kNone, kRawThenZlib, 0},
  };
  for (const Setting& setting : settings) {
    for (uint64_t block_size : {64u, 1024u, 4096u, 65536u}) {
      for (int interval : {1, 3, 16}) {
        for (bool filter : {false, true}) {
          SCOPED_TRACE(testing::Message()
                       << "write " << setting.write << " read " << setting.read
                       << " block_size " << block_size << " interval " << interval
                       << " filter " << filter);
          std::vector<std::string> absent;
          Model model = RandomModel(&rnd, 1 + rnd() % 400, &absent);
          Options options;
          options.block_size = block_size;
          options.block_restart_interval = interval;
          options.filter_policy = filter ? bloom.get() : nullptr;
          SetCompression(&options, setting.write, &zlib_, &raw_);
          std::string file = Build(options, model);
          // The first block holds at least the first entry; a long
          // compressible first value makes it worth compressing.
          if (block_size == 64 && model.begin()->second.size() >= 64) {
            EXPECT_EQ(setting.expected_type, FirstBlockType(file));
          }
          SetCompression(&options, setting.read, &zlib_, &raw_);
          test::StringSource source(file, /*mapped=*/rnd() % 2 == 0);
          ReadOptions ro;
          ro.verify_block_checksums = true;
          Status s = Verify(options, ro, &source, model, absent, true);
          ASSERT_TRUE(s.ok()) << s.ToString();
        }
      }
    }
  }
}

// Tables as the database writes them: internal keys, the internal key
// order (separators shortened on user keys) and the filter over user keys.
TEST_F(TableTest, InternalKeys) {
  const uint32_t seed = test::RandomSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rnd(seed);
  InternalKeyComparator icmp(BytewiseComparator());
  std::unique_ptr<const FilterPolicy> bloom(NewBloomFilterPolicy(10));
  InternalFilterPolicy ipolicy(bloom.get());
  Options options;
  options.comparator = &icmp;
  options.filter_policy = &ipolicy;
  options.block_size = 256;
  options.compressors[0] = &raw_;

  // Several versions of some user keys, newest first as the order wants.
  std::vector<std::pair<std::string, std::string>> entries;
  std::map<std::string, std::string> newest;
  std::set<std::string> user_keys;
  while (user_keys.size() < 300) user_keys.insert(test::RandomString(&rnd, 1 + rnd() % 10));
  SequenceNumber seq = 1;
  for (const std::string& uk : user_keys) {
    const int versions = 1 + rnd() % 3;
    std::vector<std::pair<std::string, std::string>> mine;
    for (int v = 0; v < versions; v++) {
      std::string ikey;
      AppendInternalKey(&ikey, ParsedInternalKey(uk, seq++, kTypeValue));
      mine.emplace_back(ikey, uk + "@" + std::to_string(v));
    }
    for (auto it = mine.rbegin(); it != mine.rend(); ++it) entries.push_back(*it);
    newest[uk] = mine.back().second;
  }
  test::StringSink sink;
  TableBuilder builder(options, &sink);
  for (const auto& e : entries) builder.Add(e.first, e.second);
  ASSERT_TRUE(builder.Finish().ok());
  test::StringSource source(sink.contents());
  Table* raw_table;
  ASSERT_TRUE(Table::Open(options, &source, source.Size(), &raw_table).ok());
  std::unique_ptr<Table> table(raw_table);

  std::unique_ptr<Iterator> it(table->NewIterator(ReadOptions()));
  size_t i = 0;
  for (it->SeekToFirst(); it->Valid(); it->Next(), i++) {
    ASSERT_LT(i, entries.size());
    ASSERT_EQ(entries[i].first, it->key().ToString());
  }
  EXPECT_EQ(entries.size(), i);

  for (const auto& kv : newest) {
    LookupKey lkey(kv.first, kMaxSequenceNumber);
    Lookup l;
    ASSERT_TRUE(RawGet(table.get(), lkey.internal_key(), &l).ok());
    ASSERT_TRUE(l.called);
    EXPECT_EQ(kv.first, ExtractUserKey(l.key).ToString());
    EXPECT_EQ(kv.second, l.value);
  }
  int false_hits = 0;
  for (int n = 0; n < 300; n++) {
    std::string absent = test::RandomString(&rnd, 11 + rnd() % 4);
    LookupKey lkey(absent, kMaxSequenceNumber);
    Lookup l;
    ASSERT_TRUE(RawGet(table.get(), lkey.internal_key(), &l).ok());
    if (l.called && ExtractUserKey(l.key) == Slice(absent)) false_hits++;
  }
  EXPECT_EQ(0, false_hits);
}

TEST_F(TableTest, CompressedBlocksNeedTheirDecompressor) {
  Options options;
  options.block_size = 256;
  options.compressors[0] = &raw_;
  Model model;
  for (int i = 0; i < 100; i++) model["key" + std::to_string(1000 + i)] = std::string(50, 'x');
  std::string file = Build(options, model);
  test::StringSource source(file);
  Options reader;  // No compressors at all.
  Table* table = nullptr;
  Status s = Table::Open(reader, &source, source.Size(), &table);
  if (s.ok()) {
    // The index may have been stored raw; the data blocks are not.
    std::unique_ptr<Table> owner(table);
    std::unique_ptr<Iterator> it(table->NewIterator(ReadOptions()));
    it->SeekToFirst();
    EXPECT_FALSE(it->Valid());
    s = it->status();
  }
  EXPECT_TRUE(s.IsNotSupportedError()) << s.ToString();
}

// A compressor whose compression fails: blocks are stored as they are.
class FailingCompressor : public Compressor {
 public:
  FailingCompressor() : Compressor(9) {}
  void compressImpl(const char*, size_t, std::string&) const override {}
  bool decompress(const char*, size_t, std::string&) const override { return false; }
  bool TryCompress(const char*, size_t, std::string&) const override { return false; }
};

// "Compresses" a block to raw - raw/8 - saving bytes (of filler).
class SizedCompressor : public Compressor {
 public:
  explicit SizedCompressor(size_t saving) : Compressor(11), saving_(saving) {}
  void compressImpl(const char*, size_t length, std::string& output) const override {
    output.append(length - length / 8 - saving_, 'c');
    if (first_raw_ == 0) first_raw_ = length;
  }
  bool decompress(const char*, size_t, std::string&) const override { return false; }

  // Size of the first block given to compressImpl (the first data block).
  mutable size_t first_raw_ = 0;

 private:
  size_t saving_;
};

// Compression is kept only when it saves more than an eighth; only slot 0
// compresses.
TEST_F(TableTest, CompressionAcceptance) {
  struct Case {
    size_t saving;  // bytes below raw - raw/8
    int slot;
    int expected_type;
  };
  const Case cases[] = {{0, 0, 0}, {1, 0, 11}, {1, 1, 0}};
  for (const Case& c : cases) {
    SizedCompressor sized(c.saving);
    Options options;
    options.block_size = 64;
    options.compressors[c.slot] = &sized;
    test::StringSink sink;
    TableBuilder builder(options, &sink);
    for (int i = 0; i < 10; i++) builder.Add("key" + std::to_string(1000 + i), std::string(40, 'x'));
    ASSERT_TRUE(builder.Finish().ok());
    if (c.slot != 0) {
      EXPECT_EQ(0u, sized.first_raw_);  // Never asked to compress.
      EXPECT_EQ(0, FirstBlockType(sink.contents()));
      continue;
    }
    // The first data block starts at 0 and its trailer follows it.
    const size_t raw = sized.first_raw_;
    ASSERT_GT(raw, 0u);
    const size_t stored = c.expected_type == 0 ? raw : raw - raw / 8 - c.saving;
    ASSERT_LT(stored, sink.contents().size());
    EXPECT_EQ(c.expected_type, static_cast<unsigned char>(sink.contents()[stored]));
  }
}

TEST_F(TableTest, CompressionFailureStoresBlockUncompressed) {
  FailingCompressor failing;
  Options options;
  options.block_size = 64;
  options.compressors[0] = &failing;
  Model model;
  for (int i = 0; i < 50; i++) model["key" + std::to_string(1000 + i)] = std::string(30, 'x');
  std::string file = Build(options, model);
  EXPECT_EQ(0, FirstBlockType(file));
  test::StringSource source(file);
  std::vector<std::string> absent = {"key", "key9999"};
  EXPECT_TRUE(Verify(options, ReadOptions(), &source, model, absent, true).ok());
}

TEST_F(TableTest, EmptyTable) {
  std::unique_ptr<const FilterPolicy> bloom(NewBloomFilterPolicy(10));
  for (bool filter : {false, true}) {
    Options options;
    options.filter_policy = filter ? bloom.get() : nullptr;
    std::string file = Build(options, Model());
    // Metaindex (8 bytes, or one entry) + index (8) + trailers + footer,
    // plus a 5-byte filter block and its trailer with a filter.
    if (!filter) {
      EXPECT_EQ(8 + 5 + 8 + 5 + 48u, file.size());
    }
    test::StringSource source(file);
    EXPECT_TRUE(Verify(options, ReadOptions(), &source, Model(), {"a"}, true).ok());
  }
}

TEST_F(TableTest, MisorderedAddIsCorruption) {
  Options options;
  test::StringSink sink;
  TableBuilder builder(options, &sink);
  builder.Add("b", "1");
  builder.Add("a", "2");
  EXPECT_TRUE(builder.status().IsCorruption());
  builder.Add("c", "3");  // Ignored after the error.
  EXPECT_EQ(1u, builder.NumEntries());
  EXPECT_TRUE(builder.Finish().IsCorruption());
  EXPECT_TRUE(sink.contents().empty());

  TableBuilder dup(options, &sink);
  dup.Add("a", "1");
  dup.Add("a", "2");
  EXPECT_TRUE(dup.status().IsCorruption());
  dup.Abandon();
}

TEST_F(TableTest, WriteErrorIsKept) {
  Options options;
  options.block_size = 64;
  for (int fail_after : {0, 1, 2, 5}) {
    test::StringSink sink(fail_after);
    TableBuilder builder(options, &sink);
    for (int i = 0; i < 100; i++) builder.Add("key" + std::to_string(1000 + i), std::string(40, 'v'));
    EXPECT_TRUE(builder.status().IsIOError());
    EXPECT_LT(builder.NumEntries(), 100u);
    EXPECT_TRUE(builder.Finish().IsIOError());
    EXPECT_LE(builder.FileSize(), sink.contents().size());
  }
}

TEST_F(TableTest, ChangeOptions) {
  Options options;
  test::StringSink sink;
  TableBuilder builder(options, &sink);
  Options other = options;
  // A different comparator object is refused even if it orders the same.
  class SameOrder : public Comparator {
   public:
    const char* Name() const override { return "test.SameOrder"; }
    int Compare(const Slice& a, const Slice& b) const override { return a.compare(b); }
    void FindShortestSeparator(std::string*, const Slice&) const override {}
    void FindShortSuccessor(std::string*) const override {}
  } same_order;
  other.comparator = &same_order;
  EXPECT_TRUE(builder.ChangeOptions(other).IsInvalidArgument());
  other.comparator = options.comparator;
  other.block_restart_interval = 1;
  EXPECT_TRUE(builder.ChangeOptions(other).ok());
  builder.Abandon();
}

// A shorter restart interval takes effect in the middle of a data block.
TEST_F(TableTest, ChangeRestartIntervalWithinBlock) {
  Options options;
  options.block_restart_interval = 16;
  Model model;
  test::StringSink sink;
  TableBuilder builder(options, &sink);
  for (int i = 0; i < 20; i++) {
    const std::string key = "key" + std::to_string(100 + i);
    if (i == 10) {
      Options shorter = options;
      shorter.block_restart_interval = 2;
      EXPECT_TRUE(builder.ChangeOptions(shorter).ok());
    }
    builder.Add(key, "v" + key);
    model[key] = "v" + key;
  }
  ASSERT_TRUE(builder.Finish().ok());
  test::StringSource source(sink.contents());
  EXPECT_TRUE(
      Verify(options, ReadOptions(), &source, model, {"key0"}, true).ok());
}

// The filter entry names the policy that built the filter, and the table
// opens without a filter under another policy name or when it has none.
class NamedPolicy : public FilterPolicy {
 public:
  NamedPolicy(const char* name, const FilterPolicy* base) : name_(name), base_(base) {}
  const char* Name() const override { return name_; }
  void CreateFilter(const Slice* keys, int n, std::string* dst) const override {
    base_->CreateFilter(keys, n, dst);
  }
  bool KeyMayMatch(const Slice& key, const Slice& filter) const override {
    return base_->KeyMayMatch(key, filter);
  }

 private:
  const char* name_;
  const FilterPolicy* base_;
};

TEST_F(TableTest, FilterNamesAndBlockReads) {
  std::unique_ptr<const FilterPolicy> bloom(NewBloomFilterPolicy(10));
  NamedPolicy x("test.X", bloom.get()), y("test.Y", bloom.get());
  Model model;
  for (int i = 0; i < 1000; i++) model["key" + std::to_string(100000 + i)] = "v";
  std::vector<std::string> absent;
  for (int i = 0; i < 1000; i++) absent.push_back("key" + std::to_string(100000 + i) + "x");

  struct Case {
    const FilterPolicy* write;
    const FilterPolicy* change_to;  // via ChangeOptions after the first key
    const FilterPolicy* read;
    bool filtered;  // absent keys are ruled out without block reads
  };
  const Case cases[] = {
      {&x, &x, &x, true},   {&x, &x, &y, false},     {nullptr, nullptr, &x, false},
      {&x, &y, &x, true},   {&x, nullptr, &x, true}, {nullptr, &x, &x, false},
  };
  for (const Case& c : cases) {
    Options options;
    options.filter_policy = c.write;
    test::StringSink sink;
    TableBuilder builder(options, &sink);
    bool first = true;
    for (const auto& kv : model) {
      builder.Add(kv.first, kv.second);
      if (first) {
        Options changed = options;
        changed.filter_policy = c.change_to;
        ASSERT_TRUE(builder.ChangeOptions(changed).ok());
        first = false;
      }
    }
    ASSERT_TRUE(builder.Finish().ok());
    Options reader;
    reader.filter_policy = c.read;
    test::StringSource source(sink.contents());
    Table* raw_table;
    ASSERT_TRUE(Table::Open(reader, &source, source.Size(), &raw_table).ok());
    std::unique_ptr<Table> table(raw_table);
    const int reads_after_open = source.reads();
    for (const std::string& key : absent) {
      bool found;
      std::string value;
      ASSERT_TRUE(Get(table.get(), ReadOptions(), key, &found, &value).ok());
      EXPECT_FALSE(found);
    }
    const int block_reads = source.reads() - reads_after_open;
    if (c.filtered) {
      EXPECT_LT(block_reads, 50);
    } else {
      EXPECT_EQ(1000, block_reads);
    }
    for (const auto& kv : model) {
      bool found;
      std::string value;
      ASSERT_TRUE(Get(table.get(), ReadOptions(), kv.first, &found, &value).ok());
      EXPECT_TRUE(found);
    }
  }
}

TEST_F(TableTest, BlockCache) {
  std::unique_ptr<Cache> cache(NewLRUCache(1 << 20));
  Options options;
  options.block_size = 256;
  options.block_cache = cache.get();
  Model model;
  for (int i = 0; i < 200; i++) model["key" + std::to_string(1000 + i)] = std::string(20, 'v');
  std::string file = Build(options, model);
  test::StringSource source1(file), source2(file);
  Table *t1, *t2;
  ASSERT_TRUE(Table::Open(options, &source1, source1.Size(), &t1).ok());
  ASSERT_TRUE(Table::Open(options, &source2, source2.Size(), &t2).ok());
  std::unique_ptr<Table> owner1(t1), owner2(t2);

  auto scan = [](Table* t, const ReadOptions& ro) {
    std::unique_ptr<Iterator> it(t->NewIterator(ro));
    int n = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) n++;
    return n;
  };
  ReadOptions no_fill;
  no_fill.cache_filled_blocks = false;
  int r0 = source1.reads();
  EXPECT_EQ(200, scan(t1, no_fill));
  const int blocks = source1.reads() - r0;
  EXPECT_GT(blocks, 5);
  EXPECT_EQ(200, scan(t1, no_fill));
  EXPECT_EQ(2 * blocks, source1.reads() - r0);  // Nothing was cached.
  EXPECT_EQ(200, scan(t1, ReadOptions()));
  EXPECT_EQ(3 * blocks, source1.reads() - r0);
  EXPECT_EQ(200, scan(t1, ReadOptions()));
  EXPECT_EQ(3 * blocks, source1.reads() - r0);  // All hits.
  // The second table has its own cache id: same offsets, no false hits.
  int r2 = source2.reads();
  EXPECT_EQ(200, scan(t2, ReadOptions()));
  EXPECT_EQ(blocks, source2.reads() - r2);
}

// Each allocation of a scan fails once, in turn: the scan ends by the
// exception, and once the iterator, the table and the cache are gone
// nothing they allocated is left, with blocks read into the cache or not.
TEST_F(TableTest, AllocationFailureDuringAScanLeavesNothing) {
  Model model;
  for (int i = 0; i < 50; i++) {
    model["key" + std::to_string(1000 + i)] = std::string(20, 'v');
  }
  // Scans a new table, its n-th allocation failing (none when n < 0);
  // true if one failed. Compressed blocks are inflated into pooled strings.
  auto scan = [this, &model](bool cached, bool compressed, long n) {
    std::unique_ptr<Cache> cache(cached ? NewLRUCache(1 << 20) : nullptr);
    Options options;
    options.block_size = 256;
    options.block_cache = cache.get();
    SetCompression(&options, compressed ? kRawThenZlib : kNone, &zlib_, &raw_);
    const std::string file = Build(options, model);
    test::StringSource source(file);
    Table* raw_table = nullptr;
    EXPECT_TRUE(Table::Open(options, &source, source.Size(), &raw_table).ok());
    std::unique_ptr<Table> table(raw_table);
    DecompressAllocator pool;
    ReadOptions ro;
    ro.decompress_allocator = &pool;
    int entries = 0;
    test::FailAllocationAfter(n);
    try {
      std::unique_ptr<Iterator> it(table->NewIterator(ro));
      for (it->SeekToFirst(); it->Valid(); it->Next()) entries++;
    } catch (const std::bad_alloc&) {
    }
    const bool failed = test::AllocationFailed();
    if (!failed) {
      EXPECT_EQ(50, entries);
    }
    return failed;
  };
  for (const bool compressed : {false, true}) {
    for (const bool cached : {false, true}) {
      SCOPED_TRACE(cached ? "block cache" : "no block cache");
      SCOPED_TRACE(compressed ? "compressed" : "uncompressed");
      scan(cached, compressed, -1);  // what is made once for good
      bool all_done = false;
      for (long n = 0; !all_done; n++) {
        ASSERT_LT(n, 10000);
        const long live = test::LiveAllocations();
        all_done = !scan(cached, compressed, n);
        EXPECT_EQ(live, test::LiveAllocations()) << "allocation " << n;
      }
    }
  }
}

namespace {

// Stores a block holding "poison" as one byte that inflates to 1 MiB of
// 0xff (a restart count no block of that size can have); every other block
// is left uncompressed.
class PoisonCompressor : public Compressor {
 public:
  static constexpr size_t kInflated = 1 << 20;

  PoisonCompressor() : Compressor(7) {}
  void compressImpl(const char* input, size_t length,
                    std::string& output) const override {
    if (Slice(input, length).ToString().find("poison") != std::string::npos) {
      output.push_back('P');
    } else {
      output.append(input, length);
    }
  }
  bool decompress(const char* input, size_t length,
                  std::string& output) const override {
    if (length != 1 || input[0] != 'P') return false;
    output.append(kInflated, '\xff');
    return true;
  }
};

}  // namespace

// A block the cache keeps is charged for the bytes it holds, also when they
// do not parse as a block: a damaged compressed block can inflate to
// megabytes that would otherwise sit in the cache for free.
TEST_F(TableTest, MalformedCachedBlockIsCharged) {
  PoisonCompressor poison;
  std::unique_ptr<Cache> cache(NewLRUCache(16 << 20));
  Options options;
  options.block_cache = cache.get();
  options.compressors[0] = &poison;
  const std::string file = Build(options, {{"poison", std::string(100, 'v')}});
  test::StringSource source(file);
  Table* raw_table = nullptr;
  ASSERT_TRUE(Table::Open(options, &source, source.Size(), &raw_table).ok());
  std::unique_ptr<Table> table(raw_table);
  EXPECT_EQ(0u, cache->TotalCharge());
  std::unique_ptr<Iterator> it(table->NewIterator(ReadOptions()));
  it->SeekToFirst();
  EXPECT_FALSE(it->Valid());
  EXPECT_TRUE(it->status().IsCorruption()) << it->status().ToString();
  it.reset();
  EXPECT_EQ(PoisonCompressor::kInflated, cache->TotalCharge());
}

// A damaged block that a read without checksum verification put into the
// block cache is not handed to a read that verifies checksums (as
// compactions under strict checks do): that read goes to the file and
// reports the damage. Once a verified copy is cached, every read uses it.
TEST_F(TableTest, VerifiedReadsSkipUnverifiedCachedBlocks) {
  Options options;
  options.block_size = 256;
  const Model model = NumberedModel(100);
  const std::string good = Build(options, model);
  // One byte of the first value: the block still parses.
  std::string damaged = good;
  const size_t at = good.find("value0");
  ASSERT_NE(std::string::npos, at);
  damaged[at] = 'V';
  const std::string first_key = model.begin()->first;

  for (bool damage : {true, false}) {
    SCOPED_TRACE(damage ? "damaged" : "intact");
    std::unique_ptr<Cache> cache(NewLRUCache(1 << 20));
    options.block_cache = cache.get();
    test::StringSource source(damage ? damaged : good);
    Table* raw_table;
    ASSERT_TRUE(Table::Open(options, &source, source.Size(), &raw_table).ok());
    std::unique_ptr<Table> table(raw_table);
    ReadOptions plain, verified;
    verified.verify_block_checksums = true;

    bool found;
    std::string value;
    ASSERT_TRUE(Get(table.get(), plain, first_key, &found, &value).ok());
    ASSERT_TRUE(found);
    EXPECT_EQ(damage ? "Value0" : "value0", value);  // Now cached.

    for (int pass = 0; pass < 2; pass++) {
      const int reads = source.reads();
      Status s = Get(table.get(), verified, first_key, &found, &value);
      std::unique_ptr<Iterator> it(table->NewIterator(verified));
      it->SeekToFirst();
      if (damage) {
        EXPECT_TRUE(s.IsCorruption()) << s.ToString();
        // The scan skips the damaged block and reports it.
        EXPECT_TRUE(!it->Valid() || it->key() != Slice(first_key));
        EXPECT_TRUE(it->status().IsCorruption()) << it->status().ToString();
      } else {
        ASSERT_TRUE(s.ok()) << s.ToString();
        EXPECT_EQ("value0", value);
        ASSERT_TRUE(it->Valid());
        EXPECT_EQ("value0", it->value().ToString());
        // The first verified read replaced the cached block; the second
        // pass is served from the cache.
        EXPECT_EQ(pass == 0 ? 1 : 0, source.reads() - reads);
      }
    }
    // Reads without verification still use the cache.
    const int reads = source.reads();
    ASSERT_TRUE(Get(table.get(), plain, first_key, &found, &value).ok());
    EXPECT_EQ(damage ? "Value0" : "value0", value);
    EXPECT_EQ(0, source.reads() - reads);
  }
}

namespace {

// A block cache that counts the lookups and inserts made on it.
class CountingCache : public Cache {
 public:
  explicit CountingCache(size_t capacity) : base_(NewLRUCache(capacity)) {}
  Handle* Insert(const Slice& key, void* value, size_t charge,
                 void (*deleter)(const Slice& key, void* value)) override {
    inserts++;
    return base_->Insert(key, value, charge, deleter);
  }
  Handle* Lookup(const Slice& key) override {
    lookups++;
    return base_->Lookup(key);
  }
  void Release(Handle* handle) override { base_->Release(handle); }
  void* Value(Handle* handle) override { return base_->Value(handle); }
  void Erase(const Slice& key) override { base_->Erase(key); }
  uint64_t NewId() override { return base_->NewId(); }
  size_t TotalCharge() const override { return base_->TotalCharge(); }

  int lookups = 0;
  int inserts = 0;

 private:
  std::unique_ptr<Cache> base_;
};

}  // namespace

// A mapped table read without any decompressor can only hold uncompressed
// blocks, all used where they lie: the block cache is not even consulted.
// With a decompressor registered, or when blocks are copied out of an
// unmapped file, every block is looked up first.
TEST_F(TableTest, BlockCacheSkippedForBlocksUsedInPlace) {
  struct Case {
    const char* name;
    bool mapped;
    Compression written;
    Compression read;
    bool looked_up;
    bool inserted;
  };
  const Case cases[] = {
      {"mapped, no decompressor", true, kNone, kNone, false, false},
      {"mapped, compressed", true, kRawThenZlib, kRawThenZlib, true, true},
      {"mapped, uncompressed, decompressors", true, kNone, kRawThenZlib, true,
       false},
      {"copied, no decompressor", false, kNone, kNone, true, true},
  };
  std::mt19937 rnd(test::RandomSeed());
  std::vector<std::string> absent;
  const Model model = RandomModel(&rnd, 300, &absent);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingCache cache(1 << 20);
    Options options;
    options.block_size = 256;
    options.block_cache = &cache;
    SetCompression(&options, c.written, &zlib_, &raw_);
    const std::string file = Build(options, model);
    ASSERT_EQ(c.written == kNone, FirstBlockType(file) == 0);
    SetCompression(&options, c.read, &zlib_, &raw_);
    test::StringSource source(file, c.mapped);
    Table* table;
    ASSERT_TRUE(Table::Open(options, &source, source.Size(), &table).ok());
    std::unique_ptr<Table> owner(table);
    const int lookups_at_open = cache.lookups;
    for (int pass = 0; pass < 2; pass++) {
      for (const auto& kv : model) {
        bool found;
        std::string value;
        ASSERT_TRUE(Get(table, ReadOptions(), kv.first, &found, &value).ok());
        ASSERT_TRUE(found) << kv.first;
        ASSERT_EQ(kv.second, value);
      }
      std::unique_ptr<Iterator> it(table->NewIterator(ReadOptions()));
      size_t n = 0;
      for (it->SeekToFirst(); it->Valid(); it->Next()) n++;
      ASSERT_TRUE(it->status().ok());
      ASSERT_EQ(model.size(), n);
    }
    EXPECT_EQ(c.looked_up, cache.lookups > lookups_at_open);
    EXPECT_EQ(c.inserted, cache.inserts > 0);
  }
}

TEST_F(TableTest, ApproximateOffsets) {
  Options options;
  options.block_size = 1024;
  Model model;
  for (int i = 0; i < 1000; i++) model["key" + std::to_string(1000 + i)] = std::string(100, 'v');
  std::string file = Build(options, model);
  test::StringSource source(file);
  Table* raw_table;
  ASSERT_TRUE(Table::Open(options, &source, source.Size(), &raw_table).ok());
  std::unique_ptr<Table> table(raw_table);
  EXPECT_EQ(0u, table->ApproximateOffsetOf("a"));
  uint64_t last = 0;
  for (int i = 0; i < 1000; i += 100) {
    uint64_t off = table->ApproximateOffsetOf("key" + std::to_string(1000 + i));
    EXPECT_GE(off, last);
    // About 106 bytes per entry; an estimate is off by at most a block.
    EXPECT_NEAR(static_cast<double>(i) * 106, static_cast<double>(off), 1200.0);
    last = off;
  }
  const uint64_t end = table->ApproximateOffsetOf("z");
  EXPECT_GT(end, 105000u);
  EXPECT_LT(end, file.size());
}

TEST_F(TableTest, OpenFailures) {
  Options options;
  std::string good = Build(options, Model{{"a", "1"}});
  struct Case {
    const char* name;
    std::string file;
    bool short_reads;
    const char* message;
  };
  std::string bad_index = good;
  // The footer begins with the metaindex handle; damage the index handle's
  // offset varint so that it points past the file.
  {
    Footer footer;
    ASSERT_TRUE(DecodeFooterOf(good, &footer));
    BlockHandle far;
    far.set_offset(1ull << 40);
    far.set_size(8);
    footer.set_index_handle(far);
    std::string enc;
    footer.EncodeTo(&enc);
    bad_index.replace(bad_index.size() - 48, 48, enc);
  }
  std::string huge_index = good;
  {
    Footer footer;
    ASSERT_TRUE(DecodeFooterOf(good, &footer));
    BlockHandle huge;
    huge.set_offset(0);
    huge.set_size(~0ull - 1);
    footer.set_index_handle(huge);
    std::string enc;
    footer.EncodeTo(&enc);
    huge_index.replace(huge_index.size() - 48, 48, enc);
  }
  const Case cases[] = {
      {"47 bytes", std::string(47, 'x'), false, "file is too short to be an sstable"},
      {"48 zeros", std::string(48, '\0'), false, "not an sstable (bad magic number)"},
      {"short footer read", good, true, "truncated footer read"},
      {"index past the file", bad_index, false, "bad block handle"},
      {"index of huge size", huge_index, false, "bad block handle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::StringSource source(c.file);
    source.set_short_reads(c.short_reads);
    Table* table = reinterpret_cast<Table*>(1);
    Status s = Table::Open(options, &source, source.Size(), &table);
    EXPECT_EQ(nullptr, table);
    EXPECT_TRUE(s.IsCorruption());
    EXPECT_EQ(std::string("Corruption: ") + c.message, s.ToString());
  }
}

// Readers on several threads share one table, block cache and buffer pool.
TEST_F(TableTest, ConcurrentReaders) {
  std::unique_ptr<Cache> cache(NewLRUCache(16 << 10));  // Small: evictions.
  std::unique_ptr<const FilterPolicy> bloom(NewBloomFilterPolicy(10));
  Options options;
  options.block_size = 512;
  options.block_cache = cache.get();
  options.filter_policy = bloom.get();
  options.compressors[0] = &raw_;
  Model model;
  for (int i = 0; i < 2000; i++) model["key" + std::to_string(10000 + i)] = std::string(i % 50, 'v');
  std::string file = Build(options, model);
  test::StringSource source(file, /*mapped=*/true);
  Table* raw_table;
  ASSERT_TRUE(Table::Open(options, &source, source.Size(), &raw_table).ok());
  std::unique_ptr<Table> table(raw_table);
  DecompressAllocator pool;
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      ReadOptions ro;
      ro.decompress_allocator = &pool;
      ro.verify_block_checksums = (t % 2) == 0;
      for (int i = t; i < 2000; i += 3) {
        bool found;
        std::string value;
        const std::string key = "key" + std::to_string(10000 + i);
        if (!Get(table.get(), ro, key, &found, &value).ok() || !found ||
            value != model.at(key)) {
          errors++;
        }
      }
      std::unique_ptr<Iterator> it(table->NewIterator(ro));
      size_t n = 0;
      for (it->SeekToFirst(); it->Valid(); it->Next()) n++;
      if (n != model.size() || !it->status().ok()) errors++;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, errors.load());
}

// Damaged tables: with checksums verified every run ends in Corruption (or
// NotSupported for a damaged type byte) or in exactly the right data;
// without, only safety is required. Run under the address sanitizer.
TEST_F(TableTest, CorruptionSweep) {
  const uint32_t seed = test::RandomSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rnd(seed);
  std::unique_ptr<const FilterPolicy> bloom(NewBloomFilterPolicy(10));
  for (Compression c : {kNone, kRawThenZlib, kZlibThenRaw}) {
    std::vector<std::string> absent;
    Model model = RandomModel(&rnd, 50, &absent);
    absent.resize(10);
    Options options;
    options.block_size = 256;
    options.block_restart_interval = 4;
    options.filter_policy = bloom.get();
    options.strict_checks = true;
    SetCompression(&options, c, &zlib_, &raw_);
    const std::string good = Build(options, model);
    SCOPED_TRACE(testing::Message() << "compression " << c << " size " << good.size());

    auto run = [&](const std::string& file, bool verify) {
      test::StringSource source(file);
      Options read_options = options;
      read_options.strict_checks = verify;
      ReadOptions ro;
      ro.verify_block_checksums = verify;
      Status s = Verify(read_options, ro, &source, model, absent, verify);
      if (verify && !s.ok()) {
        EXPECT_TRUE(s.IsCorruption() || s.IsNotSupportedError()) << s.ToString();
      }
    };

    // Every byte of the index, meta blocks and footer at the end; a sample
    // of the data blocks.
    const size_t tail = good.size() > 400 ? good.size() - 400 : 0;
    for (size_t i = rnd() % 3; i < good.size(); i += (i >= tail ? 1 : 1 + rnd() % 4)) {
      std::string damaged = good;
      damaged[i] = static_cast<char>(damaged[i] ^ (1 + rnd() % 255));
      SCOPED_TRACE("byte " + std::to_string(i));
      run(damaged, true);
      run(damaged, false);
      if (testing::Test::HasFailure()) return;
    }
    for (size_t len = 0; len < good.size(); len += (len >= tail ? 1 : 1 + rnd() % 8)) {
      SCOPED_TRACE("length " + std::to_string(len));
      run(good.substr(0, len), true);
      run(good.substr(0, len), false);
      if (testing::Test::HasFailure()) return;
    }
  }
}

namespace {

// A table taken apart into its blocks, so that damaged tables can be put
// back together with valid checksums around the damage: such damage gets
// past checksum verification and reaches the block and filter parsers.
struct TableParts {
  std::string body;  // The file without its footer.
  std::vector<std::string> index_keys;
  std::vector<BlockHandle> data_handles;
  std::vector<std::string> data_contents;  // Uncompressed.
  std::string filter_contents;             // Empty without a filter.
  std::string filter_key;                  // Its metaindex key.
};

std::string ReadContents(const std::string& file, const Options& options,
                         const BlockHandle& handle) {
  test::StringSource source(file);
  ReadOptions ro;
  ro.verify_block_checksums = true;
  BlockContents contents;
  EXPECT_TRUE(ReadBlock(&source, options, ro, handle, &contents).ok());
  std::string result = contents.data.ToString();
  if (contents.heap_allocated) delete[] contents.data.data();
  return result;
}

TableParts TakeApart(const std::string& file, const Options& options) {
  TableParts parts;
  parts.body = file.substr(0, file.size() - Footer::kEncodedLength);
  Footer footer;
  EXPECT_TRUE(DecodeFooterOf(file, &footer));
  const std::string index = ReadContents(file, options, footer.index_handle());
  const std::string meta =
      ReadContents(file, options, footer.metaindex_handle());
  for (const auto& part : {std::make_pair(index, 0), std::make_pair(meta, 1)}) {
    BlockContents contents{Slice(part.first), false, false};
    Block block(contents);
    std::unique_ptr<Iterator> it(block.NewIterator(BytewiseComparator()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      Slice v = it->value();
      BlockHandle handle;
      EXPECT_TRUE(handle.DecodeFrom(&v).ok());
      const std::string contents_read = ReadContents(file, options, handle);
      if (part.second == 0) {
        parts.index_keys.push_back(it->key().ToString());
        parts.data_handles.push_back(handle);
        parts.data_contents.push_back(contents_read);
      } else {
        parts.filter_key = it->key().ToString();
        parts.filter_contents = contents_read;
      }
    }
  }
  return parts;
}

uint64_t RandomLength(std::mt19937* rnd, uint64_t around) {
  switch ((*rnd)() % 6) {
    case 0:
      return 0;
    case 1:
      return around + (*rnd)() % 3 - 1;
    case 2:
      return (*rnd)() % (around + 8);
    case 3:
      return UINT32_MAX - (*rnd)() % 3;
    case 4:
      return ~uint64_t{0} - (*rnd)() % 8;
    default:
      return (uint64_t{1} << ((*rnd)() % 64)) + (*rnd)() % 3 - 1;
  }
}

// Damage to the uncompressed bytes of a block (data, index, metaindex or
// filter): restart counts and offsets, entry headers, the filter's trailer,
// cuts and stray bytes.
void DamageContents(std::mt19937* rnd, std::string* b) {
  const size_t n = b->size();
  switch ((*rnd)() % 8) {
    case 0:  // The restart count, or the filter's offset array start.
      if (n >= 4) {
        EncodeFixed32(&(*b)[n - 4], static_cast<uint32_t>(RandomLength(
                                        rnd, DecodeFixed32(&(*b)[n - 4]))));
      }
      break;
    case 1:  // A restart offset, or a filter offset.
      if (n >= 8) {
        const size_t max = n / 4 - 1;
        const size_t at = n - 4 - 4 * (1 + (*rnd)() % max);
        EncodeFixed32(&(*b)[at], static_cast<uint32_t>(RandomLength(rnd, n)));
      }
      break;
    case 2:  // A varint byte that runs on, in an entry header.
      if (n > 0) (*b)[(*rnd)() % n] = static_cast<char>(0x80 | (*rnd)());
      break;
    case 3:  // The last byte: a filter's base, or the restart count's top.
      if (n > 0) (*b)[n - 1] = static_cast<char>((*rnd)());
      break;
    case 4:
      b->resize((*rnd)() % (n + 1));
      break;
    case 5:
      b->append(test::RandomBytes(rnd, 1 + (*rnd)() % 16));
      break;
    case 6:
      *b = test::RandomBytes(rnd, (*rnd)() % 64);
      break;
    default:
      for (int i = 0; i < 4 && n > 0; i++) {
        (*b)[(*rnd)() % n] = static_cast<char>((*rnd)());
      }
      break;
  }
}

// Appends a block with a valid trailer to body; returns its handle. The
// stored bytes are contents, compressed when a compressor is given; on
// request they are damaged (cut, extended or flipped) or the type byte
// claims another form.
BlockHandle AppendBlock(std::mt19937* rnd, const std::string& contents,
                        const Compressor* compressor, bool damage_stored,
                        std::string* body) {
  std::string stored;
  unsigned char type = 0;
  if (compressor != nullptr) {
    compressor->TryCompress(contents.data(), contents.size(), stored);
    type = compressor->compression_id_;
  } else {
    stored = contents;
  }
  if (damage_stored) {
    switch ((*rnd)() % 5) {
      case 0:
        stored.resize((*rnd)() % (stored.size() + 1));
        break;
      case 1:
        stored.append(test::RandomBytes(rnd, 1 + (*rnd)() % 8));
        break;
      case 2:
        if (!stored.empty()) {
          stored[(*rnd)() % stored.size()] ^=
              static_cast<char>(1 + (*rnd)() % 255);
        }
        break;
      case 3:
        type = type == 0 ? 4 : 0;
        break;
      default:
        type = static_cast<unsigned char>((*rnd)());
        break;
    }
  }
  BlockHandle handle;
  handle.set_offset(body->size());
  handle.set_size(stored.size());
  stored.push_back(static_cast<char>(type));
  const uint32_t crc = crc32c::Value(stored.data(), stored.size());
  body->append(stored);
  PutFixed32(body, crc32c::Mask(crc));
  return handle;
}

}  // namespace

// Damage that keeps every checksum valid: block contents (restart arrays,
// entry headers, filters), compressed streams and type bytes, and handles
// in the index and the footer. Checksums cannot catch it, so only safety is
// required: no crash, no read out of bounds (under the address sanitizer),
// no endless iteration. Fixed seeds.
TEST_F(TableTest, ChecksummedDamage) {
  std::unique_ptr<const FilterPolicy> bloom(NewBloomFilterPolicy(10));
  std::mt19937 rnd(301);
  InternalKeyComparator icmp(BytewiseComparator());
  InternalFilterPolicy ipolicy(bloom.get());
  const Compressor* const compressors[] = {nullptr, &zlib_, &raw_};
  auto lie = [&rnd](BlockHandle* h) {
    if (rnd() % 2 == 0) {
      h->set_offset(RandomLength(&rnd, h->offset()));
    } else {
      h->set_size(RandomLength(&rnd, h->size()));
    }
  };
  for (int setting = 0; setting < 4; setting++) {
    // Internal keys as the database stores them: damage then also reaches
    // the internal key order with keys too short to hold a tag.
    const bool internal = setting == 3;
    const Compression c = setting == 0   ? kNone
                          : setting == 1 ? kZlibThenRaw
                                         : kRawThenZlib;
    std::vector<std::string> absent;
    Model model;
    if (internal) {
      // User keys of one length with one tag: bytewise order is key order.
      std::string tag;
      PutFixed64(&tag, PackSequenceAndType(100, kTypeValue));
      while (model.size() < 60) {
        model["u" + test::RandomString(&rnd, 6) + tag] =
            test::CompressibleString(&rnd, 0.3, rnd() % 120);
      }
      for (int i = 0; i < 10; i++) {
        absent.push_back("v" + test::RandomString(&rnd, 6) + tag);
      }
    } else {
      model = RandomModel(&rnd, 60, &absent);
      absent.resize(10);
    }
    Options options;
    options.block_size = 256;
    options.block_restart_interval = 4;
    options.comparator =
        internal ? static_cast<const Comparator*>(&icmp) : BytewiseComparator();
    options.filter_policy =
        internal ? static_cast<const FilterPolicy*>(&ipolicy) : bloom.get();
    SetCompression(&options, c, &zlib_, &raw_);
    const std::string good = Build(options, model);
    SetCompression(&options, kRawThenZlib, &zlib_, &raw_);  // Reads all.
    const TableParts parts = TakeApart(good, options);
    ASSERT_GT(parts.data_handles.size(), 4u);
    ASSERT_FALSE(parts.filter_contents.empty());

    for (int iteration = 0; iteration < 60; iteration++) {
      SCOPED_TRACE(testing::Message()
                   << "setting " << setting << " iteration " << iteration);
      std::string body = parts.body;
      std::vector<BlockHandle> handles = parts.data_handles;
      std::string filter = parts.filter_contents;
      const int target = rnd() % 7;
      const Compressor* compressor = compressors[rnd() % 3];
      if (target <= 1) {  // A data block's contents or stored bytes.
        const size_t i = rnd() % handles.size();
        std::string contents = parts.data_contents[i];
        if (target == 0) DamageContents(&rnd, &contents);
        handles[i] =
            AppendBlock(&rnd, contents, compressor, target == 1, &body);
      } else if (target == 2) {  // A handle in the index.
        lie(&handles[rnd() % handles.size()]);
      } else if (target == 3) {
        DamageContents(&rnd, &filter);
      }
      // The filter and the metaindex pointing at it.
      const BlockHandle filter_handle =
          AppendBlock(&rnd, filter, nullptr, false, &body);
      std::string handle_encoding;
      filter_handle.EncodeTo(&handle_encoding);
      BlockBuilder meta_builder(&options);
      meta_builder.Add(parts.filter_key, handle_encoding);
      std::string meta = meta_builder.Finish().ToString();
      if (target == 4) DamageContents(&rnd, &meta);
      BlockHandle meta_handle =
          AppendBlock(&rnd, meta, compressor, false, &body);
      // The index.
      Options index_options = options;
      index_options.block_restart_interval = 1;
      BlockBuilder index_builder(&index_options);
      for (size_t i = 0; i < handles.size(); i++) {
        handle_encoding.clear();
        PutVarint64(&handle_encoding, handles[i].offset());
        PutVarint64(&handle_encoding, handles[i].size());
        index_builder.Add(parts.index_keys[i], handle_encoding);
      }
      std::string index = index_builder.Finish().ToString();
      if (target == 5) DamageContents(&rnd, &index);
      BlockHandle index_handle =
          AppendBlock(&rnd, index, compressor, false, &body);
      if (target == 6) lie(rnd() % 2 == 0 ? &meta_handle : &index_handle);
      // The footer, written by hand: the handles may be beyond what the
      // encoder accepts.
      std::string footer;
      PutVarint64(&footer, meta_handle.offset());
      PutVarint64(&footer, meta_handle.size());
      PutVarint64(&footer, index_handle.offset());
      PutVarint64(&footer, index_handle.size());
      footer.resize(2 * BlockHandle::kMaxEncodedLength);
      PutFixed64(&footer, kTableFileMagic);
      const std::string file = body + footer;

      for (int variant = 0; variant < 4; variant++) {
        const bool verify = variant & 1;
        const bool mapped = variant & 2;
        std::unique_ptr<Cache> cache(rnd() % 2 == 0 ? NewLRUCache(4096)
                                                    : nullptr);
        DecompressAllocator pool;
        Options read_options = options;
        read_options.strict_checks = verify;
        read_options.block_cache = cache.get();
        ReadOptions ro;
        ro.verify_block_checksums = verify;
        ro.decompress_allocator = rnd() % 2 == 0 ? &pool : nullptr;
        test::StringSource source(file, mapped);
        Table* raw_table = nullptr;
        if (!Table::Open(read_options, &source, source.Size(), &raw_table)
                 .ok()) {
          continue;
        }
        std::unique_ptr<Table> table(raw_table);
        // Every key and value is copied, so that the sanitizer sees any
        // byte that lies outside its block.
        auto touch = [](const Slice& s) { return s.ToString(); };
        const size_t kMaxSteps = 200000;  // Far more than any damage can yield.
        std::unique_ptr<Iterator> it(table->NewIterator(ro));
        size_t steps = 0;
        for (it->SeekToFirst(); it->Valid() && steps < kMaxSteps;
             it->Next(), steps++) {
          touch(it->key());
          touch(it->value());
        }
        ASSERT_LT(steps, kMaxSteps);
        steps = 0;
        for (it->SeekToLast(); it->Valid() && steps < kMaxSteps;
             it->Prev(), steps++) {
          touch(it->key());
          touch(it->value());
        }
        ASSERT_LT(steps, kMaxSteps);
        for (int seek = 0; seek < 8; seek++) {
          it->Seek(seek % 2 == 0
                       ? absent[rnd() % absent.size()]
                       : std::next(model.begin(), rnd() % model.size())->first);
          for (int step = 0; step < 6 && it->Valid(); step++) {
            touch(it->key());
            touch(it->value());
            if (rnd() % 2 == 0) {
              it->Next();
            } else {
              it->Prev();
            }
          }
        }
        // An offset estimate never lies past the file, whatever the index
        // claims: the database sums them into range sizes.
        for (const auto& kv : model) {
          bool found;
          std::string value;
          Get(table.get(), ro, kv.first, &found, &value);
          EXPECT_LE(table->ApproximateOffsetOf(kv.first), file.size());
        }
        for (const std::string& key : absent) {
          bool found;
          std::string value;
          Get(table.get(), ro, key, &found, &value);
          EXPECT_LE(table->ApproximateOffsetOf(key), file.size());
        }
      }
    }
  }
}

// The filter is read once, at open, and then rules keys out for every read;
// damage to it must surface or cost the filter, never hide a present key
// from a read that verifies checksums.
TEST_F(TableTest, DamagedFilterNeverHidesKeysFromVerifiedReads) {
  std::unique_ptr<const FilterPolicy> bloom(NewBloomFilterPolicy(10));
  Options options;
  options.block_size = 256;
  options.filter_policy = bloom.get();
  const Model model = NumberedModel(200);
  const std::string good = Build(options, model);
  const TableParts parts = TakeApart(good, options);
  const std::string& filter = parts.filter_contents;
  ASSERT_GT(filter.size(), 5u);
  const size_t filter_at = good.find(filter);
  ASSERT_NE(std::string::npos, filter_at);
  // Clear the bit arrays of every filter, keeping the probe counts and the
  // offsets: every present key then looks absent.
  std::string damaged = good;
  const uint32_t array_offset = DecodeFixed32(&filter[filter.size() - 5]);
  for (uint32_t o = array_offset; o + 4 < filter.size() - 1; o += 4) {
    const uint32_t start = DecodeFixed32(&filter[o]);
    const uint32_t limit = DecodeFixed32(&filter[o + 4]);
    for (uint32_t b = start; b + 1 < limit; b++) damaged[filter_at + b] = 0;
  }

  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "lenient");
    Options read_options = options;
    read_options.strict_checks = strict;
    test::StringSource source(damaged);
    Table* raw_table;
    ASSERT_TRUE(
        Table::Open(read_options, &source, source.Size(), &raw_table).ok());
    std::unique_ptr<Table> table(raw_table);
    ReadOptions verified;
    verified.verify_block_checksums = true;
    for (const auto& kv : model) {
      bool found;
      std::string value;
      ASSERT_TRUE(Get(table.get(), verified, kv.first, &found, &value).ok());
      EXPECT_TRUE(found) << kv.first;
      EXPECT_EQ(kv.second, value);
    }
  }
}

// The index is read once, at open, and serves every later read, so damage
// in it must fail the open whatever the checks: a damaged index read as it
// stands sends verified lookups and scans past present keys with an OK
// status.
TEST_F(TableTest, DamagedIndexFailsTheOpen) {
  Options options;
  options.block_size = 256;
  const Model model = NumberedModel(200);
  const std::string good = Build(options, model);
  Footer footer;
  ASSERT_TRUE(DecodeFooterOf(good, &footer));
  const BlockHandle index = footer.index_handle();
  ASSERT_GT(index.size(), 16u);
  // A byte of the first index key (after its three length bytes), and one
  // of a handle further on.
  for (uint64_t at : {index.offset() + 3, index.offset() + index.size() / 2}) {
    std::string damaged = good;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x40);
    for (bool strict : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << "byte " << at << (strict ? " strict" : " lenient"));
      Options read_options = options;
      read_options.strict_checks = strict;
      test::StringSource source(damaged);
      Table* raw_table = nullptr;
      const Status s =
          Table::Open(read_options, &source, source.Size(), &raw_table);
      delete raw_table;
      EXPECT_TRUE(s.IsCorruption()) << s.ToString();
    }
  }
}

}  // namespace orvane
