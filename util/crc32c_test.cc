/*
 * Checks the checksum against published values, against itself when the data is split, and through
 * masking and unmasking. The parameterized cases take the function under test as their parameter
 * and run for both the portable version and the one that picks the CPU's instruction.
 */
#include "util/crc32c.h"

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace orvane {
namespace crc32c {

using ExtendFn = uint32_t (*)(uint32_t, const char*, size_t);

class CRCTest : public ::testing::TestWithParam<ExtendFn> {};

TEST_P(CRCTest, StandardResults) {
  ExtendFn extend = GetParam();
  // From RFC 3720 section B.4.
  char buf[32];

  memset(buf, 0, sizeof(buf));
  ASSERT_EQ(0x8a9136aau, extend(0, buf, sizeof(buf)));

  memset(buf, 0xff, sizeof(buf));
  ASSERT_EQ(0x62a8ab43u, extend(0, buf, sizeof(buf)));

  for (int i = 0; i < 32; i++) buf[i] = static_cast<char>(i);
  ASSERT_EQ(0x46dd794eu, extend(0, buf, sizeof(buf)));

  for (int i = 0; i < 32; i++) buf[i] = static_cast<char>(31 - i);
  ASSERT_EQ(0x113fdb5cu, extend(0, buf, sizeof(buf)));

  ASSERT_EQ(0xe3069283u, extend(0, "123456789", 9));
}

TEST_P(CRCTest, ExtendEqualsWholeAtEverySplitAndAlignment) {
  ExtendFn extend = GetParam();
  std::string data;
  for (int i = 0; i < 300; i++) data.push_back(static_cast<char>(i * 7 + 3));
  // Eight consecutive offsets cover every alignment that the word loops can meet.
  for (size_t offset = 0; offset < 8; offset++) {
    const char* p = data.data() + offset;
    size_t n = data.size() - offset;
    // The unsplit portable result is the reference for both functions.
    uint32_t whole = ExtendPortable(0, p, n);
    // The step is odd, so the split points differ in alignment too. A split of 0 makes the first
    // call empty, and at offset 1 the last split, 299, leaves nothing for the second.
    for (size_t split = 0; split <= n; split += 13) {
      ASSERT_EQ(whole, extend(extend(0, p, split), p + split, n - split))
          << "offset " << offset << " split " << split;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Implementations, CRCTest,
                         ::testing::Values(&ExtendPortable, &Extend));

TEST(CRC, Values) {
  ASSERT_NE(Value("a", 1), Value("foo", 3));
}

TEST(CRC, Mask) {
  uint32_t crc = Value("foo", 3);
  ASSERT_NE(crc, Mask(crc));
  ASSERT_NE(crc, Mask(Mask(crc)));
  ASSERT_EQ(crc, Unmask(Mask(crc)));
  ASSERT_EQ(crc, Unmask(Unmask(Mask(Mask(crc)))));
  // The counter has 64 bits because a 32-bit one could never pass the bound. The step divides
  // 0xffffffff exactly, so the largest value is tested as well.
  for (uint64_t v = 0; v <= 0xffffffffull; v += 0x10001) {
    uint32_t x = static_cast<uint32_t>(v);
    ASSERT_EQ(x, Unmask(Mask(x)));
  }
}

}  // namespace crc32c
}  // namespace orvane

namespace orvane {
namespace crc32c {

// A detection that always says no would leave the hardware path untested by
// the cases above, which then compare the portable version with itself.
TEST(CRC, UsesTheInstructionWhenTheCpuHasIt) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
  // The builtin returns an int whose non-zero value may not be 1, hence the cast before comparing.
  EXPECT_EQ(static_cast<bool>(__builtin_cpu_supports("sse4.2")),
            HardwareAccelerated());
#endif
  RecordProperty("hardware", HardwareAccelerated() ? "yes" : "no");
}

}  // namespace crc32c
}  // namespace orvane
