#include "table/filter_block.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvane/filter_policy.h"
#include "util/coding.h"
#include "util/hash.h"

namespace orvane {
namespace {

// An exact filter: the fixed32 hash of every key. Lets the tests tell which
// filter a lookup consulted.
class HashListPolicy : public FilterPolicy {
 public:
  const char* Name() const override { return "test.HashList"; }
  void CreateFilter(const Slice* keys, int n,
                    std::string* dst) const override {
    for (int i = 0; i < n; i++) {
      PutFixed32(dst, Hash(keys[i].data(), keys[i].size(), 1));
    }
  }
  bool KeyMayMatch(const Slice& key, const Slice& filter) const override {
    const uint32_t h = Hash(key.data(), key.size(), 1);
    for (size_t i = 0; i + 4 <= filter.size(); i += 4) {
      if (DecodeFixed32(filter.data() + i) == h) return true;
    }
    return false;
  }
};

std::string Hex(const Slice& s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string r;
  for (size_t i = 0; i < s.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    r.push_back(kDigits[c >> 4]);
    r.push_back(kDigits[c & 15]);
  }
  return r;
}

class FilterBlockTest : public ::testing::Test {
 protected:
  HashListPolicy policy_;
};

TEST_F(FilterBlockTest, EmptyBuilder) {
  FilterBlockBuilder builder(&policy_);
  Slice block = builder.Finish();
  EXPECT_EQ("00000000" "0b", Hex(block));
  FilterBlockReader reader(&policy_, block);
  EXPECT_TRUE(reader.KeyMayMatch(0, "foo"));
  EXPECT_TRUE(reader.KeyMayMatch(100000, "foo"));
}

TEST_F(FilterBlockTest, SingleChunk) {
  FilterBlockBuilder builder(&policy_);
  builder.StartBlock(100);
  builder.AddKey("foo");
  builder.AddKey("bar");
  builder.AddKey("box");
  builder.StartBlock(200);
  builder.AddKey("box");
  builder.StartBlock(300);
  builder.AddKey("hello");
  Slice block = builder.Finish();
  // Five hashes, one offset, the array offset and the base lg.
  EXPECT_EQ(5u * 4 + 4 + 4 + 1, block.size());
  FilterBlockReader reader(&policy_, block);
  for (const char* k : {"foo", "bar", "box", "hello"}) {
    EXPECT_TRUE(reader.KeyMayMatch(100, k)) << k;
  }
  EXPECT_FALSE(reader.KeyMayMatch(100, "missing"));
  EXPECT_FALSE(reader.KeyMayMatch(100, "other"));
}

TEST_F(FilterBlockTest, BlocksInSeveralRanges) {
  FilterBlockBuilder builder(&policy_);
  builder.StartBlock(0);
  builder.AddKey("foo");
  builder.StartBlock(2000);
  builder.AddKey("bar");
  // Filter 1 (offsets 2048..4095) gets no block, filter 2 gets one.
  builder.StartBlock(5000);
  builder.AddKey("box");
  // Filters 3 to 4 are empty; the block at 9000 goes into filter 4.
  builder.StartBlock(9000);
  builder.AddKey("box");
  builder.AddKey("hello");
  Slice block = builder.Finish();

  // Filter 0: foo, bar; 1: empty; 2: box; 3: empty; 4: box, hello.
  const uint32_t array_offset = DecodeFixed32(block.data() + block.size() - 5);
  EXPECT_EQ(5u * 4, array_offset);
  EXPECT_EQ(array_offset + 5 * 4 + 5, block.size());
  const uint32_t expected_offsets[] = {0, 8, 8, 12, 12};
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(expected_offsets[i],
              DecodeFixed32(block.data() + array_offset + 4 * i)) << i;
  }

