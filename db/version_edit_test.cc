/*
 * Checks the manifest record format from three sides: edits that must survive encoding and
 * decoding unchanged, hand-built records that must be refused with a given message, and the rules
 * for repeated fields and key order. The hand-built records use plain tag numbers, since the enum
 * is local to version_edit.cc, and so they also pin the stored values.
 */
#include "db/version_edit.h"

#include <gtest/gtest.h>

#include <string>

#include "util/coding.h"

namespace orvane {
namespace {

InternalKey Key(const std::string& user_key, SequenceNumber seq) {
  return InternalKey(user_key, seq, kTypeValue);
}

// Encodes, decodes and re-encodes; the bytes must match.
void RoundTrip(const VersionEdit& edit) {
  std::string encoded;
  edit.EncodeTo(&encoded);
  VersionEdit parsed;
  Status s = parsed.DecodeFrom(encoded);
  ASSERT_TRUE(s.ok()) << s.ToString();
  std::string encoded2;
  parsed.EncodeTo(&encoded2);
  EXPECT_EQ(encoded, encoded2);
  EXPECT_EQ(edit.DebugString(), parsed.DebugString());
}

TEST(VersionEditTest, RoundTrip) {
  // Needs 51 bits, so a number cut to 32 bits anywhere on the way would show up.
  static const uint64_t kBig = 1ull << 50;
  VersionEdit edit;
  for (int i = 0; i < 4; i++) {
    // The first pass checks the empty edit, the later ones an edit with one to three entries in
    // each list.
    RoundTrip(edit);
    edit.AddNewFile(3, kBig + 300 + i, kBig + 400 + i,
                    InternalKey("foo", kBig + 500 + i, kTypeValue),
                    InternalKey("zoo", kBig + 600 + i, kTypeDeletion));
    edit.AddDeletedFile(4, kBig + 700 + i);
    edit.SetCompactionPointer(i, InternalKey("x", kBig + 900 + i, kTypeValue));
  }
  edit.SetComparatorName("foo");
  edit.SetLogNumber(kBig + 100);
  edit.SetPreviousLogNumber(kBig + 99);
  edit.SetNextFileNumber(kBig + 200);
  edit.SetLastSequenceNumber(kBig + 1000);
  RoundTrip(edit);
}

TEST(VersionEditTest, EmptyEditAndDump) {
  VersionEdit edit;
  std::string encoded;
  edit.EncodeTo(&encoded);
  EXPECT_TRUE(encoded.empty());
  EXPECT_EQ("VersionEdit {\n}\n", edit.DebugString());
  EXPECT_TRUE(edit.DecodeFrom(Slice()).ok());

  // The levels are added as 2, then 1, but print as 1, then 2, since the deleted files are a
  // sorted set.
  edit.SetLogNumber(7);
  edit.AddDeletedFile(2, 9);
  edit.AddDeletedFile(1, 12);
  edit.AddDeletedFile(1, 12);  // Collapses.
  EXPECT_EQ(
      "VersionEdit {\n  LogNumber: 7\n  DeleteFile: 1 12\n  DeleteFile: 2 9\n}\n",
      edit.DebugString());
}

TEST(VersionEditTest, ScalarsLastWinsAndListsAccumulate) {
  std::string record;
  PutVarint32(&record, 2);
  PutVarint64(&record, 5);
  PutVarint32(&record, 2);
  PutVarint64(&record, 6);
  VersionEdit a, b;
  a.AddNewFile(0, 10, 100, Key("a", 1), Key("b", 1));
  a.AddNewFile(0, 10, 100, Key("a", 1), Key("b", 1));
  // Appends behind the two log numbers. The edit has no log number of its own, so 6 stays the last
  // one.
  a.EncodeTo(&record);
  ASSERT_TRUE(b.DecodeFrom(record).ok());
  EXPECT_EQ(6u, b.log_number_);
  // Decoding keeps both copies of file 10; folding them into one is left to the version set's
  // builder.
  EXPECT_EQ(2u, b.new_files_.size());

  // Compaction pointers survive Clear and are still encoded.
  VersionEdit c;
  c.SetCompactionPointer(1, Key("p", 3));
  c.Clear();
  std::string encoded;
  c.EncodeTo(&encoded);
  EXPECT_FALSE(encoded.empty());
}

// Builds a record from fields; each case must fail with its message.
TEST(VersionEditTest, Rejections) {
  auto tag = [](uint32_t t) {
    std::string r;
    PutVarint32(&r, t);
    return r;
  };
  auto var64 = [](uint64_t v) {
    std::string r;
    PutVarint64(&r, v);
    return r;
  };
  auto lp = [](const std::string& s) {
    std::string r;
    PutLengthPrefixedSlice(&r, s);
    return r;
  };
  const std::string ikey_a = Key("a", 5).Encode().ToString();
  const std::string ikey_b = Key("b", 5).Encode().ToString();
  auto new_file = [&](uint32_t level, const std::string& smallest,
                      const std::string& largest) {
    // With two 9-byte keys the record has 24 bytes: four single-byte numbers and two keys of 1 +
    // 9. Cutting it to 8 leaves the numbers, a key length and 3 of the key's 9 bytes.
    return tag(7) + tag(level) + var64(1) + var64(2) + lp(smallest) + lp(largest);
  };
  struct Case {
    const char* name;
    std::string record;
    const char* message;  // null: must decode
  };
  // The levels bracket the limit: 6 is the last of seven, 7 the first refused. The key 1234567 is
  // one byte short of the 8 required. The literal with the comparator's length is split because
  // the hex escape would otherwise swallow the letters a and b.
  const Case cases[] = {
      {"tag 8", tag(8) + var64(1), "unknown tag"},
      {"tag 0", tag(0), "unknown tag"},
      {"unterminated tag", std::string("\x80", 1), "invalid tag"},
      {"comparator truncated", tag(1) + std::string("\x05" "ab"), "comparator name"},
      {"log number missing", tag(2), "log number"},
      {"next file missing", tag(3), "next file number"},
      {"last sequence missing", tag(4), "last sequence number"},
      {"previous log missing", tag(9), "previous log number"},
      {"pointer level 7", tag(5) + tag(7) + lp(ikey_a), "compaction pointer"},
      {"pointer empty key", tag(5) + tag(1) + lp(""), "compaction pointer"},
      {"pointer short key", tag(5) + tag(1) + lp("1234567"), "compaction pointer"},
      {"deleted level 7", tag(6) + tag(7) + var64(3), "deleted file"},
      {"deleted level huge", tag(6) + tag(0xffffffffu) + var64(3), "deleted file"},
      {"deleted number missing", tag(6) + tag(1), "deleted file"},
      {"new file level 7", new_file(7, ikey_a, ikey_b), "new-file entry"},
      {"new file level 6", new_file(6, ikey_a, ikey_b), nullptr},
      {"new file empty key", new_file(1, "", ikey_b), "new-file entry"},
      {"new file short key", new_file(1, ikey_a, "b"), "new-file entry"},
      {"new file smallest after largest", new_file(1, ikey_b, ikey_a),
       "new-file entry"},
      {"new file single key", new_file(1, ikey_a, ikey_a), nullptr},
      {"new file truncated", new_file(1, ikey_a, ikey_b).substr(0, 8),
       "new-file entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh edit each time, since compaction pointers from an earlier case would outlive the
    // next decode.
    VersionEdit edit;
    Status s = edit.DecodeFrom(c.record);
    if (c.message == nullptr) {
      EXPECT_TRUE(s.ok()) << s.ToString();
    } else {
      EXPECT_TRUE(s.IsCorruption());
      // The whole text is compared, so a record refused for another field than the intended one
      // fails its case.
      EXPECT_EQ(std::string("Corruption: VersionEdit: ") + c.message, s.ToString());
    }
  }
}

// The order check follows the user comparator it is given.
TEST(VersionEditTest, OrderCheckUsesGivenComparator) {
  class Reverse : public Comparator {
   public:
    const char* Name() const override { return "test.Reverse"; }
    int Compare(const Slice& a, const Slice& b) const override {
      return -a.compare(b);
    }
    void FindShortestSeparator(std::string*, const Slice&) const override {}
    void FindShortSuccessor(std::string*) const override {}
  } reverse;
  VersionEdit edit;
  // Neither AddNewFile nor EncodeTo checks the order of the bounds, so the file from b to a
  // reaches the decoder, where only the reversed comparator accepts it.
  edit.AddNewFile(1, 1, 2, Key("b", 5), Key("a", 5));
  std::string record;
  edit.EncodeTo(&record);
  VersionEdit parsed;
  EXPECT_TRUE(parsed.DecodeFrom(record).IsCorruption());
  EXPECT_TRUE(parsed.DecodeFrom(record, &reverse).ok());
}

}  // namespace
}  // namespace orvane
