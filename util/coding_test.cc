/*
 * Checks the byte encodings that coding.h offers: fixed-width integers, variable-length integers
 * and slices stored behind their length. The writers append to a string, so several values can be
 * laid end to end and read back in the same order. Readers come in two forms: one takes a Slice
 * and moves it past what it read, the other takes a pointer and a limit and returns the next
 * position, or nullptr on failure. The boundary and truncation tests share one table of values.
 */
#include "util/coding.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "util/testutil.h"

namespace orvane {

// Compares the stored bytes themselves, because a round trip alone would also pass if both
// directions used the host's own order.
TEST(Coding, FixedIsLittleEndianWhateverTheHost) {
  std::string s;
  PutFixed32(&s, 0x04030201u);
  PutFixed64(&s, 0x0807060504030201ull);
  ASSERT_EQ(std::string("\x01\x02\x03\x04\x01\x02\x03\x04\x05\x06\x07\x08", 12),
            s);
  EXPECT_EQ(0x04030201u, DecodeFixed32(s.data()));
  // The 64-bit value starts at offset 4, right after the 32-bit one, so the decoder also gets an
  // address that need not be a multiple of eight.
  EXPECT_EQ(0x0807060504030201ull, DecodeFixed64(s.data() + 4));

  // Bytes with the high bit set must not sign-extend into other bytes.
  const uint64_t kHigh[] = {0, 0xff, 0x80000000ull, 0xffffffffull,
                            0x8000000000000000ull, ~0ull};
  for (uint64_t v : kHigh) {
    char buf[8];
    EncodeFixed64(buf, v);
    EXPECT_EQ(v, DecodeFixed64(buf));
    // Overwrites only the first four bytes of buf. The cast keeps the low half, so
    // 0x8000000000000000 is tested here as 0 and ~0 as 0xffffffff.
    EncodeFixed32(buf, static_cast<uint32_t>(v));
    EXPECT_EQ(static_cast<uint32_t>(v), DecodeFixed32(buf));
  }
}

// Boundary values and the number of bytes their varint takes.
struct VarintCase {
  uint64_t value;
  int length;
};

// A varint byte carries seven bits of the value, so the length grows at powers of 2^7: 127 takes
// one byte and 128 takes two. 2^32 needs 33 bits and still fits the 35 bits of five bytes, while
// 2^63 needs 64 bits, one more than nine bytes hold.
const VarintCase kVarintCases[] = {
    {0, 1},
    {1, 1},
    {127, 1},
    {128, 2},
    {16383, 2},
    {16384, 3},
    {(1ull << 21) - 1, 3},
    {1ull << 21, 4},
    {(1ull << 28) - 1, 4},
    {1ull << 28, 5},
    {(1ull << 32) - 1, 5},
    {1ull << 32, 5},
    {(1ull << 35) - 1, 5},
    {1ull << 35, 6},
    {(1ull << 56) - 1, 8},
    {1ull << 63, 10},
    {~0ull, 10},
};

TEST(Coding, VarintBoundaries) {
  for (const VarintCase& c : kVarintCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.length, VarintLength(c.value));

    std::string s64;
    PutVarint64(&s64, c.value);
    ASSERT_EQ(static_cast<size_t>(c.length), s64.size());
    // Every byte but the last must have its top bit set, which tells the reader to go on; the last
    // must have it clear.
    for (size_t i = 0; i + 1 < s64.size(); i++) {
      EXPECT_NE(0, s64[i] & 0x80) << "byte " << i;
    }
    EXPECT_EQ(0, s64.back() & 0x80);

    Slice in(s64);
    uint64_t v64 = 0;
    ASSERT_TRUE(GetVarint64(&in, &v64));
    EXPECT_EQ(c.value, v64);
    EXPECT_TRUE(in.empty());

    // The 32-bit functions run only on values that fit, and must produce the same bytes as the
    // 64-bit ones.
    if (c.value <= 0xffffffffull) {
      std::string s32;
      PutVarint32(&s32, static_cast<uint32_t>(c.value));
      EXPECT_EQ(s64, s32);
      // Five bytes are enough for any 32-bit value, since four would hold only 28 bits.
      char buf[5];
      // The encoder returns the position just past the last byte it wrote.
      EXPECT_EQ(buf + c.length,
                EncodeVarint32(buf, static_cast<uint32_t>(c.value)));
      Slice in32(s32);
      uint32_t v32 = 0;
      ASSERT_TRUE(GetVarint32(&in32, &v32));
      EXPECT_EQ(c.value, v32);
      EXPECT_TRUE(in32.empty());
    }
  }
}

TEST(Coding, VarintSequenceRoundTrips) {
  uint32_t seed = test::RandomSeed();
  // The seed changes between runs, so a failure has to print it to be reproducible.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rnd(seed);
  std::vector<uint64_t> values;
  for (int i = 0; i < 1000; i++) {
    // The random shift of 0 to 63 spreads the values over all lengths. Unshifted 64-bit numbers
    // would nearly all take nine or ten bytes.
    values.push_back(rnd() >> (rnd() % 64));
  }
  std::string s;
  for (uint64_t v : values) PutVarint64(&s, v);
  const char* p = s.data();
  const char* limit = p + s.size();
  for (uint64_t expected : values) {
    uint64_t actual;
    const char* start = p;
    p = GetVarint64Ptr(p, limit, &actual);
    // Must stop the test on failure, as p is the starting point of the next read.
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(expected, actual);
    EXPECT_EQ(VarintLength(actual), p - start);
  }
  // Nothing may be left over once the last value has been read.
  EXPECT_EQ(limit, p);
}

