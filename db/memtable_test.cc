#include "db/memtable.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "db/dbformat.h"
#include "db/write_batch_internal.h"
#include "gtest/gtest.h"
#include "orvane/comparator.h"
#include "orvane/iterator.h"
#include "orvane/write_batch.h"
#include "util/coding.h"
#include "util/logging.h"
#include "util/testutil.h"

namespace orvane {
namespace {

std::string IKey(const std::string& user_key, uint64_t seq, ValueType t) {
  std::string r;
  AppendInternalKey(&r, ParsedInternalKey(user_key, seq, t));
  return r;
}

// Every entry of mem as "internal key debug string => value".
std::vector<std::string> Dump(MemTable* mem) {
  std::vector<std::string> out;
  std::unique_ptr<Iterator> it(mem->NewIterator());
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    InternalKey k;
    k.DecodeFrom(it->key());
    out.push_back(k.DebugString() + " => " + it->value().ToString());
  }
  return out;
}

// Holds the memtable's one reference for the duration of a test.
class MemTableTest : public testing::Test {
 protected:
  MemTableTest() : icmp_(BytewiseComparator()), mem_(new MemTable(icmp_)) {
    mem_->Ref();
  }
  ~MemTableTest() override { mem_->Unref(); }

  // The result of Get as text: "value:<v>", "deleted" or "absent".
  std::string Get(const std::string& key, SequenceNumber seq) {
    LookupKey lk(key, seq);
    std::string value = "untouched";
    Status s;
    if (!mem_->Get(lk, &value, &s)) {
      EXPECT_EQ("untouched", value);
      EXPECT_TRUE(s.ok());
      return "absent";
    }
    if (s.IsNotFound()) {
      EXPECT_EQ("NotFound: ", s.ToString());
      return "deleted";
    }
    EXPECT_TRUE(s.ok());
    return "value:" + value;
  }

  std::vector<std::string> Contents() { return Dump(mem_); }

