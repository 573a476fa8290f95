// Tests of the database iterator over a hand-made internal iterator:
// visibility by sequence, deletions, and damaged keys in both directions.

#include "db/db_iter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "db/db_impl.h"
#include "db/dbformat.h"
#include "orvane/comparator.h"
#include "orvane/db.h"
#include "table/testutil_iterator.h"
#include "util/testutil_env.h"

namespace orvane {
namespace {

// Builds an encoded internal key, so each test entry can be given an exact sequence and type.
std::string IKey(const std::string& user_key, SequenceNumber seq,
                 ValueType type) {
  std::string result;
  AppendInternalKey(&result, ParsedInternalKey(user_key, seq, type));
  return result;
}

// The entries under test come from a hand-made vector. The real database in env_ is opened because
// DBIter reports its read samples to a DBImpl, and it must outlive each iterator.
class DBIterTest : public testing::Test {
 protected:
  DBIterTest() {
    Options options;
    options.create_if_missing = true;
    options.env = &env_;
    Status s = DB::Open(options, "/db", &db_);
    EXPECT_TRUE(s.ok()) << s.ToString();
  }
  ~DBIterTest() override { delete db_; }

  // Entries in internal-key order: user key ascending, newest first. The
  // two-byte key cannot be an internal key.
  test::VectorIterator::Entries Entries() {
    return {
        {IKey("a", 1, kTypeValue), "va"},
        {"xy", "damaged"},
        {IKey("b", 2, kTypeValue), "vb"},
        {IKey("c", 3, kTypeDeletion), ""},
        {IKey("c", 1, kTypeValue), "old-c"},
        {IKey("d", 4, kTypeValue), "vd"},
    };
  }

  // The DBIter takes over the VectorIterator, so deleting the returned iterator frees both.
  Iterator* NewIter(SequenceNumber sequence) {
    return NewDBIterator(static_cast<DBImpl*>(db_), BytewiseComparator(),
                         new test::VectorIterator(Entries()), sequence, 0);
  }

  // Ends each entry with a space, which VisibilityBySequence relies on to split the result. No key
  // or value in Entries() contains one.
  static std::string Forward(Iterator* iter) {
    std::string result;
    for (iter->SeekToFirst(); iter->Valid(); iter->Next()) {
      result += iter->key().ToString() + "=" + iter->value().ToString() + " ";
    }
    return result;
  }

  static std::string Backward(Iterator* iter) {
    std::string result;
    for (iter->SeekToLast(); iter->Valid(); iter->Prev()) {
      result += iter->key().ToString() + "=" + iter->value().ToString() + " ";
    }
    return result;
  }

  test::MemEnv env_;
  DB* db_ = nullptr;
};

TEST_F(DBIterTest, VisibilityBySequence) {
  struct Case {
    SequenceNumber sequence;
    const char* forward;
  };
  // The entries of c decide most cases. At sequence 2 its deletion (3) is too new to be seen, so
  // old-c (1) shows through; at 3 the deletion is visible and hides it. At 0 nothing is visible,
  // since the lowest sequence is 1.
  const Case kCases[] = {
      {0, ""},
      {1, "a=va c=old-c "},
      {2, "a=va b=vb c=old-c "},
      {3, "a=va b=vb "},
      {kMaxSequenceNumber, "a=va b=vb d=vd "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sequence);
    Iterator* iter = NewIter(c.sequence);
    EXPECT_EQ(c.forward, Forward(iter));
    std::string backward = Backward(iter);
    // Backward yields the same entries in reverse order.
    std::vector<std::string> f, b;
    // q is the next space and [p, q) one entry: "a=va b=vb " gives "a=va", then "b=vb", and the
    // loop ends when no space is left.
    for (size_t p = 0, q; (q = std::string(c.forward).find(' ', p)) !=
                          std::string::npos;
         p = q + 1) {
      f.push_back(std::string(c.forward).substr(p, q - p));
    }
    for (size_t p = 0, q; (q = backward.find(' ', p)) != std::string::npos;
         p = q + 1) {
      b.push_back(backward.substr(p, q - p));
    }
    std::reverse(b.begin(), b.end());
    EXPECT_EQ(f, b);
    delete iter;
  }
}

TEST_F(DBIterTest, DamagedKeyIsSkippedAndReported) {
  Iterator* iter = NewIter(kMaxSequenceNumber);
  EXPECT_EQ("a=va b=vb d=vd ", Forward(iter));
  EXPECT_TRUE(iter->status().IsCorruption());
  EXPECT_NE(std::string::npos,
            iter->status().ToString().find("corrupted internal key in DBIter"));
  delete iter;

  // Needs a new iterator: DBIter keeps its first corruption status across seeks, so the old one
  // would pass the check below whatever the backward scan did.
  iter = NewIter(kMaxSequenceNumber);
  EXPECT_EQ("d=vd b=vb a=va ", Backward(iter));
  EXPECT_TRUE(iter->status().IsCorruption());
  delete iter;

  // Prev from forward mode steps over the damaged entry between b and a
  // without taking a user key from it.
  iter = NewIter(kMaxSequenceNumber);
  iter->SeekToFirst();
  iter->Next();
  ASSERT_TRUE(iter->Valid());
  EXPECT_EQ("b", iter->key().ToString());
  iter->Prev();
  ASSERT_TRUE(iter->Valid());
  EXPECT_EQ("a", iter->key().ToString());
  EXPECT_EQ("va", iter->value().ToString());
  // The Prev above left the internal iterator before the first entry, with "a" held. Next
  // therefore restarts from the first entry, skips "a" as the held key, passes the damaged entry
  // and stops at "b".
  iter->Next();
  ASSERT_TRUE(iter->Valid());
  EXPECT_EQ("b", iter->key().ToString());
  EXPECT_TRUE(iter->status().IsCorruption());
  delete iter;
}

// With no entries DBIter records no error of its own, so status() must hand through that of the
// internal iterator.
TEST_F(DBIterTest, ErrorOfTheInternalIterator) {
  Iterator* iter = NewDBIterator(
      static_cast<DBImpl*>(db_), BytewiseComparator(),
      new test::VectorIterator({}, Status::IOError("block read failed")),
      kMaxSequenceNumber, 7);
  iter->SeekToFirst();
  EXPECT_FALSE(iter->Valid());
  EXPECT_TRUE(iter->status().IsIOError());
  delete iter;
}

}  // namespace
}  // namespace orvane
