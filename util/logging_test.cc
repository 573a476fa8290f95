/*
 * Runs the number and escape helpers over tables of inputs and expected texts. The formatting
 * tests check both the returning and the appending form of each helper; the parsing test also
 * checks what is left of the input.
 */
#include "util/logging.h"

#include <cstdint>
#include <string>

#include "gtest/gtest.h"
#include "orvane/slice.h"

namespace orvane {

TEST(Logging, NumberToString) {
  const struct {
    uint64_t n;
    const char* text;
  } kCases[] = {
      {0, "0"},
      {9, "9"},
      {10, "10"},
      {4294967296ull, "4294967296"},
      {18446744073709551615ull, "18446744073709551615"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.text, NumberToString(c.n));
    // A non-empty start shows that appending keeps the text already there.
    std::string s = "x";
    AppendNumberTo(&s, c.n);
    EXPECT_EQ(std::string("x") + c.text, s);
  }
}

TEST(Logging, EscapeString) {
  const struct {
    std::string in;
    std::string out;
  } kCases[] = {
      {"", ""},
      {" ~az09", " ~az09"},
      {std::string("a\0\x7f", 3), "a\\x00\\x7f"},
      {"\x1f\x80\xff\n", "\\x1f\\x80\\xff\\x0a"},
      {"\\", "\\"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.out, EscapeString(c.in));
    // The prefix must survive, as the append form adds to the string it is given.
    std::string s = "p:";
    AppendEscapedStringTo(&s, c.in);
    EXPECT_EQ("p:" + c.out, s);
  }
}

TEST(Logging, ConsumeDecimalNumber) {
  // The long inputs sit around the 64-bit limit. 18446744073709551616 fails on its last digit,
  // 18446744073709551620 because its first 19 digits already exceed a tenth of the maximum, and
  // 184467440737095516150 only at its 21st digit, after the maximum itself was accepted.
  const struct {
    std::string in;
    bool ok;
    uint64_t value;   // when ok
    std::string rest; // what remains of the input
  } kCases[] = {
      {"0", true, 0, ""},
      {"123abc", true, 123, "abc"},
      {"007.log", true, 7, ".log"},
      {"18446744073709551615", true, 18446744073709551615ull, ""},
      {"18446744073709551615x", true, 18446744073709551615ull, "x"},
      {"18446744073709551616", false, 0, "18446744073709551616"},
      {"18446744073709551620", false, 0, "18446744073709551620"},
      {"99999999999999999999", false, 0, "99999999999999999999"},
      {"184467440737095516150", false, 0, "184467440737095516150"},
      {"", false, 0, ""},
      {"abc", false, 0, "abc"},
      {"-1", false, 0, "-1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    Slice in(c.in);
    // A value that no expected result uses, so a missing store would show.
    uint64_t v = 42;
    EXPECT_EQ(c.ok, ConsumeDecimalNumber(&in, &v));
    EXPECT_EQ(c.rest, in.ToString());
    if (c.ok) {
      EXPECT_EQ(c.value, v);
    }
  }

  // A leading non-digit stores 0; an overflow stores nothing.
  Slice letters("x1");
  uint64_t v = 42;
  EXPECT_FALSE(ConsumeDecimalNumber(&letters, &v));
  EXPECT_EQ(0u, v);
  Slice overflow("18446744073709551616");
  v = 42;
  EXPECT_FALSE(ConsumeDecimalNumber(&overflow, &v));
  EXPECT_EQ(42u, v);
}

}  // namespace orvane