  FilterBlockReader reader(&policy_, block);
  struct Case {
    uint64_t offset;
    const char* key;
    bool match;
  } cases[] = {
      {0, "foo", true},      {0, "bar", true},     {2000, "foo", true},
      {0, "box", false},     {0, "hello", false},  {3000, "foo", false},
      {3000, "box", false},  {5000, "box", true},  {5000, "foo", false},
      {4096, "box", true},   {6143, "box", true},  {6144, "box", false},
      {9000, "box", true},   {9000, "hello", true}, {9000, "foo", false},
      // Past the last filter: unknown, so a possible match.
      {10240, "nothing", true}, {1 << 30, "x", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.match, reader.KeyMayMatch(c.offset, c.key))
        << c.offset << " " << c.key;
  }
}

TEST_F(FilterBlockTest, WithBloomFilterPolicy) {
  std::unique_ptr<const FilterPolicy> bloom(NewBloomFilterPolicy(10));
  FilterBlockBuilder builder(bloom.get());
  std::vector<std::string> keys;
  for (int i = 0; i < 2000; i++) {
    if (i % 100 == 0) builder.StartBlock(static_cast<uint64_t>(i) * 300);
    keys.push_back("key" + std::to_string(i));
    builder.AddKey(keys.back());
  }
  Slice block = builder.Finish();
  FilterBlockReader reader(bloom.get(), block);
  int false_positives = 0;
  for (int i = 0; i < 2000; i++) {
    const uint64_t offset = static_cast<uint64_t>(i / 100 * 100) * 300;
    ASSERT_TRUE(reader.KeyMayMatch(offset, keys[i])) << i;
    if (reader.KeyMayMatch(offset, "absent" + std::to_string(i))) {
      false_positives++;
    }
  }
  EXPECT_LT(false_positives, 100);
}

// Builds a block by hand: filters, offsets, array offset, base lg.
std::string RawBlock(const std::string& filters,
                     const std::vector<uint32_t>& offsets,
                     uint32_t array_offset, unsigned char base_lg) {
  std::string b = filters;
  for (uint32_t o : offsets) PutFixed32(&b, o);
  PutFixed32(&b, array_offset);
  b.push_back(static_cast<char>(base_lg));
  return b;
}

TEST_F(FilterBlockTest, DamagedBlocksNeverHideKeys) {
  // A filter that holds only "foo"'s hash.
  std::string foo;
  {
    Slice k("foo");
    policy_.CreateFilter(&k, 1, &foo);
  }
  // Sanity: a well-formed block answers "no" for other keys.
  {
    std::string good = RawBlock(foo, {0}, 4, 11);
    FilterBlockReader reader(&policy_, good);
    ASSERT_TRUE(reader.KeyMayMatch(0, "foo"));
    ASSERT_FALSE(reader.KeyMayMatch(0, "bar"));
  }
  struct Case {
    const char* what;
    std::string block;
  } cases[] = {
      {"empty", ""},
      {"four bytes", std::string("\0\0\0\0", 4)},
      {"array offset past the end", RawBlock(foo, {0}, 9, 11)},
      {"array offset far past the end", RawBlock(foo, {0}, 0xffffffff, 11)},
      {"start after limit", RawBlock(foo + foo, {6, 2, 2}, 8, 11)},
      {"limit past the filters", RawBlock(foo, {0}, 2, 11)},
      // An empty filter whose offsets lie beyond the filters: impossible in
      // a sound block, so no proof of absence.
      {"empty filter past the filters", RawBlock(foo, {100, 100}, 4, 11)},
      {"base lg 64", RawBlock(foo, {0}, 4, 64)},
      {"base lg 255", RawBlock(foo, {0}, 4, 255)},
  };
  for (const Case& c : cases) {
    FilterBlockReader reader(&policy_, c.block);
    // Offset 0 reads the first offset pair; the last goes past the array.
    for (uint64_t offset : {uint64_t{0}, ~uint64_t{0}}) {
      EXPECT_TRUE(reader.KeyMayMatch(offset, "bar"))
          << c.what << " at " << offset;
    }
  }
}

}  // namespace
}  // namespace orvane
