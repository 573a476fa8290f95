/*
 * Covers Slice and Status together: views, ordering and prefixes of byte ranges, then the texts,
 * codes, copying and moving of statuses. Table-driven cases give the expected results, and
 * comparing message pointers tells whether a state was duplicated or handed over.
 */
#include "orvane/status.h"

#include <string>
#include <utility>

#include "gtest/gtest.h"
#include "orvane/slice.h"

namespace orvane {

TEST(Slice, Basics) {
  Slice empty;
  EXPECT_TRUE(empty.empty());
  // Even an empty slice has a usable pointer, also after clear() below.
  EXPECT_NE(nullptr, empty.data());
  EXPECT_EQ(0u, Slice("").size());

  // The explicit length keeps the embedded NUL and the five bytes after it.
  std::string str("hello\0world", 11);
  Slice s(str);
  EXPECT_EQ(11u, s.size());
  // Equal addresses show that the slice refers to the string's bytes instead of copying them.
  EXPECT_EQ(str.data(), s.data());
  EXPECT_EQ(5u, Slice("hello").size());
  EXPECT_EQ('w', s[6]);

  // Drops "hello" and the NUL, six bytes in all.
  s.remove_prefix(6);
  EXPECT_EQ("world", s.ToString());
  s.remove_prefix(5);
  EXPECT_TRUE(s.empty());

  Slice t("abc");
  t.clear();
  EXPECT_TRUE(t.empty());
  EXPECT_NE(nullptr, t.data());
}

TEST(Slice, CompareIsUnsignedAndLengthAware) {
  struct Case {
    Slice a, b;
    // Expected sign of a.compare(b): -1, 0 or +1.
    int sign;
  };
  const Case kCases[] = {
      {Slice(), Slice(), 0},
      {Slice(), Slice("a"), -1},
      {Slice("a"), Slice("ab"), -1},
      {Slice("ab"), Slice("a"), +1},
      {Slice("abc"), Slice("abd"), -1},
      {Slice("\xff", 1), Slice("\x01", 1), +1},
      {Slice("\x80", 1), Slice("\x7f", 1), +1},
      {Slice("a\0b", 3), Slice("a\0b", 3), 0},
      {Slice("a\0", 2), Slice("a", 1), +1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.a.ToString() + " vs " + c.b.ToString());
    int r = c.a.compare(c.b);
    // Reduces the result to its sign, so compare may return any negative or positive number. The
    // swapped call below must give the opposite sign.
    EXPECT_EQ(c.sign, (r > 0) - (r < 0));
    int back = c.b.compare(c.a);
    EXPECT_EQ(-c.sign, (back > 0) - (back < 0));
    EXPECT_EQ(c.sign == 0, c.a == c.b);
    EXPECT_EQ(c.sign != 0, c.a != c.b);
  }
}

TEST(Slice, StartsWith) {
  // The empty prefix matches; a prefix longer than the slice, as in "abcd", does not.
  EXPECT_TRUE(Slice("abc").starts_with(""));
  EXPECT_TRUE(Slice("abc").starts_with("ab"));
  EXPECT_TRUE(Slice("abc").starts_with("abc"));
  EXPECT_FALSE(Slice("abc").starts_with("abcd"));
  EXPECT_FALSE(Slice("abc").starts_with("b"));
  EXPECT_FALSE(Slice("").starts_with("a"));
}

TEST(Status, ToStringOfEveryCode) {
  struct Case {
    Status status;
    std::string text;
  };
  // Codes 6 and 255 have no name and take the fallback text. The code is kept in one byte, so 255
  // also checks that it is read back unsigned and not as -1.
  const Case kCases[] = {
      {Status::OK(), "OK"},
      {Status::NotFound("k"), "NotFound: k"},
      {Status::Corruption("bad", "block"), "Corruption: bad: block"},
      {Status::NotSupported("x"), "Not implemented: x"},
      {Status::InvalidArgument("a", "b"), "Invalid argument: a: b"},
      {Status::IOError("a", "b"), "IO error: a: b"},
      {Status::IOError("", ""), "IO error: "},
      {Status(static_cast<Status::Code>(6), "m", ""), "Unknown code(6): m"},
      {Status(static_cast<Status::Code>(255), "m", ""), "Unknown code(255): m"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.text, c.status.ToString());
  }
}

TEST(Status, CodesAndPredicates) {
  struct Case {
    Status status;
    Status::Code code;
  };
  const Case kCases[] = {
      {Status::OK(), Status::kOk},
      {Status::NotFound("m"), Status::kNotFound},
      {Status::Corruption("m"), Status::kCorruption},
      {Status::NotSupported("m"), Status::kNotSupported},
      {Status::InvalidArgument("m"), Status::kInvalidArgument},
      {Status::IOError("m"), Status::kIOError},
  };
  for (const Case& c : kCases) {
    // Comparing each predicate with the expected code also proves that it is false for the other
    // codes.
    const Status& s = c.status;
    SCOPED_TRACE(s.ToString());
    EXPECT_EQ(c.code, s.code());
    EXPECT_EQ(c.code == Status::kOk, s.ok());
    EXPECT_EQ(c.code == Status::kNotFound, s.IsNotFound());
    EXPECT_EQ(c.code == Status::kCorruption, s.IsCorruption());
    EXPECT_EQ(c.code == Status::kNotSupported, s.IsNotSupportedError());
    EXPECT_EQ(c.code == Status::kInvalidArgument, s.IsInvalidArgument());
    EXPECT_EQ(c.code == Status::kIOError, s.IsIOError());
  }
  // The numbers are part of the contract with the Java side.
  EXPECT_EQ(1, Status::kNotFound);
  EXPECT_EQ(2, Status::kCorruption);
  EXPECT_EQ(3, Status::kNotSupported);
  EXPECT_EQ(4, Status::kInvalidArgument);
  EXPECT_EQ(5, Status::kIOError);
}

TEST(Status, MessagesKeepEveryByte) {
  // Three bytes: 'k', a NUL and 0xff.
  const std::string key("k\0\xff", 3);
  Status s = Status::NotFound(key, Slice("v\0", 2));
  // Three bytes of key, two of separator and two of the second message make 7; the 10 bytes of
  // "NotFound: " bring the full text to 17.
  EXPECT_EQ(std::string("k\0\xff: v\0", 7), s.message().ToString());
  EXPECT_EQ(std::string("NotFound: k\0\xff: v\0", 17), s.ToString());

  // An empty second message adds no separator.
  EXPECT_EQ("only", Status::Corruption("only").message().ToString());
  EXPECT_EQ("only", Status::Corruption("only", "").message().ToString());
  EXPECT_TRUE(Status().message().empty());
}

TEST(Status, CopyOwnsAnIndependentState) {
  Status a = Status::IOError("disk", "full");
  {
    // Lives only in this inner scope. Its destruction must leave the text of a intact, which is
    // checked right after.
    Status b(a);
    EXPECT_EQ(a.ToString(), b.ToString());
    EXPECT_NE(a.message().data(), b.message().data());
  }
  EXPECT_EQ("IO error: disk: full", a.ToString());

  Status c = Status::NotFound("x");
  // Copying over an existing error has to replace the old message.
  c = a;
  EXPECT_EQ(a.ToString(), c.ToString());
  // Assigning OK drops c's error while a keeps its own.
  c = Status::OK();
  EXPECT_TRUE(c.ok());
  EXPECT_EQ("IO error: disk: full", a.ToString());

  Status& self = a;
  // Self-assignment must not release the state before copying it.
  a = self;
  EXPECT_EQ("IO error: disk: full", a.ToString());

  Status ok;
  // OK has no state block, and CopyState reads through its argument, so this copy has to manage
  // without it.
  Status ok2(ok);
  EXPECT_TRUE(ok2.ok());
}

TEST(Status, MoveTransfersTheState) {
  Status a = Status::Corruption("moved");
  // Remembered so that the same address can be looked for after each move.
  const char* state = a.message().data();
  Status b(std::move(a));
  EXPECT_TRUE(a.ok());  // NOLINT(bugprone-use-after-move): defined as OK
  // The same address means the block changed owner without a new allocation.
  EXPECT_EQ(state, b.message().data());
  EXPECT_EQ("Corruption: moved", b.ToString());

  Status c = Status::NotFound("old");
  // The "old" state held by c gives way to the block that came from a through b.
  c = std::move(b);
  EXPECT_EQ("Corruption: moved", c.ToString());
  EXPECT_EQ(state, c.message().data());

  Status d = Status::IOError("self");
  Status& same = d;
  // Moving a status onto itself must keep its message.
  d = std::move(same);
  EXPECT_EQ("IO error: self", d.ToString());
}

}  // namespace orvane