TEST(Coding, TruncatedVarintFailsAndLeavesInput) {
  for (const VarintCase& c : kVarintCases) {
    std::string s;
    PutVarint64(&s, c.value);
    // Tries every proper prefix, from no bytes at all up to one byte short. For 128, stored as 80
    // 01, a cut to 1 leaves a byte that promises another.
    for (size_t cut = 0; cut < s.size(); cut++) {
      SCOPED_TRACE(std::to_string(c.value) + " cut to " + std::to_string(cut));
      // The bytes after the cut exist in memory but lie beyond the limit.
      Slice in(s.data(), cut);
      uint64_t v64;
      EXPECT_FALSE(GetVarint64(&in, &v64));
      // A failed read must not move the slice; the 32-bit read below relies on this when it reuses
      // the same one.
      EXPECT_EQ(s.data(), in.data());
      EXPECT_EQ(cut, in.size());
      if (c.value <= 0xffffffffull) {
        uint32_t v32;
        EXPECT_FALSE(GetVarint32(&in, &v32));
        EXPECT_EQ(cut, in.size());
        EXPECT_EQ(nullptr, GetVarint32Ptr(s.data(), s.data() + cut, &v32));
      }
    }
  }
}

TEST(Coding, OverlongVarints) {
  // A fifth byte that still has the continuation bit fails for 32 bits...
  const std::string five_more("\xff\xff\xff\xff\xff\x01", 6);
  uint32_t v32;
  Slice in(five_more);
  EXPECT_FALSE(GetVarint32(&in, &v32));
  EXPECT_EQ(6u, in.size());

  // ...while the bits of the fifth byte beyond 32 are dropped.
  const std::string wide("\xff\xff\xff\xff\x7f", 5);
  in = Slice(wide);
  // The first four bytes supply 28 one bits. Of the seven in 0x7f only the lowest four still fit,
  // which gives 0xffffffff.
  ASSERT_TRUE(GetVarint32(&in, &v32));
  EXPECT_EQ(0xffffffffu, v32);
  EXPECT_TRUE(in.empty());

  // Eleven bytes are too many for 64 bits.
  std::string eleven(10, '\x80');
  // Ten bytes are the most a 64-bit value needs, and here the tenth still announces another.
  eleven.push_back('\x01');
  uint64_t v64;
  in = Slice(eleven);
  EXPECT_FALSE(GetVarint64(&in, &v64));
  EXPECT_EQ(11u, in.size());
}

TEST(Coding, LengthPrefixedSlice) {
  std::string s;
  PutLengthPrefixedSlice(&s, Slice());
  PutLengthPrefixedSlice(&s, Slice("foo"));
  PutLengthPrefixedSlice(&s, Slice(std::string(200, 'x')));
  // The empty slice is just its length byte, "foo" takes 1 + 3, and 200 is above 127, so its
  // length needs two bytes: 2 + 200.
  EXPECT_EQ(1u + 4u + 202u, s.size());

  Slice in(s), v;
  ASSERT_TRUE(GetLengthPrefixedSlice(&in, &v));
  EXPECT_EQ("", v.ToString());
  ASSERT_TRUE(GetLengthPrefixedSlice(&in, &v));
  EXPECT_EQ("foo", v.ToString());
  ASSERT_TRUE(GetLengthPrefixedSlice(&in, &v));
  EXPECT_EQ(std::string(200, 'x'), v.ToString());
  EXPECT_TRUE(in.empty());
  // An exhausted input has no length to read, so it is a failure and not another empty slice.
  EXPECT_FALSE(GetLengthPrefixedSlice(&in, &v));

  const char* p = s.data();
  const char* limit = s.data() + s.size();
  p = GetLengthPrefixedSlice(p, limit, &v);
  ASSERT_NE(nullptr, p);
  p = GetLengthPrefixedSlice(p, limit, &v);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ("foo", v.ToString());
  p = GetLengthPrefixedSlice(p, limit, &v);
  // Reaching the end returns limit, which a caller can tell apart from the nullptr of the failed
  // read that follows.
  ASSERT_EQ(limit, p);
  EXPECT_EQ(nullptr, GetLengthPrefixedSlice(p, limit, &v));
}

TEST(Coding, LengthPrefixClaimingTooMuchFails) {
  std::string s;
  PutLengthPrefixedSlice(&s, Slice("abcdef"));
  s.resize(s.size() - 1);  // one byte short
  Slice in(s), v("untouched");
  EXPECT_FALSE(GetLengthPrefixedSlice(&in, &v));
  // The output slice keeps its old value when the payload is incomplete.
  EXPECT_EQ("untouched", v.ToString());
  EXPECT_EQ(nullptr, GetLengthPrefixedSlice(s.data(), s.data() + s.size(), &v));

  // A length near 2^32 must not wrap the bounds check.
  std::string huge;
  PutVarint32(&huge, 0xffffffffu);
  huge.append("abc");
  EXPECT_EQ(nullptr,
            GetLengthPrefixedSlice(huge.data(), huge.data() + huge.size(), &v));
  in = Slice(huge);
  EXPECT_FALSE(GetLengthPrefixedSlice(&in, &v));

  // A bad prefix fails both forms too.
  const std::string bad("\x80", 1);
  in = Slice(bad);
  EXPECT_FALSE(GetLengthPrefixedSlice(&in, &v));
  EXPECT_EQ(nullptr, GetLengthPrefixedSlice(bad.data(), bad.data() + 1, &v));
}

}  // namespace orvane
