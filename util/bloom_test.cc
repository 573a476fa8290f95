/*
 * Checks the bloom filter policy through its public interface: the stored byte layout, the probe
 * count derived from the bits per key, odd filters, and the match quality at many sizes. The
 * fixture owns a policy with 10 bits per key; Build replaces filter_, and Matches and
 * FalsePositiveRate query whatever was built last.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "orvane/filter_policy.h"
#include "orvane/slice.h"
#include "util/coding.h"

namespace orvane {
namespace {

// Worked out independently from the encoding for the keys "hello" and "world".
const char kGoldenHelloWorld[] = "114000414410401006";

std::string Key(int i) {
  std::string k;
  PutFixed32(&k, static_cast<uint32_t>(i));
  return k;
}

int NextLength(int length) {
  if (length < 10) return length + 1;
  if (length < 100) return length + 10;
  if (length < 1000) return length + 100;
  return length + 1000;
}

class BloomTest : public ::testing::Test {
 protected:
  explicit BloomTest(int bits_per_key = 10)
      : policy_(NewBloomFilterPolicy(bits_per_key)) {}

  void Build(const std::vector<std::string>& keys) {
    std::vector<Slice> slices(keys.begin(), keys.end());
    // CreateFilter appends, so without clearing, the bytes of an earlier filter would stay in
    // front. The slices point into keys, which must live until the call returns.
    filter_.clear();
    policy_->CreateFilter(slices.data(), static_cast<int>(slices.size()),
                          &filter_);
  }

  bool Matches(const Slice& key) const {
    return policy_->KeyMayMatch(key, filter_);
  }

  double FalsePositiveRate() const {
    int hits = 0;
    for (int i = 0; i < 10000; i++) {
      // Tests build filters from numbers below 10000, so these numbers from 1000000001 up were
      // never added and each hit is a false positive.
      if (Matches(Key(i + 1000000000))) hits++;
    }
    return hits / 10000.0;
  }

  std::unique_ptr<const FilterPolicy> policy_;
  std::string filter_;
};

TEST_F(BloomTest, NameAndEncoding) {
  EXPECT_STREQ("orvane.BuiltinBloomFilter2", policy_->Name());

  // One key: the 64-bit minimum array plus the probe count 6.
  Build({"hello"});
  ASSERT_EQ(9u, filter_.size());
  EXPECT_EQ(6, filter_[8]);
  EXPECT_TRUE(Matches("hello"));

  // The encoding is stored in tables: keep these bytes stable.
  Build({"hello", "world"});
  std::string hex;
  // Unsigned, since a negative char would be widened and print more than two digits.
  for (unsigned char c : filter_) {
    char buf[3];
    std::snprintf(buf, sizeof(buf), "%02x", c);
    hex += buf;
  }
  EXPECT_EQ(kGoldenHelloWorld, hex);

  // Appends: existing bytes in dst stay.
  std::string dst = "xy";
  Slice k("a");
  policy_->CreateFilter(&k, 1, &dst);
  // The 2 bytes already there, 8 bytes of bits and 1 probe count.
  EXPECT_EQ(11u, dst.size());
  EXPECT_EQ("xy", dst.substr(0, 2));
}

TEST_F(BloomTest, ProbeCounts) {
  struct Case {
    int bits_per_key;
    // The product with 0.69 is truncated, then held between 1 and 30: 3 gives 2.07 and so 2, 43
    // gives 29.67 and so 29, 100 gives 69 and so 30. A negative setting counts as 0 bits and still
    // gets one probe.
    int k;
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {10, 6}, {20, 13},
               {43, 29}, {44, 30}, {100, 30}, {-5, 1}};
  for (const Case& c : cases) {
    std::unique_ptr<const FilterPolicy> p(NewBloomFilterPolicy(c.bits_per_key));
    std::string f;
    Slice k("key");
    p->CreateFilter(&k, 1, &f);
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(c.k, static_cast<unsigned char>(f.back())) << c.bits_per_key;
    EXPECT_TRUE(p->KeyMayMatch(k, f));
  }
}

TEST_F(BloomTest, DegenerateFilters) {
  EXPECT_FALSE(policy_->KeyMayMatch("a", Slice()));
  EXPECT_FALSE(policy_->KeyMayMatch("a", Slice("\x06", 1)));
  // No keys at all: the array is empty of bits.
  Build({});
  EXPECT_EQ(9u, filter_.size());
  EXPECT_FALSE(Matches("hello"));
  EXPECT_FALSE(Matches(""));
  // Probe counts above 30 are reserved and match everything.
  for (int k : {31, 64, 255}) {
    // With no bit set, any count from 1 to 30 would reject the key, so a match shows that the
    // reserved-count branch was taken.
    std::string f(8, '\0');
    f.push_back(static_cast<char>(k));
    EXPECT_TRUE(policy_->KeyMayMatch("anything", f)) << k;
  }
}

TEST_F(BloomTest, EveryKeyMatchesAndFalsePositivesAreRare) {
  int mediocre = 0;
  int good = 0;
  for (int length = 1; length <= 10000; length = NextLength(length)) {
    std::vector<std::string> keys;
    for (int i = 0; i < length; i++) keys.push_back(Key(i));
    Build(keys);
    ASSERT_LE(filter_.size(), static_cast<size_t>(length * 10 / 8 + 40))
        << length;
    for (const std::string& k : keys) {
      ASSERT_TRUE(Matches(k)) << "length " << length;
    }
    const double rate = FalsePositiveRate();
    EXPECT_LE(rate, 0.02) << "length " << length;
    if (rate > 0.0125) {
      mediocre++;
    } else {
      good++;
    }
  }
  // The loop visits 37 lengths and the division truncates, so at most 6 may exceed 0.0125: 6
  // against 31 passes, 7 against 30 fails.
  EXPECT_LE(mediocre, good / 5);
}

}  // namespace
}  // namespace orvane
