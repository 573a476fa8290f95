/*
 * Checks the batch encoding from both sides: batches built through the public calls are compared
 * byte for byte with strings written out by hand, and such strings are loaded back and decoded. A
 * Recorder turns the visits made by Iterate into text, so a decode is judged by its status and
 * also by the records that got through before it failed. The header fields are read and set
 * through WriteBatchInternal, which shows a count or sequence that disagrees with the records. The
 * last two tests make an add throw and require the encoding to stay exactly as it was.
 */
#include "orvane/write_batch.h"

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "db/write_batch_internal.h"
#include "gtest/gtest.h"
#include "util/coding.h"
#include "util/testutil_alloc.h"

namespace orvane {
namespace {

// Records every visited operation as "Put(k, v)" or "Delete(k)".
class Recorder : public WriteBatch::Handler {
 public:
  void Put(const Slice& key, const Slice& value) override {
    ops.push_back("Put(" + key.ToString() + ", " + value.ToString() + ")");
  }
  void Delete(const Slice& key) override {
    ops.push_back("Delete(" + key.ToString() + ")");
  }
  // Grows across calls and is never cleared here, so a test that compares it needs a fresh
  // Recorder for each batch.
  std::vector<std::string> ops;
};

// Written with the coding functions, not the setters under test. The count is taken as given, so a
// caller can pair it with any number of records.
std::string Header(uint64_t seq, uint32_t count) {
  std::string h;
  PutFixed64(&h, seq);
  PutFixed32(&h, count);
  return h;
}

// The contents must hold at least the 12 header bytes, as SetContents requires.
WriteBatch FromContents(const std::string& contents) {
  WriteBatch b;
  WriteBatchInternal::SetContents(&b, contents);
  return b;
}

TEST(WriteBatchTest, EmptyBatch) {
  WriteBatch b;
  EXPECT_EQ(12u, b.ApproximateSize());
  EXPECT_EQ(12u, WriteBatchInternal::ByteSize(&b));
  EXPECT_EQ(0, WriteBatchInternal::Count(&b));
  EXPECT_EQ(0u, WriteBatchInternal::Sequence(&b));
  EXPECT_EQ(std::string(12, '\0'), WriteBatchInternal::Contents(&b).ToString());
  Recorder r;
  EXPECT_TRUE(b.Iterate(&r).ok());
  EXPECT_TRUE(r.ops.empty());
}

TEST(WriteBatchTest, Encoding) {
  WriteBatch b;
  b.Put("", "");
  // The length 3 is passed because the bytes contain NULs, at which a plain C string would end. An
  // empty key and an empty value still take one length byte each after the tag.
  EXPECT_EQ(Header(0, 1) + std::string("\x01\x00\x00", 3),
            WriteBatchInternal::Contents(&b).ToString());

  b.Clear();
  // Eight different bytes, so a swapped or dropped byte of the sequence would show.
  WriteBatchInternal::SetSequence(&b, 0x0102030405060708ull);
  b.Put("foo", "bar");
  b.Delete("box");
  b.Put("k", std::string(200, 'v'));
  std::string want = Header(0x0102030405060708ull, 3);
  // The literals are split because a hex escape swallows every hex digit after it: "\x03" joined
  // to "foo" would take the f as a digit. The size is tag 1 + length 1 + key 3 + length 1 + value
  // 3 = 9.
  want += std::string("\x01\x03" "foo" "\x03" "bar", 9);
  want += std::string("\x00\x03" "box", 5);
  // A length of 200 no longer fits the seven bits of one varint byte: the low seven bits are 0x48,
  // which with the continuation bit set gives 0xc8, and the remaining bit follows as 0x01.
  want += std::string("\x01\x01" "k" "\xc8\x01", 5) + std::string(200, 'v');
  EXPECT_EQ(want, WriteBatchInternal::Contents(&b).ToString());
  EXPECT_EQ(want.size(), b.ApproximateSize());
  EXPECT_EQ(3, WriteBatchInternal::Count(&b));
  EXPECT_EQ(0x0102030405060708ull, WriteBatchInternal::Sequence(&b));

  Recorder r;
  ASSERT_TRUE(b.Iterate(&r).ok());
  ASSERT_EQ(3u, r.ops.size());
  EXPECT_EQ("Put(foo, bar)", r.ops[0]);
  EXPECT_EQ("Delete(box)", r.ops[1]);
  EXPECT_EQ("Put(k, " + std::string(200, 'v') + ")", r.ops[2]);
}

TEST(WriteBatchTest, HeaderFieldsRoundTrip) {
  WriteBatch b;
  b.Put("a", "1");
  WriteBatchInternal::SetSequence(&b, (1ull << 56) - 1);
  // The batch holds one record, so 7 shows that the count is stored as given and not derived from
  // the records.
  WriteBatchInternal::SetCount(&b, 7);
  EXPECT_EQ((1ull << 56) - 1, WriteBatchInternal::Sequence(&b));
  EXPECT_EQ(7, WriteBatchInternal::Count(&b));
  // The records are untouched.
  EXPECT_EQ(std::string("\x01\x01" "a" "\x01" "1", 5),
            WriteBatchInternal::Contents(&b).ToString().substr(12));
}

TEST(WriteBatchTest, Clear) {
  WriteBatch b;
  WriteBatchInternal::SetSequence(&b, 99);
  b.Put("a", "b");
  b.Delete("c");
  b.Clear();
  // All zeros means that the sequence 99 is gone as well as the records and their count.
  EXPECT_EQ(std::string(12, '\0'), WriteBatchInternal::Contents(&b).ToString());
  b.Put("x", "y");
  EXPECT_EQ(1, WriteBatchInternal::Count(&b));
}

TEST(WriteBatchTest, Append) {
  WriteBatch dst, src;
  WriteBatchInternal::SetSequence(&dst, 200);
  WriteBatchInternal::SetSequence(&src, 300);
  dst.Put("a", "1");
  dst.Delete("b");
  dst.Put("c", "3");
  src.Put("d", "4");
  src.Delete("e");
  // Only the records of src may be copied. Its header bytes in the middle of dst would be decoded
  // as records, and the Iterate below would not give these five operations.
  dst.Append(src);
  EXPECT_EQ(5, WriteBatchInternal::Count(&dst));
  EXPECT_EQ(200u, WriteBatchInternal::Sequence(&dst));
  Recorder r;
  ASSERT_TRUE(dst.Iterate(&r).ok());
  EXPECT_EQ((std::vector<std::string>{"Put(a, 1)", "Delete(b)", "Put(c, 3)",
                                      "Put(d, 4)", "Delete(e)"}),
            r.ops);
  // The source is unchanged.
  EXPECT_EQ(2, WriteBatchInternal::Count(&src));

  // Appending an empty batch changes nothing; appending to an empty batch
  // copies the records.
  WriteBatch empty;
  std::string before = WriteBatchInternal::Contents(&dst).ToString();
  WriteBatchInternal::Append(&dst, &empty);
  EXPECT_EQ(before, WriteBatchInternal::Contents(&dst).ToString());
  // The sequence stays 0 and does not become the 300 of src, although every record now comes from
  // src.
  WriteBatchInternal::Append(&empty, &src);
  EXPECT_EQ(2, WriteBatchInternal::Count(&empty));
  EXPECT_EQ(0u, WriteBatchInternal::Sequence(&empty));
}

TEST(WriteBatchTest, AppendToItself) {
  WriteBatch b;
  b.Put("a", "1");
  b.Delete("b");
  // Source and destination are the same string, which grows while it is being copied from. Iterate
  // succeeds only if the count also went from 2 to 4.
  b.Append(b);
  Recorder r;
  ASSERT_TRUE(b.Iterate(&r).ok());
  EXPECT_EQ((std::vector<std::string>{"Put(a, 1)", "Delete(b)", "Put(a, 1)",
                                      "Delete(b)"}),
            r.ops);
}

TEST(WriteBatchTest, SetContentsCopies) {
  std::string contents = Header(42, 1) + std::string("\x00\x01" "z", 3);
  WriteBatch b = FromContents(contents);
  // Byte 12 is the tag and byte 13 the key length. With a shared buffer the length would become
  // 'q', 113, far past the single key byte, and Iterate would fail.
  contents[13] = 'q';  // The batch holds its own copy.
  Recorder r;
  ASSERT_TRUE(b.Iterate(&r).ok());
  EXPECT_EQ(std::vector<std::string>{"Delete(z)"}, r.ops);
  EXPECT_EQ(42u, WriteBatchInternal::Sequence(&b));
}

// Every way Iterate can fail, with the records it visits before failing.
TEST(WriteBatchTest, IterateFailures) {
  struct Case {
    const char* name;
    std::string contents;
    std::string status;
    // Records ahead of the damage do reach the handler, so a failed Iterate may already have had
    // effects.
    std::vector<std::string> visited;
  };
  const std::string put_a = std::string("\x01\x01" "a" "\x01" "1", 5);
  const std::string del_b = std::string("\x00\x01" "b", 3);
  // The count is compared only after the last record, so a header count of 2 over three records
  // still shows all three. A damaged record ends the walk where it stands.
  const Case cases[] = {
      {"eleven bytes", std::string(11, '\0'),
       "Corruption: malformed WriteBatch (too small)", {}},
      {"count too small", Header(0, 2) + put_a + del_b + put_a,
       "Corruption: WriteBatch has wrong count",
       {"Put(a, 1)", "Delete(b)", "Put(a, 1)"}},
      {"count too large", Header(0, 3) + put_a,
       "Corruption: WriteBatch has wrong count", {"Put(a, 1)"}},
      {"count on empty batch", Header(0, 1),
       "Corruption: WriteBatch has wrong count", {}},
      {"value cut short", Header(0, 2) + put_a + std::string("\x01\x01" "a" "\x05" "12", 5),
       "Corruption: bad WriteBatch Put", {"Put(a, 1)"}},
      {"put without value", Header(0, 1) + std::string("\x01\x01" "a", 3),
       "Corruption: bad WriteBatch Put", {}},
      {"put key cut short", Header(0, 1) + std::string("\x01\x09" "ab", 4),
       "Corruption: bad WriteBatch Put", {}},
      {"put with bad varint", Header(0, 1) + std::string("\x01\xff\xff", 3),
       "Corruption: bad WriteBatch Put", {}},
      {"delete without key", Header(0, 2) + del_b + std::string("\x00", 1),
       "Corruption: bad WriteBatch Delete", {"Delete(b)"}},
      {"delete key cut short", Header(0, 1) + std::string("\x00\x02" "b", 3),
       "Corruption: bad WriteBatch Delete", {}},
      {"tag 2", Header(0, 2) + put_a + std::string("\x02\x01" "a", 3),
       "Corruption: unknown WriteBatch tag", {"Put(a, 1)"}},
      {"tag 0xff", Header(0, 1) + std::string("\xff", 1),
       "Corruption: unknown WriteBatch tag", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBatch b;
    if (c.contents.size() >= WriteBatchInternal::kHeader) {
      WriteBatchInternal::SetContents(&b, c.contents);
    } else {
      // SetContents asserts the header, so no caller can build this; write
      // the representation (the batch's only member) directly.
      static_assert(std::is_standard_layout<WriteBatch>::value &&
                        sizeof(WriteBatch) == sizeof(std::string),
                    "WriteBatch holds exactly one string");
      *reinterpret_cast<std::string*>(&b) = c.contents;
    }
    Recorder r;
    Status s = b.Iterate(&r);
    EXPECT_TRUE(s.IsCorruption());
    EXPECT_EQ(c.status, s.ToString());
    EXPECT_EQ(c.visited, r.ops);
  }
}

// Which batches read back from a log may be replayed: only those that
// decode whole, with exactly their count of records, inside the sequence
// range.
TEST(WriteBatchTest, CheckLogRecord) {
  const std::string put_a = std::string("\x01\x01" "a" "\x01" "1", 5);
  const std::string del_b = std::string("\x00\x01" "b", 3);
  // A batch uses the sequences from its own up to sequence + count - 1. Two records starting at
  // last - 1 end exactly at last and pass; starting at last they would need last + 1.
  const SequenceNumber last = kMaxSequenceNumber;
  // Surplus records get a status text of their own, while missing or damaged records give the same
  // texts that Iterate returns.
  const struct Case {
    const char* name;
    std::string contents;
    std::string status;
  } cases[] = {
      {"whole", Header(7, 2) + put_a + del_b, "OK"},
      {"empty", Header(0, 0), "OK"},
      {"ends at the last sequence", Header(last - 1, 2) + put_a + del_b, "OK"},
      {"passes the last sequence", Header(last, 2) + put_a + del_b,
       "Corruption: log record with sequence range out of bounds"},
      {"more records than the count", Header(7, 1) + put_a + del_b,
       "Corruption: log record holds more entries than its count"},
      {"fewer records than the count", Header(7, 3) + put_a + del_b,
       "Corruption: WriteBatch has wrong count"},
      {"unknown tag", Header(7, 2) + put_a + std::string("\x07\x01" "b", 3),
       "Corruption: unknown WriteBatch tag"},
      {"value cut short",
       Header(7, 2) + put_a + std::string("\x01\x01" "c" "\x03", 4),
       "Corruption: bad WriteBatch Put"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBatch b = FromContents(c.contents);
    EXPECT_EQ(c.status, WriteBatchInternal::CheckLogRecord(&b).ToString());
  }
}

// Adding to a batch when memory runs out throws and leaves the batch as it
// was: no count without its record, no part of a record.
TEST(WriteBatchTest, OutOfMemoryLeavesTheBatchAsItWas) {
  const std::string big(4000, 'x');
  // Built before allocations are made to fail, since its own buffer is over the limit too.
  WriteBatch big_batch;
  big_batch.Put("k", big);
  const struct Case {
    const char* name;
    std::function<void(WriteBatch*)> add;
  } cases[] = {
      {"put of a big key", [&](WriteBatch* b) { b->Put(big, "v"); }},
      {"put of a big value", [&](WriteBatch* b) { b->Put("k", big); }},
      {"delete of a big key", [&](WriteBatch* b) { b->Delete(big); }},
      {"append of a big batch", [&](WriteBatch* b) { b->Append(big_batch); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBatch b;
    b.Put("a", "1");
    b.Delete("b");
    const std::string before = WriteBatchInternal::Contents(&b).ToString();
    // The batch is 20 bytes long and each add brings in 4000 more, so the buffer it needs is well
    // over 1000 bytes.
    test::FailAllocationsOfAtLeast(1000);
    EXPECT_THROW(c.add(&b), std::bad_alloc);
    EXPECT_TRUE(test::AllocationFailed());
    EXPECT_EQ(before, WriteBatchInternal::Contents(&b).ToString());
    Recorder r;
    // Passes only if the count still matches the records, so a count raised before the failed
    // append would show here.
    EXPECT_TRUE(b.Iterate(&r).ok());
    // The batch goes on working.
    c.add(&b);
    // Each case adds exactly one record, the append included, because big_batch holds one.
    EXPECT_EQ(3, WriteBatchInternal::Count(&b));
    EXPECT_TRUE(b.Iterate(&r).ok());
  }
}

// Lengths are stored in 32 bits: a longer key or value would be written with
// a cut length and its bytes whole, a batch that no longer parses. Such
// records are refused before any of their bytes is read (the slices below
// point at a single byte).
TEST(WriteBatchTest, RecordsTooLargeAreRefused) {
  const char byte = 'x';
  // The smallest length that does not fit: the low 32 bits of 2^32 are all zero, so it would be
  // stored as 0.
  const Slice over(&byte, size_t{1} << 32);
  // Two of these exceed the limit whether it is even or odd, so the check has to look at the sum
  // of key and value.
  const Slice half(&byte, WriteBatch::kMaxRecordBytes / 2 + 1);
  // With the two-byte key "kk" this makes kMaxRecordBytes + 1 bytes.
  const Slice most(&byte, WriteBatch::kMaxRecordBytes - 1);
  const struct Case {
    const char* name;
    std::function<void(WriteBatch*)> add;
  } cases[] = {
      {"put of a 4 GiB key", [&](WriteBatch* b) { b->Put(over, "v"); }},
      {"put of a 4 GiB value", [&](WriteBatch* b) { b->Put("k", over); }},
      {"delete of a 4 GiB key", [&](WriteBatch* b) { b->Delete(over); }},
      {"key and value over the limit together",
       [&](WriteBatch* b) { b->Put(half, half); }},
      {"one byte over", [&](WriteBatch* b) { b->Put("kk", most); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBatch b;
    b.Put("a", "1");
    const std::string before = WriteBatchInternal::Contents(&b).ToString();
    EXPECT_THROW(c.add(&b), std::length_error);
    EXPECT_EQ(before, WriteBatchInternal::Contents(&b).ToString());
  }
}

}  // namespace
}  // namespace orvane
