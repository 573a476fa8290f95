/*
 * Checks that blocks written by BlockBuilder read back correctly through Block, and that malformed
 * ones are reported as corruption. Well-formed blocks come from the builder and are compared with
 * literal bytes or with a sorted std::map serving as the model; damaged ones are put together by
 * hand from encoded entry headers and restart arrays. Either way the bytes go into a fixture that
 * owns them for as long as the block reads them. Iterators must be deleted before their fixture,
 * which the tests ensure by declaring them after it.
 */
#include "table/block.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "orvane/comparator.h"
#include "orvane/iterator.h"
#include "orvane/options.h"
#include "table/block_builder.h"
#include "table/format.h"
#include "util/coding.h"
#include "util/testutil.h"

namespace orvane {
namespace {

// A Block over a private copy of bytes (not heap-owned by the block).
class BlockFixture {
 public:
  // The slice is taken from bytes_, not from the argument, which has already been moved from. With
  // heap_allocated false the fixture remains the owner of the bytes.
  explicit BlockFixture(std::string bytes) : bytes_(std::move(bytes)) {
    BlockContents contents;
    contents.data = Slice(bytes_);
    contents.cacheable = false;
    contents.heap_allocated = false;
    block_ = std::make_unique<Block>(contents);
  }
  Iterator* NewIterator() { return block_->NewIterator(BytewiseComparator()); }
  Block* block() { return block_.get(); }