  InternalKeyComparator icmp_;
  MemTable* mem_;
};

TEST_F(MemTableTest, FreshMemTable) {
  // The first arena block, which holds the skip list's head node.
  EXPECT_EQ(4104u, mem_->ApproximateMemoryUsage());
  EXPECT_EQ("absent", Get("k", kMaxSequenceNumber));
  std::unique_ptr<Iterator> it(mem_->NewIterator());
  it->SeekToFirst();
  EXPECT_FALSE(it->Valid());
  it->SeekToLast();
  EXPECT_FALSE(it->Valid());
  it->Seek(IKey("k", 1, kTypeValue));
  EXPECT_FALSE(it->Valid());
}

TEST_F(MemTableTest, EntryEncoding) {
  mem_->Add(5, kTypeValue, "k", "");
  std::unique_ptr<Iterator> it(mem_->NewIterator());
  it->SeekToFirst();
  ASSERT_TRUE(it->Valid());
  // key() views the entry in place: the byte before it is the length, and
  // the value's length follows the tag.
  const char* entry = it->key().data() - 1;
  // 11 bytes: length 9, the key, the 8-byte tag, value length 0.
  EXPECT_EQ(std::string("\x09k\x01\x05\x00\x00\x00\x00\x00\x00\x00", 11),
            std::string(entry, 11));
  EXPECT_EQ(IKey("k", 5, kTypeValue), it->key().ToString());
  EXPECT_EQ("", it->value().ToString());
  // 12 bytes of entry plus a node of height h (8 + 8h) fit the first block.
  EXPECT_EQ(4104u, mem_->ApproximateMemoryUsage());
}

TEST_F(MemTableTest, GetSeesNewestVisibleEntry) {
  mem_->Add(10, kTypeValue, "key", "x");
  mem_->Add(20, kTypeDeletion, "key", "");
  mem_->Add(30, kTypeValue, "key", "y");
  mem_->Add(12, kTypeValue, "kez", "other");
  mem_->Add(7, kTypeValue, "ke", "short");
  mem_->Add(8, kTypeValue, "", "empty key");
  struct Case {
    std::string key;
    SequenceNumber seq;
    std::string want;
  };
  const Case cases[] = {
      {"key", 5, "absent"},    {"key", 10, "value:x"},
      {"key", 15, "value:x"},  {"key", 19, "value:x"},
      {"key", 20, "deleted"},  {"key", 25, "deleted"},
      {"key", 30, "value:y"},  {"key", kMaxSequenceNumber, "value:y"},
      {"kez", 11, "absent"},   {"kez", 12, "value:other"},
      {"ke", 100, "value:short"},
      {"", 8, "value:empty key"},
      {"", 7, "absent"},
      // Between, before and after the stored user keys.
      {"kex", 100, "absent"},  {"a", 100, "absent"},
      {"zzz", 100, "absent"},  {"keyy", 100, "absent"},
      {"k", 100, "absent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " @ " + std::to_string(c.seq));
    EXPECT_EQ(c.want, Get(c.key, c.seq));
  }
}

TEST_F(MemTableTest, GetWithNullValue) {
  mem_->Add(3, kTypeValue, "live", "v");
  mem_->Add(4, kTypeDeletion, "dead", "");
  Status s;
  EXPECT_TRUE(mem_->Get(LookupKey("live", 3), nullptr, &s));
  EXPECT_TRUE(s.ok());
  EXPECT_TRUE(mem_->Get(LookupKey("dead", 9), nullptr, &s));
  EXPECT_TRUE(s.IsNotFound());
  Status untouched;
  EXPECT_FALSE(mem_->Get(LookupKey("none", 9), nullptr, &untouched));
  EXPECT_TRUE(untouched.ok());
}

TEST_F(MemTableTest, IterationOrderAndSeek) {
  mem_->Add(1, kTypeValue, "b", "b1");
  mem_->Add(5, kTypeDeletion, "b", "");
  mem_->Add(3, kTypeValue, "b", "b3");
  mem_->Add(2, kTypeValue, "a", "a2");
  mem_->Add(4, kTypeValue, "c", std::string(300, 'c'));
  const std::vector<std::string> want = {
      "'a' @ 2 : 1 => a2", "'b' @ 5 : 0 => ", "'b' @ 3 : 1 => b3",
      "'b' @ 1 : 1 => b1", "'c' @ 4 : 1 => " + std::string(300, 'c')};
  EXPECT_EQ(want, Contents());

  std::unique_ptr<Iterator> it(mem_->NewIterator());
  // The newest entry of a user key.
  it->Seek(IKey("b", kMaxSequenceNumber, kValueTypeForSeek));
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(IKey("b", 5, kTypeDeletion), it->key().ToString());
  // The newest entry at or below a sequence.
  it->Seek(IKey("b", 4, kValueTypeForSeek));
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(IKey("b", 3, kTypeValue), it->key().ToString());
  it->Prev();
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(IKey("b", 5, kTypeDeletion), it->key().ToString());
  it->Seek(IKey("bb", kMaxSequenceNumber, kValueTypeForSeek));
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ("c", ExtractUserKey(it->key()).ToString());
  it->Seek(IKey("d", kMaxSequenceNumber, kValueTypeForSeek));
  EXPECT_FALSE(it->Valid());
  it->SeekToLast();
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(IKey("c", 4, kTypeValue), it->key().ToString());
  it->SeekToFirst();
  it->Prev();
  EXPECT_FALSE(it->Valid());
}

// Orders user keys backwards, to show that the memtable orders and matches
// user keys by the comparator it was given.
class ReverseComparator : public Comparator {
 public:
  int Compare(const Slice& a, const Slice& b) const override {
    return -a.compare(b);
  }
  const char* Name() const override { return "test.Reverse"; }
  void FindShortestSeparator(std::string*, const Slice&) const override {}
  void FindShortSuccessor(std::string*) const override {}
};

TEST(MemTableComparatorTest, UsesTheUserComparator) {
  ReverseComparator reverse;
  MemTable* mem = new MemTable(InternalKeyComparator(&reverse));
  mem->Ref();
  mem->Add(1, kTypeValue, "a", "1");
  mem->Add(2, kTypeValue, "c", "2");
  mem->Add(3, kTypeValue, "b", "3");
  std::unique_ptr<Iterator> it(mem->NewIterator());
  std::string order;
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    order += ExtractUserKey(it->key()).ToString();
  }
  EXPECT_EQ("cba", order);
  std::string value;
  Status s;
  EXPECT_TRUE(mem->Get(LookupKey("b", 10), &value, &s));
  EXPECT_EQ("3", value);
  EXPECT_FALSE(mem->Get(LookupKey("bb", 10), &value, &s));
  it.reset();
  mem->Unref();
}

// Counts deletions through a cleanup, as the database releases a memtable
// that an iterator pinned.
TEST(MemTableRefTest, LastUnrefDeletes) {
  InternalKeyComparator icmp(BytewiseComparator());
  MemTable* mem = new MemTable(icmp);
  mem->Ref();
  mem->Ref();
  mem->Add(1, kTypeValue, "k", "v");
  Iterator* it = mem->NewIterator();
  it->RegisterCleanup(
      [](void* arg, void*) { static_cast<MemTable*>(arg)->Unref(); }, mem,
      nullptr);
  mem->Unref();  // The iterator's reference keeps it alive.
  it->SeekToFirst();
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ("v", it->value().ToString());
  delete it;  // Drops the last reference; the sanitizer build checks leaks.
}

TEST_F(MemTableTest, InsertIntoAppliesConsecutiveSequences) {
  WriteBatch batch;
  WriteBatchInternal::SetSequence(&batch, 100);
  batch.Put("foo", "bar");
  batch.Delete("box");
  batch.Put("baz", "boo");
  ASSERT_TRUE(WriteBatchInternal::InsertInto(&batch, mem_).ok());
  EXPECT_EQ((std::vector<std::string>{"'baz' @ 102 : 1 => boo",
                                      "'box' @ 101 : 0 => ",
                                      "'foo' @ 100 : 1 => bar"}),
            Contents());
  EXPECT_EQ("deleted", Get("box", 101));
  EXPECT_EQ("value:bar", Get("foo", 100));
}

TEST_F(MemTableTest, InsertIntoFailures) {
  std::string header;
  PutFixed64(&header, 50);
  PutFixed32(&header, 3);
  const std::string put_a = std::string("\x01\x01" "a" "\x01" "1", 5);
  struct Case {
    std::string contents;
    std::string status;
    std::vector<std::string> applied;
  };
  const Case cases[] = {
      {header + put_a + std::string("\x01\x01" "b" "\x09", 4),
       "Corruption: bad WriteBatch Put", {"'a' @ 50 : 1 => 1"}},
      {header + put_a + std::string("\x00", 1),
       "Corruption: bad WriteBatch Delete", {"'a' @ 50 : 1 => 1"}},
      {header + put_a + std::string("\x07", 1),
       "Corruption: unknown WriteBatch tag", {"'a' @ 50 : 1 => 1"}},
      {header + put_a + std::string("\x00\x01" "b", 3),
       "Corruption: WriteBatch has wrong count",
       {"'a' @ 50 : 1 => 1", "'b' @ 51 : 0 => "}},
  };
  InternalKeyComparator icmp(BytewiseComparator());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    MemTable* mem = new MemTable(icmp);
    mem->Ref();
    WriteBatch b;
    WriteBatchInternal::SetContents(&b, c.contents);
    Status s = WriteBatchInternal::InsertInto(&b, mem);
    EXPECT_EQ(c.status, s.ToString());
    // Records before the failure stay applied.
    EXPECT_EQ(c.applied, Dump(mem));
    mem->Unref();
  }

