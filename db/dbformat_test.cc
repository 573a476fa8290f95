#include "db/dbformat.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "orvane/comparator.h"
#include "orvane/filter_policy.h"
#include "util/coding.h"
#include "util/logging.h"
#include "gtest/gtest.h"

namespace orvane {
namespace {

std::string IKey(const std::string& user_key, uint64_t seq, ValueType vt) {
  std::string encoded;
  AppendInternalKey(&encoded, ParsedInternalKey(user_key, seq, vt));
  return encoded;
}

std::string Shorten(const std::string& s, const std::string& l) {
  std::string result = s;
  InternalKeyComparator(BytewiseComparator()).FindShortestSeparator(&result, l);
  return result;
}

std::string ShortSuccessor(const std::string& s) {
  std::string result = s;
  InternalKeyComparator(BytewiseComparator()).FindShortSuccessor(&result);
  return result;
}

TEST(FormatTest, AppendInternalKeyEncoding) {
  EXPECT_EQ(std::string("k\x01\x01\x00\x00\x00\x00\x00\x00", 9),
            IKey("k", 1, kTypeValue));
  EXPECT_EQ(std::string("\x00\xff\xff\xff\xff\xff\xff\xff", 8),
            IKey("", kMaxSequenceNumber, kTypeDeletion));
  EXPECT_EQ((uint64_t{7} << 8) | 1, PackSequenceAndType(7, kTypeValue));
}

TEST(FormatTest, ParseRoundTrip) {
  const char* keys[] = {"", "k", "hello", "longggggggggggggggggggggg"};
  const uint64_t seqs[] = {1,
                           2,
                           3,
                           (1ull << 8) - 1,
                           1ull << 8,
                           (1ull << 8) + 1,
                           (1ull << 16) - 1,
                           1ull << 16,
                           (1ull << 32) - 1,
                           1ull << 32,
                           kMaxSequenceNumber};
  for (const char* k : keys) {
    for (uint64_t s : seqs) {
      for (ValueType t : {kTypeValue, kTypeDeletion}) {
        std::string in = IKey(k, s, t);
        ParsedInternalKey decoded("", 0, kTypeValue);
        ASSERT_TRUE(ParseInternalKey(in, &decoded));
        EXPECT_EQ(k, decoded.user_key.ToString());
        EXPECT_EQ(s, decoded.sequence);
        EXPECT_EQ(t, decoded.type);
        EXPECT_EQ(k, ExtractUserKey(in).ToString());
      }
    }
  }
}

TEST(FormatTest, ParseRejects) {
  ParsedInternalKey decoded;
  EXPECT_FALSE(ParseInternalKey(Slice(), &decoded));
  EXPECT_FALSE(ParseInternalKey(Slice("1234567"), &decoded));
  // Type 2 is unknown, but the fields are still filled.
  std::string bad = std::string("ab") + std::string("\x02\x05\0\0\0\0\0\0", 8);
  EXPECT_FALSE(ParseInternalKey(bad, &decoded));
  EXPECT_EQ("ab", decoded.user_key.ToString());
  EXPECT_EQ(5u, decoded.sequence);
  EXPECT_EQ(2, static_cast<int>(decoded.type));
}

// Keys shorter than 8 bytes come only from damaged data: they are read as a
// whole user key with tag 0 and nothing outside them is touched (the address
// sanitizer build checks that).
TEST(FormatTest, ShortInternalKeys) {
  for (size_t len = 0; len < 8; len++) {
    SCOPED_TRACE(len);
    // Exactly len bytes on the heap, so any overread is caught.
    std::unique_ptr<char[]> buf(new char[len == 0 ? 1 : len]);
    std::memset(buf.get(), 'x', len);
    Slice shortkey(buf.get(), len);
    EXPECT_EQ(shortkey, ExtractUserKey(shortkey));
    EXPECT_EQ(0u, ExtractTag(shortkey));

    InternalKeyComparator icmp(BytewiseComparator());
    EXPECT_EQ(0, icmp.Compare(shortkey, shortkey));
    // Same user key, any real tag sorts before tag 0.
    std::string full = IKey(shortkey.ToString(), 0, kTypeValue);
    EXPECT_LT(icmp.Compare(full, shortkey), 0);
    EXPECT_GT(icmp.Compare(shortkey, full), 0);
    // The tag-0 key (sequence 0, deletion) ties with the short key.
    EXPECT_EQ(0, icmp.Compare(IKey(shortkey.ToString(), 0, kTypeDeletion),
                              shortkey));
    EXPECT_LT(icmp.Compare(shortkey, IKey("y", 5, kTypeValue)), 0);

    const std::string limit = IKey("z", 1, kTypeValue);
    std::string start = shortkey.ToString();
    icmp.FindShortestSeparator(&start, limit);
    EXPECT_LE(icmp.Compare(shortkey, start), 0);
    EXPECT_LT(icmp.Compare(start, limit), 0);
    std::string succ = shortkey.ToString();
    icmp.FindShortSuccessor(&succ);
    EXPECT_LE(icmp.Compare(shortkey, succ), 0);

    InternalKey ik;
    ik.DecodeFrom(shortkey);
    EXPECT_EQ(shortkey, ik.user_key());
  }
}

// The bytewise order through a comparator other than the built-in one, so
// that an internal key comparator takes its general path.
class ForwardingComparator : public Comparator {
 public:
  const char* Name() const override { return "test.Forwarding"; }
  int Compare(const Slice& a, const Slice& b) const override {
    return BytewiseComparator()->Compare(a, b);
  }
  void FindShortestSeparator(std::string*, const Slice&) const override {}
  void FindShortSuccessor(std::string*) const override {}
};

TEST(FormatTest, InternalKeyOrdering) {
  InternalKeyComparator icmp(BytewiseComparator());
  ForwardingComparator forwarding;
  // The built-in bytewise comparator's shortcut and the general path.
  const InternalKeyComparator general(&forwarding);
  // Each key sorts strictly before the next.
  const std::vector<std::string> ordered = {
      IKey("", 100, kTypeValue),
      IKey("a", kMaxSequenceNumber, kTypeValue),
      IKey("a", kMaxSequenceNumber, kTypeDeletion),
      IKey("a", 9, kTypeValue),
      IKey("a", 9, kTypeDeletion),
      IKey("a", 3, kTypeValue),
      IKey("a", 0, kTypeDeletion),
      IKey(std::string("a\0", 2), 50, kTypeValue),
      IKey("ab", 1, kTypeValue),
      // User keys compared eight bytes at a time, then byte by byte, with
      // bytes on both sides of 0x80.
      IKey("abcdefgh", 5, kTypeValue),
      IKey("abcdefgh", 4, kTypeValue),
      IKey("abcdefgh\x01", 9, kTypeValue),
      IKey("abcdefghabcdefgh", 1, kTypeValue),
      IKey("abcdefghabcdefgi", 1, kTypeValue),
      IKey("abcdefghabcdefg\x80", 1, kTypeValue),
      IKey("abcdefgi", 1, kTypeValue),
      IKey("abcdefg\x80", 1, kTypeValue),
      IKey("abcdefg\xff", 1, kTypeValue),
      IKey("b", 200, kTypeValue),
      IKey("\x7f\xff\xff\xff\xff\xff\xff\xff\xff", 1, kTypeValue),
      IKey(std::string("\x80\0\0\0\0\0\0\0", 8), 1, kTypeValue),
      IKey("\xff", 1, kTypeValue),
  };
  for (size_t i = 0; i < ordered.size(); i++) {
    for (size_t j = 0; j < ordered.size(); j++) {
      SCOPED_TRACE(std::to_string(i) + " vs " + std::to_string(j));
      int r = icmp.Compare(ordered[i], ordered[j]);
      EXPECT_EQ((i > j) - (i < j), (r > 0) - (r < 0));
      r = general.Compare(ordered[i], ordered[j]);
      EXPECT_EQ((i > j) - (i < j), (r > 0) - (r < 0));
    }
  }
  InternalKey a("x", 9, kTypeValue), b("x", 3, kTypeValue);
  EXPECT_LT(icmp.Compare(a, b), 0);
  EXPECT_EQ("orvane.InternalKeyComparator", std::string(icmp.Name()));
  EXPECT_EQ(BytewiseComparator(), icmp.user_comparator());
}

// The order internal keys must keep: user keys by memcmp, a shorter one
// first, then the larger tag first. A key shorter than 8 bytes (damaged) is
// all user key, with tag 0.
int ReferenceInternalCompare(const std::string& a, const std::string& b) {
  const std::string a_user = a.size() < 8 ? a : a.substr(0, a.size() - 8);
  const std::string b_user = b.size() < 8 ? b : b.substr(0, b.size() - 8);
  const size_t common = std::min(a_user.size(), b_user.size());
  int r = common == 0 ? 0 : std::memcmp(a_user.data(), b_user.data(), common);
  if (r == 0 && a_user.size() != b_user.size()) {
    r = a_user.size() < b_user.size() ? -1 : +1;
  }
  if (r == 0) {
    const uint64_t a_tag = a.size() < 8 ? 0 : DecodeFixed64(&a[a.size() - 8]);
    const uint64_t b_tag = b.size() < 8 ? 0 : DecodeFixed64(&b[b.size() - 8]);
    r = a_tag > b_tag ? -1 : (a_tag < b_tag ? +1 : 0);
  }
  return (r > 0) - (r < 0);
}

// Raw keys of 0 to 25 bytes (user keys of up to two eight-byte words and a
// tail): a filler, and the filler with one byte changed to each of the bytes
// where a signed or misordered compare goes wrong, in the user key or the
// tag.
std::vector<std::string> KeysAroundEveryByte() {
  const char kBytes[] = {'\x00', '\x7f', '\x80', '\xff'};
  std::vector<std::string> keys;
  for (size_t length = 0; length <= 25; length++) {
    const std::string filler(length, 'k');
    keys.push_back(filler);
    for (size_t pos = 0; pos < length; pos++) {
      for (char c : kBytes) {
        std::string key = filler;
        key[pos] = c;
        keys.push_back(key);
      }
    }
  }
  return keys;
}

TEST(FormatTest, CompareBytesHasTheSignOfMemcmp) {
  const std::vector<std::string> keys = KeysAroundEveryByte();
  // Copied to odd addresses: the words are loaded unaligned.
  std::string a_buffer, b_buffer;
  for (const std::string& a : keys) {
    for (const std::string& b : keys) {
      if (a.size() != b.size()) continue;
      a_buffer = "x" + a;
      b_buffer = "y" + b;
      const int expected =
          a.empty() ? 0 : std::memcmp(a.data(), b.data(), a.size());
      const int r = CompareBytes(&a_buffer[1], &b_buffer[1], a.size());
      ASSERT_EQ((expected > 0) - (expected < 0), (r > 0) - (r < 0))
          << EscapeString(a) << " vs " << EscapeString(b);
    }
  }
}

TEST(FormatTest, InternalKeyCompareMatchesTheReferenceOrder) {
  const InternalKeyComparator icmp(BytewiseComparator());
  ForwardingComparator forwarding;
  const InternalKeyComparator general(&forwarding);
  const std::vector<std::string> keys = KeysAroundEveryByte();
  for (const std::string& a : keys) {
    for (const std::string& b : keys) {
      const int expected = ReferenceInternalCompare(a, b);
      struct Case {
        const char* path;
        int result;
      };
      const Case cases[] = {
          {"Compare", icmp.Compare(a, b)},
          {"CompareInline", icmp.CompareInline(a, b)},
          {"general Compare", general.Compare(a, b)},
      };
      for (const Case& c : cases) {
        ASSERT_EQ(expected, (c.result > 0) - (c.result < 0))
            << c.path << ": " << EscapeString(a) << " vs " << EscapeString(b);
      }
    }
  }
}

TEST(FormatTest, InternalKeySeparatorsAndSuccessors) {
  struct Case {
    std::string start, limit, want;
  };
  const Case separators[] = {
      // Same user key: unchanged.
      {IKey("foo", 100, kTypeValue), IKey("foo", 99, kTypeValue),
       IKey("foo", 100, kTypeValue)},
      {IKey("foo", 100, kTypeValue), IKey("foo", 101, kTypeValue),
       IKey("foo", 100, kTypeValue)},
      {IKey("foo", 100, kTypeValue), IKey("foo", 100, kTypeDeletion),
       IKey("foo", 100, kTypeValue)},
      // Limit's user key is a prefix extension of start's: unchanged.
      {IKey("foo", 100, kTypeValue), IKey("foobar", 200, kTypeValue),
       IKey("foo", 100, kTypeValue)},
      // start's user key is misordered after limit's: unchanged.
      {IKey("foo", 100, kTypeValue), IKey("bar", 99, kTypeValue),
       IKey("foo", 100, kTypeValue)},
      // Shortened, with the maximal tag.
      {IKey("foo", 100, kTypeValue), IKey("hello", 200, kTypeValue),
       IKey("g", kMaxSequenceNumber, kValueTypeForSeek)},
      {IKey("abcf", 5, kTypeValue), IKey("abzz", 5, kTypeValue),
       IKey("abd", kMaxSequenceNumber, kValueTypeForSeek)},
      // The user separator leaves abc alone (c + 1 is not below d).
      {IKey("abc", 5, kTypeValue), IKey("abd", 5, kTypeValue),
       IKey("abc", 5, kTypeValue)},
      // Shortening a one-byte difference would not make the key shorter.
      {IKey("a", 5, kTypeValue), IKey("c", 5, kTypeValue),
       IKey("a", 5, kTypeValue)},
  };
  for (const Case& c : separators) {
    InternalKey start, limit;
    start.DecodeFrom(c.start);
    limit.DecodeFrom(c.limit);
    SCOPED_TRACE(start.DebugString() + " / " + limit.DebugString());
    EXPECT_EQ(c.want, Shorten(c.start, c.limit));
  }
  EXPECT_EQ(std::string("g\x01\xff\xff\xff\xff\xff\xff\xff", 9),
            Shorten(IKey("foo", 100, kTypeValue), IKey("hello", 200, kTypeValue)));

  EXPECT_EQ(IKey("g", kMaxSequenceNumber, kValueTypeForSeek),
            ShortSuccessor(IKey("foo", 100, kTypeValue)));
  EXPECT_EQ(IKey("\xff\xff", 100, kTypeValue),
            ShortSuccessor(IKey("\xff\xff", 100, kTypeValue)));
  // One byte cannot get shorter: unchanged.
  EXPECT_EQ(IKey("a", 100, kTypeValue),
            ShortSuccessor(IKey("a", 100, kTypeValue)));
}

TEST(FormatTest, InternalKeyDebugString) {
  EXPECT_EQ("'abc' @ 7 : 1", InternalKey("abc", 7, kTypeValue).DebugString());
  EXPECT_EQ("'a\\x00' @ 0 : 0",
            InternalKey(std::string("a\0", 2), 0, kTypeDeletion).DebugString());
  InternalKey bad;
  std::string rep = std::string("k") + std::string("\x02\x00\x00\x00\x00\x00\x00\x00", 8);
  ASSERT_TRUE(bad.DecodeFrom(rep));
  EXPECT_EQ("(bad)k\\x02\\x00\\x00\\x00\\x00\\x00\\x00\\x00", bad.DebugString());
  InternalKey tiny;
  ASSERT_TRUE(tiny.DecodeFrom("ab"));
  EXPECT_EQ("(bad)ab", tiny.DebugString());
  EXPECT_FALSE(InternalKey().DecodeFrom(Slice()));
}

TEST(FormatTest, InternalKeyAccessors) {
  InternalKey k("user", 42, kTypeDeletion);
  EXPECT_EQ("user", k.user_key().ToString());
  EXPECT_EQ(IKey("user", 42, kTypeDeletion), k.Encode().ToString());
  k.SetFrom(ParsedInternalKey("other", 1, kTypeValue));
  EXPECT_EQ(IKey("other", 1, kTypeValue), k.Encode().ToString());
  InternalKey copy;
  ASSERT_TRUE(copy.DecodeFrom(k.Encode()));
  EXPECT_EQ(k.Encode(), copy.Encode());
}

TEST(FormatTest, LookupKey) {
  for (size_t len : {0, 1, 186, 187, 188, 1000}) {
    SCOPED_TRACE(len);
    std::string user(len, 'u');
    LookupKey lk(user, 77);
    EXPECT_EQ(user, lk.user_key().ToString());
    EXPECT_EQ(IKey(user, 77, kValueTypeForSeek), lk.internal_key().ToString());
    std::string mkey;
    PutVarint32(&mkey, static_cast<uint32_t>(len + 8));
    mkey += IKey(user, 77, kValueTypeForSeek);
    EXPECT_EQ(mkey, lk.memtable_key().ToString());
    // Up to 187 bytes of user key fit the inline buffer (187 + 13 = 200).
    const char* self = reinterpret_cast<const char*>(&lk);
    bool inline_buffer = lk.memtable_key().data() >= self &&
                         lk.memtable_key().data() < self + sizeof(lk);
    EXPECT_EQ(len <= 187, inline_buffer);
  }
}

// A filter policy over user keys that records what it was given.
class RecordingPolicy : public FilterPolicy {
 public:
  const char* Name() const override { return "test.Recording"; }
  void CreateFilter(const Slice* keys, int n, std::string* dst) const override {
    for (int i = 0; i < n; i++) {
      PutLengthPrefixedSlice(dst, keys[i]);
    }
  }
  bool KeyMayMatch(const Slice& key, const Slice& filter) const override {
    last_probe = key.ToString();
    Slice in = filter, k;
    while (GetLengthPrefixedSlice(&in, &k)) {
      if (k == key) return true;
    }
    return false;
  }
  mutable std::string last_probe;
};

TEST(FormatTest, InternalFilterPolicyStripsTags) {
  RecordingPolicy user;
  InternalFilterPolicy policy(&user);
  EXPECT_EQ(std::string("test.Recording"), policy.Name());
  std::string k1 = IKey("apple", 5, kTypeValue);
  std::string k2 = IKey("pear", 9, kTypeDeletion);
  std::string tiny = "abc";  // Damaged: shorter than a tag.
  Slice keys[] = {k1, k2, tiny};
  std::string filter;
  policy.CreateFilter(keys, 3, &filter);
  // The caller's array now holds the user keys.
  EXPECT_EQ("apple", keys[0].ToString());
  EXPECT_EQ("pear", keys[1].ToString());
  EXPECT_EQ("abc", keys[2].ToString());
  std::string want;
  PutLengthPrefixedSlice(&want, "apple");
  PutLengthPrefixedSlice(&want, "pear");
  PutLengthPrefixedSlice(&want, "abc");
  EXPECT_EQ(want, filter);

  EXPECT_TRUE(policy.KeyMayMatch(IKey("apple", 100, kTypeValue), filter));
  EXPECT_EQ("apple", user.last_probe);
  EXPECT_FALSE(policy.KeyMayMatch(IKey("plum", 100, kTypeValue), filter));
  EXPECT_TRUE(policy.KeyMayMatch("abc", filter));
  EXPECT_EQ("abc", user.last_probe);
}

}  // namespace
}  // namespace orvane
