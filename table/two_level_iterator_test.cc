/*
 * Drives the two-level iterator over small in-memory blocks, with a vector iterator as the index
 * and OpenBlock turning each index value into a data iterator. The cases cover walking both ways
 * across empty and failed blocks, reusing a block that is already open, and reporting an index
 * error. A Blocks object supplies the data and counts openings, so it must outlive the iterator
 * that holds its address.
 */
#include "table/two_level_iterator.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvane/options.h"
#include "table/testutil_iterator.h"

namespace orvane {
namespace {

using test::VectorIterator;
typedef VectorIterator::Entries Entries;

// Data blocks by name; the index value names the block. "error" yields an
// error iterator.
struct Blocks {
  std::map<std::string, Entries> blocks;
  int opened = 0;
};

Iterator* OpenBlock(void* arg, const ReadOptions& options, const Slice& value) {
  Blocks* b = static_cast<Blocks*>(arg);
  b->opened++;
  if (value == Slice("error")) {
    return NewErrorIterator(Status::Corruption("damaged block"));
  }
  // The map's operator[] inserts an empty entry for an unknown name, so a mistyped block name acts
  // as an empty block instead of failing.
  return new VectorIterator(b->blocks[value.ToString()]);
}

std::vector<std::string> Keys(Iterator* it, bool forward) {
  std::vector<std::string> r;
  if (forward) {
    for (it->SeekToFirst(); it->Valid(); it->Next()) r.push_back(it->key().ToString());
  } else {
    for (it->SeekToLast(); it->Valid(); it->Prev()) r.push_back(it->key().ToString());
  }
  return r;
}

TEST(TwoLevelIteratorTest, SkipsEmptyAndFailedBlocks) {
  struct Case {
    const char* name;
    Entries index;
    bool expect_error;
  };
  // Each index key is at or after its block's last key and before the next block's first key, as
  // Seek needs: c follows b and precedes x.
  const Case cases[] = {
      {"empty middle block", {{"c", "b1"}, {"e", "empty"}, {"z", "b3"}}, false},
      {"failed middle block", {{"c", "b1"}, {"e", "error"}, {"z", "b3"}}, true},
      {"empty first and last", {{"a", "empty"}, {"c", "b1"}, {"z", "b3"}, {"zz", "empty"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Blocks blocks;
    blocks.blocks["b1"] = {{"a", "1"}, {"b", "2"}};
    blocks.blocks["b3"] = {{"x", "3"}, {"y", "4"}};
    blocks.blocks["empty"] = {};
    std::unique_ptr<Iterator> it(NewTwoLevelIterator(
        new VectorIterator(c.index), &OpenBlock, &blocks, ReadOptions()));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "x", "y"}), Keys(it.get(), true));
    EXPECT_EQ((std::vector<std::string>{"y", "x", "b", "a"}), Keys(it.get(), false));
    // Block b1 has no key at or after c, so Seek crosses the middle block, if there is one, to x.
    // Prev then runs off the front of b3 and returns to b1's last key.
    it->Seek("c");
    ASSERT_TRUE(it->Valid());
    EXPECT_EQ("x", it->key().ToString());
    it->Prev();
    ASSERT_TRUE(it->Valid());
    EXPECT_EQ("b", it->key().ToString());
    it->Seek("zzz");
    EXPECT_FALSE(it->Valid());
    // No data iterator is left after seeking past the end, so the corruption can only come from
    // the status saved when the error iterator was replaced.
    EXPECT_EQ(c.expect_error, it->status().IsCorruption()) << it->status().ToString();
  }
}

TEST(TwoLevelIteratorTest, ReusesOpenBlock) {
  Blocks blocks;
  blocks.blocks["b1"] = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
  std::unique_ptr<Iterator> it(NewTwoLevelIterator(
      new VectorIterator(Entries{{"c", "b1"}}), &OpenBlock, &blocks, ReadOptions()));
  it->Seek("a");
  it->Seek("b");
  it->Seek("c");
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ("c", it->key().ToString());
  // All three targets fall under index key c, so the handle stays the same and only the first Seek
  // opens b1.
  EXPECT_EQ(1, blocks.opened);
}

TEST(TwoLevelIteratorTest, IndexErrorWins) {
  Blocks blocks;
  std::unique_ptr<Iterator> it(NewTwoLevelIterator(
      new VectorIterator(Entries(), Status::IOError("index")), &OpenBlock, &blocks,
      ReadOptions()));
  it->SeekToFirst();
  EXPECT_FALSE(it->Valid());
  EXPECT_TRUE(it->status().IsIOError());
}

}  // namespace
}  // namespace orvane
