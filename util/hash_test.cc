/*
 * Checks Hash in three ways: against fixed results, on empty input, and against a plainly written
 * second implementation on random bytes. The random test takes its seed from test::RandomSeed and
 * puts it in the failure trace, so a failing run can be repeated.
 */
#include "util/hash.h"

#include <cstdint>
#include <random>
#include <string>

#include "gtest/gtest.h"
#include "util/coding.h"
#include "util/testutil.h"

namespace orvane {

// A direct transcription of the hash's definition, to check the optimised
// version on random inputs of every tail length.
uint32_t ReferenceHash(const std::string& s, uint32_t seed) {
  const uint32_t m = 0xc6a4a793u;
  const size_t n = s.size();
  // The product may be wider than 32 bits here; the cast keeps its low half, which equals the
  // wrapped 32-bit product in Hash.
  uint32_t h = seed ^ static_cast<uint32_t>(n * m);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    h += DecodeFixed32(s.data() + i);
    h *= m;
    h ^= h >> 16;
  }
  // Zero to three bytes are left over; with none, the final multiply and shift are skipped.
  const size_t k = n - i;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(s.data() + i);
  if (k == 3) h += static_cast<uint32_t>(b[2]) << 16;
  if (k >= 2) h += static_cast<uint32_t>(b[1]) << 8;
  if (k >= 1) {
    h += b[0];
    h *= m;
    h ^= h >> 24;
  }
  return h;
}

TEST(Hash, KnownValues) {
  // Worked out by hand from the definition; the high-bit tail bytes catch a
  // sign-extending implementation.
  struct Case {
    std::string data;
    uint32_t seed;
    uint32_t hash;
  };
  const Case kCases[] = {
      {"a", 0, 0xca6c9dd6u},
      {"ab", 0, 0x589c01ddu},
      {"abc", 0, 0xac7e1f42u},
      {"abcd", 0, 0x9e87a0d0u},
      {"abcde", 0, 0x8fa76260u},
      {"\xff\xfe\xfd", 0, 0x6aa920c2u},
      {"a", 0x12345678u, 0x9dfab539u},
      {"\xff\xfe\xfd", 0x12345678u, 0xe206fba2u},
      {"hello world!", 0x12345678u, 0xa630ce4cu},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.hash, Hash(c.data.data(), c.data.size(), c.seed)) << c.data;
  }
}

TEST(Hash, EmptyInputReturnsTheSeed) {
  // A length of 0 makes the product 0, and seed ^ 0 is the seed.
  for (uint32_t seed : {0u, 1u, 0xbc9f1d34u, 0xffffffffu}) {
    EXPECT_EQ(seed, Hash("", 0, seed));
  }
}

TEST(Hash, MatchesDefinitionForEveryTailLength) {
  uint32_t seed = test::RandomSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rnd(seed);
  // Lengths 0 to 63 pair each tail length, 0 to 3, with 0 to 15 whole words.
  for (size_t len = 0; len < 64; len++) {
    for (int round = 0; round < 20; round++) {
      std::string s = test::RandomBytes(&rnd, len);
      uint32_t hash_seed = rnd();
      ASSERT_EQ(ReferenceHash(s, hash_seed), Hash(s.data(), s.size(), hash_seed))
          << "length " << len;
    }
  }
}

}  // namespace orvane
