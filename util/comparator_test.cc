/*
 * Checks the bytewise comparator through the public interface: its identity, its ordering and its
 * two key-shortening methods. The shortening tests compare exact results from a table and then
 * check the ordering rule that makes a shortened key usable in place of the full one.
 */
#include "orvane/comparator.h"

#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "orvane/slice.h"

namespace orvane {
namespace {

TEST(BytewiseComparatorTest, NameAndSingleton) {
  const Comparator* c = BytewiseComparator();
  EXPECT_EQ(std::string("orvane.BytewiseComparator"), c->Name());
  // Every thread gets the same instance, created once.
  std::vector<const Comparator*> seen(8);
  // The vector has its full size before any thread starts and each thread writes only its own
  // element, so no lock is needed; the joins come before the reads.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&seen, i] { seen[i] = BytewiseComparator(); });
  }
  for (auto& t : threads) t.join();
  for (const Comparator* p : seen) EXPECT_EQ(c, p);
}

TEST(BytewiseComparatorTest, Compare) {
  const Comparator* c = BytewiseComparator();
  struct Case {
    std::string a, b;
    int sign;
  };
  // Keys that hold a zero byte are built with an explicit length, as a conversion from a plain
  // literal would stop at the zero.
  const Case cases[] = {
      {"", "", 0},
      {"", "a", -1},
      {"a", "b", -1},
      {"abc", "abd", -1},
      {"ab", "abc", -1},
      {"abc", "abc", 0},
      // Bytes compare unsigned: 0x80 and 0xff sort after 0x7f.
      {"\x7f", "\x80", -1},
      {"\x01", "\xff", -1},
      {std::string("a\0", 2), "a", +1},
      {std::string("a\0b", 3), std::string("a\0c", 3), -1},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.a + " vs " + t.b);
    int r = c->Compare(t.a, t.b);
    int back = c->Compare(t.b, t.a);
    // Reduces the result to -1, 0 or 1, so only its sign is tested, not its size.
    EXPECT_EQ(t.sign, (r > 0) - (r < 0));
    EXPECT_EQ(-t.sign, (back > 0) - (back < 0));
  }
}

TEST(BytewiseComparatorTest, FindShortestSeparator) {
  const Comparator* c = BytewiseComparator();
  struct Case {
    std::string start, limit, want;
  };
  // Some literals are split in two because a hex escape takes in every hex digit after it:
  // "\x7fabc" would not be 0x7f followed by abc.
  const Case cases[] = {
      {"abcf", "abzz", "abd"},
      {"abc", "abd", "abc"},         // c + 1 is not below d
      {"abc", "abcdef", "abc"},      // start is a prefix of limit
      {"abcdef", "abc", "abcdef"},   // limit is a prefix of start
      {"", "abc", ""},
      {"abc", "abc", "abc"},
      {"a\xff" "x", "a\xff" "z", "a\xff" "y"},
      {"\xff\x01", "\xff\x05", "\xff\x02"},
      {"a\xfe", "b", "a\xfe"},       // a + 1 is not below b
      {"\x7f" "abc", "\x81", "\x80"},  // unsigned arithmetic past 0x7f
      {"\xfe" "zz", "\xff", "\xfe" "zz"},
      {"helloworld", "hellz", "hellp"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.start + " / " + t.limit);
    std::string s = t.start;
    c->FindShortestSeparator(&s, t.limit);
    EXPECT_EQ(t.want, s);
    EXPECT_LE(c->Compare(t.start, s), 0);
    // The result must lie in start <= s < limit. The upper bound can hold only when start sorts
    // before limit, which is not so for "abcdef" and "abc".
    if (c->Compare(t.start, t.limit) < 0) {
      EXPECT_LT(c->Compare(s, t.limit), 0);
    }
  }
}

TEST(BytewiseComparatorTest, FindShortSuccessor) {
  const Comparator* c = BytewiseComparator();
  struct Case {
    std::string key, want;
  };
  const Case cases[] = {
      {"abc", "b"},
      {"a", "b"},
      {"", ""},
      {"\xff\xff\xff", "\xff\xff\xff"},
      {"\xff\xff" "a" "zz", "\xff\xff" "b"},
      {"\x7f\x00", "\x80"},
      {"\xfe", "\xff"},
  };
  for (const Case& t : cases) {
    std::string k = t.key;
    c->FindShortSuccessor(&k);
    EXPECT_EQ(t.want, k);
    // A key of only 0xff bytes, or an empty one, comes back unchanged, hence less than or equal.
    EXPECT_LE(c->Compare(t.key, k), 0);
  }
}

}  // namespace
}  // namespace orvane