 private:
  // Declared before block_ so that it is destroyed after it: the block points into this string.
  std::string bytes_;
  std::unique_ptr<Block> block_;
};

// Three varints in the order an entry starts with. A value below 128 takes one byte, so
// EntryHeader(0, 1, 1) is the three bytes 0, 1, 1, while 0xffffffff takes five.
std::string EntryHeader(uint32_t shared, uint32_t non_shared,
                        uint32_t value_length) {
  std::string r;
  PutVarint32(&r, shared);
  PutVarint32(&r, non_shared);
  PutVarint32(&r, value_length);
  return r;
}

// Block trailer: each offset as four bytes, then their count as four more. Restarts({0}) is
// therefore eight bytes, and the offsets are not checked, so tests can pass bad ones.
std::string Restarts(const std::vector<uint32_t>& restarts) {
  std::string r;
  for (uint32_t x : restarts) PutFixed32(&r, x);
  PutFixed32(&r, static_cast<uint32_t>(restarts.size()));
  return r;
}

TEST(BlockBuilderTest, EmptyBlockIsEightBytesAndNeverValid) {
  Options options;
  BlockBuilder builder(&options);
  EXPECT_TRUE(builder.empty());
  EXPECT_EQ(8u, builder.CurrentSizeEstimate());
  Slice raw = builder.Finish();
  // An empty block still holds one restart offset, 0, followed by the count 1 in little-endian
  // order. The explicit length is needed because the literal contains zero bytes.
  EXPECT_EQ(std::string("\0\0\0\0\1\0\0\0", 8), raw.ToString());

  BlockFixture fixture(raw.ToString());
  std::unique_ptr<Iterator> it(fixture.NewIterator());
  it->SeekToFirst();
  EXPECT_FALSE(it->Valid());
  it->SeekToLast();
  EXPECT_FALSE(it->Valid());
  it->Seek("a");
  EXPECT_FALSE(it->Valid());
  EXPECT_TRUE(it->status().ok());
}

TEST(BlockBuilderTest, RestartPointsAndSizeEstimate) {
  Options options;
  options.block_restart_interval = 16;
  BlockBuilder builder(&options);
  // Sixteen entries exactly fill the first restart interval, key100 to key115, so the next Add has
  // to open the second.
  for (int i = 0; i < 16; i++) {
    builder.Add("key" + std::to_string(100 + i), "v");
  }
  const size_t before = builder.CurrentSizeEstimate();
  // The 17th entry starts a restart block: whole key, plus 4 bytes for its
  // restart offset.
  builder.Add("key116", "v");
  // Three one-byte varints, the six bytes of "key116" and one value byte make 10; with the new
  // restart offset the block grows by 14.
  const size_t entry_size = 3 + 6 + 1;
  EXPECT_EQ(before + entry_size + 4, builder.CurrentSizeEstimate());
  std::string raw = builder.Finish().ToString();
  EXPECT_EQ(raw.size(), before + entry_size + 4);
  // The count is the last four bytes and the last restart offset the four before it, which with
  // two restarts is the second one.
  ASSERT_EQ(2u, DecodeFixed32(raw.data() + raw.size() - 4));
  const uint32_t second_restart = DecodeFixed32(raw.data() + raw.size() - 8);
  EXPECT_EQ(0, raw[second_restart]);  // shared == 0
  EXPECT_EQ(6, raw[second_restart + 1]);

  // Interval 1: every entry whole.
  options.block_restart_interval = 1;
  // The builder reads the interval through its Options pointer, so the change above takes effect
  // without a new builder. Reset is required because Finish was called.
  builder.Reset();
  builder.Add("abc", "1");
  builder.Add("abd", "2");
  raw = builder.Finish().ToString();
  // Each entry is 3 + 3 + 1 = 7 bytes, and "abd" is whole although it shares "ab" with its
  // predecessor. Cutting at 14 leaves out the restart array.
  EXPECT_EQ(std::string("\0\3\1abc1\0\3\1abd2", 14), raw.substr(0, 14));
}

// Builds a block from sorted random entries and checks every movement of
// the iterator against the model.
TEST(BlockTest, RoundTripAgainstModel) {
  const uint32_t seed = test::RandomSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rnd(seed);
  for (int interval : {1, 2, 3, 16, 1000}) {
    for (int n : {1, 2, 17, 300}) {
      SCOPED_TRACE("interval " + std::to_string(interval) + " n " +
                   std::to_string(n));
      std::map<std::string, std::string> model;
      // Loops on the map's size, not a counter, because a repeated key only overwrites its entry.
      // The map also yields the strictly ascending order that Add demands.
      while (static_cast<int>(model.size()) < n) {
        // Shared prefixes are common, so that deltas are exercised; some
        // keys are longer than an iterator keeps without allocating.
        std::string key = test::RandomString(&rnd, rnd() % 4) +
                          (rnd() % 4 == 0 ? std::string(60 + rnd() % 150, 'p')
                                          : std::string()) +
                          test::RandomBytes(&rnd, rnd() % 6);
        model[key] = test::RandomBytes(&rnd, rnd() % (rnd() % 8 == 0 ? 300 : 8));
      }
      Options options;
      options.block_restart_interval = interval;
      BlockBuilder builder(&options);
      for (const auto& kv : model) builder.Add(kv.first, kv.second);
      const size_t estimate = builder.CurrentSizeEstimate();
      BlockFixture fixture(builder.Finish().ToString());
      EXPECT_EQ(estimate, fixture.block()->size());
      std::unique_ptr<Iterator> it(fixture.NewIterator());

      // Forward.
      auto m = model.begin();
      for (it->SeekToFirst(); it->Valid(); it->Next(), ++m) {
        ASSERT_NE(model.end(), m);
        ASSERT_EQ(m->first, it->key().ToString());
        ASSERT_EQ(m->second, it->value().ToString());
      }
      // Catches an iterator that stops early; the check inside the loop catches one that returns
      // too many entries.
      EXPECT_EQ(model.end(), m);
      // Backward.
      auto r = model.rbegin();
      for (it->SeekToLast(); it->Valid(); it->Prev(), ++r) {
        ASSERT_NE(model.rend(), r);
        ASSERT_EQ(r->first, it->key().ToString());
        ASSERT_EQ(r->second, it->value().ToString());
      }
      // A random walk mixing steps back (served from the entries kept of a
      // restart interval) with steps forward and seeks.
      {
        std::vector<std::pair<std::string, std::string>> sorted(model.begin(),
                                                                model.end());
        // pos is the index in sorted where the iterator should stand; each step moves both.
        size_t pos = sorted.size() - 1;
        it->SeekToLast();
        for (int step = 0; step < 400; step++) {
          ASSERT_TRUE(it->Valid());
          ASSERT_EQ(sorted[pos].first, it->key().ToString());
          ASSERT_EQ(sorted[pos].second, it->value().ToString());
          // Of eight outcomes, 0 to 4 step back, 5 and 6 step forward and 7 seeks, so the walk
          // leans backwards.
          const uint32_t r3 = rnd() % 8;
          if (r3 < 5) {
            if (pos == 0) {
              // Stepping off either end must leave the iterator not valid, so it is positioned
              // again before the next round asserts Valid.
              it->Prev();
              ASSERT_FALSE(it->Valid());
              it->SeekToLast();
              pos = sorted.size() - 1;
            } else {
              it->Prev();
              pos--;
            }
          } else if (r3 < 7) {
            if (pos + 1 == sorted.size()) {
              it->Next();
              ASSERT_FALSE(it->Valid());
              it->SeekToFirst();
              pos = 0;
            } else {
              it->Next();
              pos++;
            }
          } else {
            pos = rnd() % sorted.size();
            it->Seek(sorted[pos].first);
          }
        }
      }
      EXPECT_EQ(model.rend(), r);
      // Seek to every key and to random targets.
      for (int i = 0; i < 200; i++) {
        // With 17 entries, rounds 0 to 16 seek to the stored keys in order and the other 183 to
        // random bytes, which may fall between keys or past the last.
        std::string target = i < static_cast<int>(model.size())
                                 ? std::next(model.begin(), i)->first
                                 : test::RandomBytes(&rnd, rnd() % 6);
        it->Seek(target);
        // Seek must land on the first key not less than the target, which is what lower_bound
        // gives; end() corresponds to an iterator that is not valid.
        auto expect = model.lower_bound(target);
        // A one-off lookup finds the same entry.
        std::pair<bool, std::string> found(false, std::string());
        // Find returns OK whether or not an entry exists, so a miss shows only in the callback not
        // having run and found.first still being false.
        ASSERT_TRUE(fixture.block()
                        ->Find(BytewiseComparator(), target, &found,
                               [](void* arg, const Slice& k, const Slice& v) {
                                 auto* f = reinterpret_cast<
                                     std::pair<bool, std::string>*>(arg);
                                 f->first = true;
                                 f->second = k.ToString() + "=" + v.ToString();
                               })
                        .ok());
        ASSERT_EQ(expect != model.end(), found.first);
        if (found.first) {
          ASSERT_EQ(expect->first + "=" + expect->second, found.second);
        }
        if (expect == model.end()) {
          ASSERT_FALSE(it->Valid());
        } else {
          ASSERT_TRUE(it->Valid());
          ASSERT_EQ(expect->first, it->key().ToString());
          // Stepping back right after a Seek must reach the predecessor, or leave the iterator not
          // valid when the seek landed on the first entry.
          if (expect != model.begin()) {
            it->Prev();
            ASSERT_TRUE(it->Valid());
            ASSERT_EQ(std::prev(expect)->first, it->key().ToString());
          } else {
            it->Prev();
            ASSERT_FALSE(it->Valid());
          }
        }
      }
      EXPECT_TRUE(it->status().ok());
    }
  }
}

// Damaged blocks: every case ends not valid with the expected status, and
// (under the address sanitizer) without reading outside the block.
TEST(BlockTest, DamagedBlocks) {
  const std::string good_entry = EntryHeader(0, 1, 1) + "a" + "1";
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;  // Expected status message; null: OK and empty.
  };
  // In the overflow case 0xffffffff + 2 wraps to 1 in 32 bits, so a wrapped sum would seem to fit.
  // The count of 7 would need 28 bytes of offsets where four exist. The offset equal to the
  // entries' size, 5, is just past the last entry, so no entry starts there.
  const Case cases[] = {
      {"three bytes", std::string("\1\0\0", 3), "bad block contents"},
      {"restart count too large",
       std::string(4, '\0') + std::string("\7\0\0\0", 4),
       "bad block contents"},
      {"count zero", std::string(4, '\0'), nullptr},
      {"value past restart array",
       EntryHeader(0, 1, 50) + "a" + "12" + Restarts({0}), "bad entry in block"},
      {"lengths overflowing 32 bits",
       EntryHeader(0, 0xffffffffu, 2) + "ab" + Restarts({0}),
       "bad entry in block"},
      {"shared longer than previous key",
       good_entry + EntryHeader(5, 1, 1) + "b2" + Restarts({0}),
       "bad entry in block"},
      {"restart offset beyond entries",
       good_entry + good_entry.substr(0, 3) + "b2" + Restarts({0, 1000}),
       "bad entry in block"},
      {"restart offset at end of entries",
       good_entry + Restarts({0, static_cast<uint32_t>(good_entry.size())}),
       "bad entry in block"},
      {"truncated header", good_entry + std::string("\0\1", 2) + Restarts({0}),
       "bad entry in block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockFixture fixture(c.bytes);
    std::unique_ptr<Iterator> it(fixture.NewIterator());
    // Walk through everything; the damage is met somewhere.
    it->SeekToFirst();
    while (it->Valid()) it->Next();
    it->SeekToLast();
    while (it->Valid()) it->Prev();
    it->Seek("b");
    while (it->Valid()) it->Next();
    // A one-off lookup reports damage of the block as a whole the same way.
    int calls = 0;
    // The empty target sorts before every other key, so an intact first entry can answer the
    // lookup before later damage is met. That is why the "bad entry in block" cases have no
    // expectation on Find below.
    const Status found = fixture.block()->Find(
        BytewiseComparator(), "", &calls,
        [](void* arg, const Slice&, const Slice&) {
          ++*reinterpret_cast<int*>(arg);
        });
    if (c.message == nullptr) {
      EXPECT_TRUE(found.ok());
      EXPECT_EQ(0, calls);
    } else if (std::string(c.message) == "bad block contents") {
      EXPECT_TRUE(found.IsCorruption());
      EXPECT_EQ(0, calls);
    }
    // Read once after all three walks, so an error met in an earlier one must have persisted or
    // been met again.
    if (c.message == nullptr) {
      EXPECT_TRUE(it->status().ok()) << it->status().ToString();
    } else {
      EXPECT_TRUE(it->status().IsCorruption()) << it->status().ToString();
      EXPECT_NE(std::string::npos, it->status().ToString().find(c.message))
          << it->status().ToString();
    }
  }
}

// A restart point outside the entries must not look like the end of the
// block: the entries before it would be silently lost.
TEST(BlockTest, BadRestartOffsetIsNotSilentEnd) {
  // Both entries are intact and five bytes long, so the second restart should be 5; 9999 is the
  // only damage.
  std::string entries = EntryHeader(0, 1, 1) + "a1" + EntryHeader(0, 1, 1) + "b2";
  BlockFixture fixture(entries + Restarts({0, 9999}));
  std::unique_ptr<Iterator> it(fixture.NewIterator());
  it->SeekToLast();
  EXPECT_FALSE(it->Valid());
  // Not being valid is also how an empty block looks; the status is what tells the two apart.
  EXPECT_TRUE(it->status().IsCorruption());
}

}  // namespace
}  // namespace orvane