  // Eleven bytes: nothing is read past them and nothing is added.
  WriteBatch b;
  static_assert(sizeof(WriteBatch) == sizeof(std::string),
                "WriteBatch holds exactly one string");
  *reinterpret_cast<std::string*>(&b) = std::string(11, '\x01');
  EXPECT_EQ("Corruption: malformed WriteBatch (too small)",
            WriteBatchInternal::InsertInto(&b, mem_).ToString());
  EXPECT_TRUE(Contents().empty());
}

// Random batches of puts and deletes at increasing sequence numbers, then
// Get and iteration at random sequence numbers, against a model.
TEST_F(MemTableTest, RandomizedAgainstModel) {
  const uint32_t seed = test::RandomSeed();
  std::printf("seed %u (TEST_RANDOM_SEED)\n", seed);
  std::mt19937 rnd(seed);

  // A small key space so that user keys repeat, with empty, binary and
  // prefix-related keys.
  std::vector<std::string> keys = {"", "a", "aa", "ab", std::string("a\0", 2),
                                    "\xff", "\xff\xff", "b"};
  for (int i = 0; i < 40; i++) {
    keys.push_back(test::RandomBytes(&rnd, 1 + rnd() % 12));
  }
  // Keys whose length prefix takes one byte (the comparator's short path)
  // and two, the first of those at 120 bytes, next to each other in order.
  for (size_t length : {119, 120, 130}) {
    keys.push_back(std::string(length, 'k'));
    keys.push_back(std::string(length, 'k') + "\x80");
  }

  // Model: user key -> sequence -> value, or no value for a deletion.
  struct Entry {
    bool deleted;
    std::string value;
  };
  std::map<std::string, std::map<SequenceNumber, Entry>> model;

  SequenceNumber seq = 1 + rnd() % 1000;
  const SequenceNumber first_seq = seq;
  const int kBatches = 300;
  for (int b = 0; b < kBatches; b++) {
    WriteBatch batch;
    WriteBatchInternal::SetSequence(&batch, seq);
    const int n = 1 + rnd() % 8;
    for (int i = 0; i < n; i++) {
      const std::string& key = keys[rnd() % keys.size()];
      if (rnd() % 4 == 0) {
        batch.Delete(key);
        model[key][seq + i] = Entry{true, ""};
      } else {
        size_t len = (rnd() % 20 == 0) ? 1000 + rnd() % 3000 : rnd() % 150;
        std::string value = test::RandomBytes(&rnd, len);
        batch.Put(key, value);
        model[key][seq + i] = Entry{false, value};
      }
    }
    ASSERT_TRUE(WriteBatchInternal::InsertInto(&batch, mem_).ok());
    seq += n;
    // Sometimes skip sequence numbers, as a database with snapshots would
    // see nothing in between.
    if (rnd() % 10 == 0) seq += rnd() % 5;
  }
  const SequenceNumber last_seq = seq - 1;

  // The newest entry at or below snapshot, as Get reports it.
  auto model_get = [&](const std::string& key, SequenceNumber snapshot) {
    auto k = model.find(key);
    if (k == model.end()) return std::string("absent");
    auto e = k->second.upper_bound(snapshot);
    if (e == k->second.begin()) return std::string("absent");
    --e;
    return e->second.deleted ? std::string("deleted")
                             : "value:" + e->second.value;
  };
  auto random_snapshot = [&]() -> SequenceNumber {
    switch (rnd() % 4) {
      case 0:
        return kMaxSequenceNumber;
      case 1:
        return rnd() % first_seq;  // Before everything.
      default:
        return first_seq + rnd() % (last_seq - first_seq + 2);
    }
  };

  // Point lookups, also for keys never written.
  for (int i = 0; i < 3000; i++) {
    SequenceNumber snapshot = random_snapshot();
    std::string key = (rnd() % 10 == 0) ? test::RandomBytes(&rnd, rnd() % 4)
                                        : keys[rnd() % keys.size()];
    ASSERT_EQ(model_get(key, snapshot), Get(key, snapshot))
        << "key " << EscapeString(key) << " at " << snapshot;
  }

  // The iterator yields every entry: user key ascending, then newest first.
  std::vector<std::string> expected;
  for (const auto& k : model) {
    for (auto e = k.second.rbegin(); e != k.second.rend(); ++e) {
      expected.push_back(IKey(k.first, e->first,
                              e->second.deleted ? kTypeDeletion : kTypeValue) +
                         "=" + e->second.value);
    }
  }
  std::vector<std::string> actual;
  std::unique_ptr<Iterator> it(mem_->NewIterator());
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    actual.push_back(it->key().ToString() + "=" + it->value().ToString());
  }
  ASSERT_EQ(expected, actual);
  // And backwards.
  std::vector<std::string> backwards;
  for (it->SeekToLast(); it->Valid(); it->Prev()) {
    backwards.push_back(it->key().ToString() + "=" + it->value().ToString());
  }
  ASSERT_EQ(std::vector<std::string>(expected.rbegin(), expected.rend()),
            backwards);

  // The view at a snapshot, as a reader at that sequence would assemble it
  // from the iterator: for each user key the newest entry at or below the
  // snapshot, deletions hiding it.
  for (int round = 0; round < 30; round++) {
    const SequenceNumber snapshot = random_snapshot();
    std::map<std::string, std::string> want;
    for (const auto& k : model) {
      std::string r = model_get(k.first, snapshot);
      if (r.compare(0, 6, "value:") == 0) want[k.first] = r.substr(6);
    }
    std::map<std::string, std::string> got;
    std::string current;
    bool have_current = false;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      ParsedInternalKey p;
      ASSERT_TRUE(ParseInternalKey(it->key(), &p));
      if (p.sequence > snapshot) continue;
      if (have_current && p.user_key == current) continue;  // Older entry.
      current = p.user_key.ToString();
      have_current = true;
      if (p.type == kTypeValue) got[current] = it->value().ToString();
    }
    ASSERT_EQ(want, got) << "snapshot " << snapshot;

    // Seeking to a key at the snapshot lands on its newest visible entry.
    const std::string& key = keys[rnd() % keys.size()];
    it->Seek(IKey(key, snapshot,
                  kValueTypeForSeek));
    std::string r = model_get(key, snapshot);
    if (r == "absent") {
      ASSERT_TRUE(!it->Valid() || ExtractUserKey(it->key()) != key);
    } else {
      ASSERT_TRUE(it->Valid());
      ParsedInternalKey p;
      ASSERT_TRUE(ParseInternalKey(it->key(), &p));
      ASSERT_EQ(key, p.user_key.ToString());
      ASSERT_LE(p.sequence, snapshot);
      ASSERT_EQ(r == "deleted", p.type == kTypeDeletion);
    }
  }
}

// One writer adds entries while readers look them up without a lock: a
// reader that learns an entry was added must find its whole value.
TEST(MemTableConcurrencyTest, ReadersSeeWholeEntries) {
  InternalKeyComparator icmp(BytewiseComparator());
  MemTable* mem = new MemTable(icmp);
  mem->Ref();
  const int kEntries = 20000;
  std::atomic<int> added(0);
  auto value_of = [](int i) { return std::string(i % 200, 'a' + i % 26); };
  auto key_of = [](int i) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%08d", (i * 7919) % 100000);
    return std::string(buf);
  };
  std::atomic<int> errors(0);
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&, r] {
      std::mt19937 rnd(r);
      while (added.load(std::memory_order_acquire) < kEntries) {
        const int n = added.load(std::memory_order_acquire);
        if (n == 0) continue;
        const int i = rnd() % n;
        std::string value;
        Status s;
        if (!mem->Get(LookupKey(key_of(i), kMaxSequenceNumber), &value, &s) ||
            value != value_of(i)) {
          errors.fetch_add(1);
        }
        (void)mem->ApproximateMemoryUsage();
      }
    });
  }
  for (int i = 0; i < kEntries; i++) {
    mem->Add(i + 1, kTypeValue, key_of(i), value_of(i));
    added.store(i + 1, std::memory_order_release);
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(0, errors.load());
  mem->Unref();
}

}  // namespace
}  // namespace orvane
