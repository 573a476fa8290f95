#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "db/log_format.h"
#include "db/log_reader.h"
#include "db/log_writer.h"
#include "gtest/gtest.h"
#include "orvane/env.h"
#include "util/coding.h"
#include "util/crc32c.h"
#include "util/testutil.h"

namespace orvane {
namespace log {
namespace {

// A file in a string, with failures on request.
class StringDest : public WritableFile {
 public:
  Status Append(const Slice& slice) override {
    appends_++;
    if (appends_ == fail_append_at_) return Status::IOError("dest", "append");
    contents_.append(slice.data(), slice.size());
    return Status::OK();
  }
  Status Close() override { return Status::OK(); }
  Status Flush() override {
    flushes_++;
    if (flushes_ == fail_flush_at_) return Status::IOError("dest", "flush");
    return Status::OK();
  }
  Status Sync() override { return Status::OK(); }

  std::string contents_;
  int appends_ = 0;
  int flushes_ = 0;
  int fail_append_at_ = 0;  // 1-based; 0 never.
  int fail_flush_at_ = 0;
};

class StringSource : public SequentialFile {
 public:
  explicit StringSource(const std::string& contents) : contents_(contents) {}

  Status Read(size_t n, Slice* result, char* scratch) override {
    if (force_error_) {
      force_error_ = false;
      *result = Slice();
      return Status::IOError("source", "read error");
    }
    n = std::min(n, contents_.size() - pos_);
    std::copy(contents_.data() + pos_, contents_.data() + pos_ + n, scratch);
    pos_ += n;
    *result = Slice(scratch, n);
    return Status::OK();
  }

  Status Skip(uint64_t n) override {
    if (force_skip_error_) return Status::IOError("source", "skip error");
    pos_ = static_cast<size_t>(std::min<uint64_t>(contents_.size(), pos_ + n));
    return Status::OK();
  }

  std::string contents_;
  size_t pos_ = 0;
  bool force_error_ = false;
  bool force_skip_error_ = false;
};

class ReportCollector : public Reader::Reporter {
 public:
  void Corruption(size_t bytes, const Status& status) override {
    dropped_bytes_ += bytes;
    reports_.push_back(status);
  }

  std::string Messages() const {
    std::string all;
    for (const Status& s : reports_) all += s.ToString() + ";";
    return all;
  }

  size_t dropped_bytes_ = 0;
  std::vector<Status> reports_;
};

std::string BigString(const std::string& partial, size_t n) {
  std::string result;
  while (result.size() < n) result.append(partial);
  result.resize(n);
  return result;
}

std::string NumberString(int n) { return std::to_string(n) + "."; }

// One physical record with a correct checksum, whatever its type.
std::string PhysicalRecord(unsigned int type, const std::string& payload) {
  std::string typed(1, static_cast<char>(type));
  typed += payload;
  char header[kHeaderSize];
  EncodeFixed32(header, crc32c::Mask(crc32c::Value(typed.data(), typed.size())));
  header[4] = static_cast<char>(payload.size() & 0xff);
  header[5] = static_cast<char>(payload.size() >> 8);
  header[6] = static_cast<char>(type);
  return std::string(header, kHeaderSize) + payload;
}

class LogTest : public ::testing::Test {
 protected:
  LogTest() : writer_(new Writer(&dest_)) {}
  ~LogTest() override {
    delete writer_;
    delete reader_;
  }

  void Write(const std::string& msg) {
    ASSERT_TRUE(writer_->AddRecord(Slice(msg)).ok());
  }

  size_t WrittenBytes() const { return dest_.contents_.size(); }

  void StartReading(uint64_t initial_offset = 0, bool checksum = true) {
    delete reader_;
    source_.reset(new StringSource(dest_.contents_));
    reader_ = new Reader(source_.get(), &report_, checksum, initial_offset);
  }

  // The next record, or "EOF".
  std::string Read() {
    if (reader_ == nullptr) StartReading();
    std::string scratch;
    Slice record;
    if (reader_->ReadRecord(&record, &scratch)) return record.ToString();
    return "EOF";
  }

  // Every remaining record, each followed by '|'.
  std::string ReadAll() {
    std::string all;
    for (std::string r = Read(); r != "EOF"; r = Read()) all += r + "|";
    return all;
  }

  void SetByte(size_t offset, char c) { dest_.contents_[offset] = c; }
  void IncrementByte(size_t offset, int delta) {
    dest_.contents_[offset] = static_cast<char>(dest_.contents_[offset] + delta);
  }
  void ShrinkSize(size_t bytes) {
    dest_.contents_.resize(dest_.contents_.size() - bytes);
  }
  // Recomputes the checksum of the physical record at header_offset.
  void FixChecksum(size_t header_offset, size_t len) {
    const char* p = dest_.contents_.data() + header_offset + 6;
    EncodeFixed32(&dest_.contents_[header_offset],
                  crc32c::Mask(crc32c::Value(p, 1 + len)));
  }

  StringDest dest_;
  std::unique_ptr<StringSource> source_;
  ReportCollector report_;
  Writer* writer_;
  Reader* reader_ = nullptr;
};

TEST_F(LogTest, EmptyFileReadsNothing) { EXPECT_EQ("EOF", Read()); }

TEST_F(LogTest, PhysicalLayout) {
  // (record size, expected (offset, type, length) of each physical record)
  struct Fragment {
    size_t offset;
    int type;
    size_t length;
  };
  struct Case {
    std::vector<size_t> sizes;
    std::vector<Fragment> fragments;
    size_t file_size;
  } cases[] = {
      {{100}, {{0, kFullType, 100}}, 107},
      {{0}, {{0, kFullType, 0}}, 7},
      {{32761, 1}, {{0, kFullType, 32761}, {32768, kFullType, 1}}, 32776},
      {{50000},
       {{0, kFirstType, 32761}, {32768, kLastType, 17239}},
       32768 + 7 + 17239},
      {{70000},
       {{0, kFirstType, 32761},
        {32768, kMiddleType, 32761},
        {65536, kLastType, 70000 - 2 * 32761}},
       65536 + 7 + 70000 - 2 * 32761},
      // 6 bytes left after the first record: a zero trailer, then block 1.
      {{32755, 3}, {{0, kFullType, 32755}, {32768, kFullType, 3}}, 32778},
      // Exactly 7 bytes left: a zero-length FIRST fragment fills them.
      {{32754, 3},
       {{0, kFullType, 32754}, {32761, kFirstType, 0}, {32768, kLastType, 3}},
       32778},
  };
  for (const Case& c : cases) {
    StringDest dest;
    Writer writer(&dest);
    std::vector<std::string> records;
    for (size_t i = 0; i < c.sizes.size(); i++) {
      records.push_back(BigString(NumberString(static_cast<int>(i)), c.sizes[i]));
      ASSERT_TRUE(writer.AddRecord(records.back()).ok());
    }
    const std::string& file = dest.contents_;
    ASSERT_EQ(c.file_size, file.size()) << c.sizes[0];
    for (const Fragment& f : c.fragments) {
      const unsigned char* h =
          reinterpret_cast<const unsigned char*>(file.data() + f.offset);
      EXPECT_EQ(f.type, h[6]) << f.offset;
      EXPECT_EQ(f.length, static_cast<size_t>(h[4] | (h[5] << 8))) << f.offset;
      const uint32_t crc = crc32c::Value(file.data() + f.offset + 6, 1 + f.length);
      EXPECT_EQ(crc32c::Mask(crc), DecodeFixed32(file.data() + f.offset));
    }
    // Trailers are zero bytes.
    if (c.sizes[0] == 32755) {
      EXPECT_EQ(std::string(6, '\0'), file.substr(32762, 6));
    }
    StringSource source(file);
    ReportCollector report;
    Reader reader(&source, &report, true, 0);
    std::string scratch;
    Slice record;
    for (size_t i = 0; i < records.size(); i++) {
      ASSERT_TRUE(reader.ReadRecord(&record, &scratch));
      EXPECT_TRUE(record == Slice(records[i]));
    }
    EXPECT_FALSE(reader.ReadRecord(&record, &scratch));
    EXPECT_TRUE(report.reports_.empty()) << report.Messages();
  }
}

TEST_F(LogTest, RoundTripAndLastRecordOffset) {
  const size_t sizes[] = {1,     0,     10000, 32761, 32762, 100000,
                          3 * 32768, 5, 65535, 65536, 7,   32754};
  std::vector<std::string> records;
  std::vector<uint64_t> offsets;
  for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
    // The record starts where the writer is, or at the next block when the
    // current one has fewer than kHeaderSize bytes left.
    uint64_t start = WrittenBytes();
    if (kBlockSize - start % kBlockSize < static_cast<uint64_t>(kHeaderSize)) {
      start += kBlockSize - start % kBlockSize;
    }
    offsets.push_back(start);
    records.push_back(BigString(NumberString(static_cast<int>(i)), sizes[i]));
    Write(records.back());
  }
  StartReading();
  for (size_t i = 0; i < records.size(); i++) {
    ASSERT_TRUE(Read() == records[i]) << i;
    EXPECT_EQ(offsets[i], reader_->LastRecordOffset()) << i;
  }
  EXPECT_EQ("EOF", Read());
  EXPECT_EQ("EOF", Read());  // Stays at the end.
  EXPECT_EQ(0u, report_.dropped_bytes_);
}

TEST_F(LogTest, WriterContinuesExistingFile) {
  Write("first");
  Write(BigString("x", 32755 - 12));  // Leaves the next record 6 bytes short.
  for (uint64_t reopened_at : {uint64_t{0}, uint64_t{1}}) {
    delete writer_;
    writer_ = new Writer(&dest_, WrittenBytes());
    Write("after reopen " + std::to_string(reopened_at));
    Write(BigString("y", 40000));
  }
  EXPECT_EQ("first|" + BigString("x", 32755 - 12) + "|after reopen 0|" +
                BigString("y", 40000) + "|after reopen 1|" +
                BigString("y", 40000) + "|",
            ReadAll());
  EXPECT_EQ(0u, report_.dropped_bytes_);
}

TEST_F(LogTest, WriterKeepsItsFirstError) {
  // Fail the header append, the payload append, the flush, and the trailer.
  struct Case {
    const char* what;
    int fail_append_at;
    int fail_flush_at;
    std::string first_record;
  } cases[] = {
      {"header", 3, 0, "a"},
      {"payload", 4, 0, "a"},
      {"flush", 0, 2, "a"},
      // After a 32755-byte record the next one starts with a 6-byte trailer.
      {"trailer", 3, 0, BigString("t", 32755)},
  };
  for (const Case& c : cases) {
    StringDest dest;
    dest.fail_append_at_ = c.fail_append_at;
    dest.fail_flush_at_ = c.fail_flush_at;
    Writer writer(&dest);
    ASSERT_TRUE(writer.AddRecord(c.first_record).ok()) << c.what;
    const Status failed = writer.AddRecord("second");
    EXPECT_TRUE(failed.IsIOError()) << c.what;
    const std::string after_failure = dest.contents_;
    const int appends = dest.appends_;
    // Every later record returns the same error and writes nothing.
    for (int i = 0; i < 3; i++) {
      Status s = writer.AddRecord(BigString("later", 50000));
      EXPECT_EQ(failed.ToString(), s.ToString()) << c.what;
    }
    EXPECT_EQ(appends, dest.appends_) << c.what;
    EXPECT_TRUE(after_failure == dest.contents_) << c.what;
  }
}

TEST_F(LogTest, ChecksumMismatchDropsRestOfBlock) {
  Write("foo");
  Write("bar");
  Write(BigString("z", 40000));  // Fills the rest of block 0 and starts 1.
  Write("next");
  IncrementByte(kHeaderSize, 1);  // First payload byte of "foo".
  EXPECT_EQ("next|", ReadAll());
  ASSERT_EQ(2u, report_.reports_.size()) << report_.Messages();
  EXPECT_EQ("Corruption: checksum mismatch", report_.reports_[0].ToString());
  // Then the LAST fragment of the big record has lost its start.
  EXPECT_EQ("Corruption: missing start of fragmented record(2)",
            report_.reports_[1].ToString());
  EXPECT_EQ(static_cast<size_t>(kBlockSize) + (40000 - (kBlockSize - 27)),
            report_.dropped_bytes_);

  // Without checksum verification the damaged payload comes back as is.
  report_ = ReportCollector();
  StartReading(0, false);
  EXPECT_EQ("goo|bar|" + BigString("z", 40000) + "|next|", ReadAll());
  EXPECT_EQ(0u, report_.dropped_bytes_);
}

TEST_F(LogTest, BadRecordLength) {
  Write(BigString("bar", kBlockSize - kHeaderSize));  // All of block 0.
  Write("foo");
  // The length of block 0's record now passes the block.
  IncrementByte(4, 1);
  IncrementByte(5, 1);
  EXPECT_EQ("foo|", ReadAll());
  ASSERT_EQ(1u, report_.reports_.size());
  EXPECT_EQ("Corruption: bad record length", report_.reports_[0].ToString());
  EXPECT_EQ(static_cast<size_t>(kBlockSize), report_.dropped_bytes_);
}

TEST_F(LogTest, DamagedLengthInLastBlockIsEndOfInput) {
  Write("foo");
  Write("bar");
  IncrementByte(4 + 10, 100);  // "bar" now claims more than the file holds.
  EXPECT_EQ("foo|", ReadAll());
  EXPECT_EQ(0u, report_.dropped_bytes_);
}

TEST_F(LogTest, TruncatedTailIsEndOfInputWithoutReport) {
  Write("foo");
  Write(BigString("chain", 100000));  // FIRST, MIDDLE, MIDDLE, LAST.
  const size_t full = WrittenBytes();
  // Cut inside the LAST fragment's header, inside its payload, and at the
  // boundaries of the chain's fragments.
  for (size_t cut : {full - 1, full - 100, size_t{3 * kBlockSize + 3},
                     size_t{3 * kBlockSize}, size_t{2 * kBlockSize + 10},
                     size_t{kBlockSize}, size_t{12}, size_t{10}}) {
    dest_.contents_ = dest_.contents_.substr(0, cut);
    report_ = ReportCollector();
    StartReading();
    EXPECT_EQ("foo|", ReadAll()) << cut;
    EXPECT_EQ(0u, report_.dropped_bytes_) << cut << " " << report_.Messages();
  }
}

TEST_F(LogTest, CraftedFragmentErrors) {
  struct Case {
    std::vector<std::string> physical;  // Raw physical records, in order.
    std::string expected_records;
    std::vector<std::string> expected_reports;
    size_t expected_dropped;
  } cases[] = {
      {{PhysicalRecord(kFirstType, "first"), PhysicalRecord(kFullType, "full")},
       "full|",
       {"Corruption: partial record without end(1)"},
       5},
      {{PhysicalRecord(kFirstType, "one"), PhysicalRecord(kFirstType, "two"),
        PhysicalRecord(kLastType, "end")},
       "twoend|",
       {"Corruption: partial record without end(2)"},
       3},
      {{PhysicalRecord(kMiddleType, "middle"), PhysicalRecord(kFullType, "ok")},
       "ok|",
       {"Corruption: missing start of fragmented record(1)"},
       6},
      {{PhysicalRecord(kLastType, "last"), PhysicalRecord(kFullType, "ok")},
       "ok|",
       {"Corruption: missing start of fragmented record(2)"},
       4},
      // Zero-filled space inside a fragment chain, then more records.
      {{PhysicalRecord(kFirstType, "abc"), std::string(kHeaderSize, '\0'),
        std::string(kBlockSize - 2 * kHeaderSize - 3, '\0'),
        PhysicalRecord(kFullType, "ok")},
       "ok|",
       {"Corruption: error in middle of record"},
       3},
      // A zeroed header with records after it in its block: they are
      // dropped with it, and reported, whether the file goes on or not.
      {{PhysicalRecord(kFullType, "one"), std::string(kHeaderSize, '\0'),
        PhysicalRecord(kFullType, "lost"),
        std::string(kBlockSize - 2 * kHeaderSize - 3 - 4 - kHeaderSize, '\0'),
        PhysicalRecord(kFullType, "ok")},
       "one|ok|",
       {"Corruption: zero-filled space before a record"},
       kBlockSize - kHeaderSize - 3},
      {{PhysicalRecord(kFullType, "one"), std::string(2 * kHeaderSize, '\0'),
        PhysicalRecord(kFullType, "lost")},
       "one|",
       {"Corruption: zero-filled space before a record"},
       3 * kHeaderSize + 4},
      // Stored types above kMaxRecordType, including the values the reader
      // uses internally, are unknown types: never end of input, never
      // silently skipped.
      {{PhysicalRecord(5, "five"), PhysicalRecord(kFullType, "ok")},
       "ok|",
       {"Corruption: unknown record type 5"},
       4},
      {{PhysicalRecord(6, "six"), PhysicalRecord(kFullType, "ok")},
       "ok|",
       {"Corruption: unknown record type 6"},
       3},
      {{PhysicalRecord(7, "seven"), PhysicalRecord(kFullType, "ok")},
       "ok|",
       {"Corruption: unknown record type 7"},
       5},
      {{PhysicalRecord(kFirstType, "ab"), PhysicalRecord(255, "xyz"),
        PhysicalRecord(kFullType, "ok")},
       "ok|",
       {"Corruption: unknown record type 255"},
       5},
      {{PhysicalRecord(kZeroType, "zero"), PhysicalRecord(kFullType, "ok")},
       "ok|",
       {"Corruption: unknown record type 0"},
       4},
  };
  for (const Case& c : cases) {
    dest_.contents_.clear();
    for (const std::string& p : c.physical) dest_.contents_ += p;
    report_ = ReportCollector();
    StartReading();
    EXPECT_EQ(c.expected_records, ReadAll()) << c.expected_reports[0];
    std::vector<std::string> reports;
    for (const Status& s : report_.reports_) reports.push_back(s.ToString());
    EXPECT_EQ(c.expected_reports, reports);
    EXPECT_EQ(c.expected_dropped, report_.dropped_bytes_)
        << c.expected_reports[0];
  }
}

TEST_F(LogTest, ZeroFilledSpaceIsSkippedSilently) {
  dest_.contents_ = std::string(kBlockSize, '\0') + PhysicalRecord(kFullType, "ok");
  EXPECT_EQ("ok|", ReadAll());
  EXPECT_EQ(0u, report_.dropped_bytes_);
}

// A writer that stores records into reserved, zero-filled space and dies
// in the middle of one leaves a prefix of it followed by zeros. That is the
// end of the log, like a record cut by the end of the file; the same damage
// with a record after it is reported.
TEST_F(LogTest, WriteCutShortBeforeZeroFilledSpace) {
  Write("first");
  const size_t big_start = WrittenBytes();
  const std::string big(3 * kBlockSize / 2, 'b');  // a FIRST + LAST chain
  Write(big);
  const size_t start = WrittenBytes();
  Write("last record");
  const std::string whole = dest_.contents_;
  const std::string first_only = "first|";
  const std::string both = "first|" + big + "|";

  struct Cut {
    std::string contents;
    std::string expected;
  };
  std::vector<Cut> cuts;
  auto cut_at = [&whole](size_t n) {
    std::string s = whole.substr(0, n);
    s.resize(whole.size(), '\0');
    return s;
  };
  // Any prefix of the unfinished record, and inside the chain before it
  // (every 97th byte there).
  for (size_t n = big_start; n < start; n += 97) {
    cuts.push_back({cut_at(n), first_only});
  }
  for (size_t n = start; n < whole.size(); n++) {
    cuts.push_back({cut_at(n), both});
  }
  // The header's fields stored in another order: length and type before
  // the checksum (the payload follows the header).
  std::string no_payload = cut_at(start + kHeaderSize);
  std::string no_crc = no_payload;
  std::fill(no_crc.begin() + start, no_crc.begin() + start + 4, '\0');
  cuts.push_back({no_crc, both});

  for (size_t i = 0; i < cuts.size(); i++) {
    SCOPED_TRACE(i);
    for (size_t tail : {size_t{0}, size_t{100}, size_t{2 * kBlockSize}}) {
      dest_.contents_ = cuts[i].contents + std::string(tail, '\0');
      report_ = ReportCollector();
      StartReading();
      EXPECT_EQ(cuts[i].expected, ReadAll());
      EXPECT_EQ(0u, report_.dropped_bytes_) << report_.Messages();
    }
  }

  // The same damage followed by anything but zeros is reported: a record
  // (which is read), a record or a header cut by the end of the file.
  const std::string after = PhysicalRecord(kFullType, "after");
  const struct {
    std::string follower;
    std::string expected;
  } followers[] = {
      {after, both + "after|"},
      {after.substr(0, after.size() - 2), both},
      {after.substr(0, 3), both},
  };
  for (const auto& f : followers) {
    SCOPED_TRACE(f.follower.size());
    dest_.contents_ = no_payload +
                      std::string(kBlockSize - no_payload.size() % kBlockSize,
                                  '\0') +
                      f.follower;
    report_ = ReportCollector();
    StartReading();
    EXPECT_EQ(f.expected, ReadAll());
    EXPECT_EQ("Corruption: checksum mismatch;", report_.Messages());
  }
}

TEST_F(LogTest, ReadErrorEndsReadingWithReport) {
  Write("foo");
  StartReading();
  source_->force_error_ = true;
  EXPECT_EQ("EOF", Read());
  ASSERT_EQ(1u, report_.reports_.size());
  EXPECT_EQ(static_cast<size_t>(kBlockSize), report_.dropped_bytes_);
  EXPECT_EQ("IO error: source: read error", report_.reports_[0].ToString());
  EXPECT_EQ("EOF", Read());
}

TEST_F(LogTest, SkipErrorEndsReadingWithReport) {
  Write(BigString("a", 40000));
  Write("foo");
  StartReading(kBlockSize + 100);
  source_->force_skip_error_ = true;
  EXPECT_EQ("EOF", Read());
  ASSERT_EQ(1u, report_.reports_.size()) << report_.Messages();
  EXPECT_EQ(static_cast<size_t>(kBlockSize), report_.dropped_bytes_);
}

// The file used by the initial-offset cases: records of these sizes.
const size_t kInitialOffsetSizes[] = {10000, 10000, 2 * (kBlockSize - 1000),
                                      1,     13716, kBlockSize - kHeaderSize,
                                      100,   50000};

TEST_F(LogTest, InitialOffsetStartsAtFirstRecordAtOrAfterIt) {
  std::vector<std::string> records;
  std::vector<uint64_t> offsets;
  for (size_t i = 0; i < sizeof(kInitialOffsetSizes) / sizeof(size_t); i++) {
    uint64_t start = WrittenBytes();
    if (kBlockSize - start % kBlockSize < static_cast<uint64_t>(kHeaderSize)) {
      start += kBlockSize - start % kBlockSize;
    }
    offsets.push_back(start);
    records.push_back(BigString(std::string(1, 'a' + i), kInitialOffsetSizes[i]));
    Write(records.back());
  }
  const uint64_t file_size = WrittenBytes();

  std::vector<uint64_t> initial_offsets = {0, 1, 100, 10006, 10007, 20014,
                                           20015, 32762, 32763, kBlockSize,
                                           kBlockSize + 1, file_size - 1,
                                           file_size, file_size + 100};
  for (uint64_t o : offsets) {
    initial_offsets.push_back(o);
    initial_offsets.push_back(o + 1);
    if (o > 0) initial_offsets.push_back(o - 1);
  }
  for (uint64_t initial : initial_offsets) {
    report_ = ReportCollector();
    StartReading(initial);
    size_t expected = 0;
    while (expected < offsets.size() && offsets[expected] < initial) expected++;
    for (; expected < records.size(); expected++) {
      ASSERT_TRUE(Read() == records[expected])
          << "initial offset " << initial << ", record " << expected;
      EXPECT_EQ(offsets[expected], reader_->LastRecordOffset());
    }
    EXPECT_EQ("EOF", Read()) << initial;
  }
}

TEST_F(LogTest, InitialOffsetCasesWithoutReports) {
  // Block 0: a FULL record of 100 bytes, then a record that runs on through
  // block 1 (MIDDLE) into block 2 (LAST); then a small record.
  Write(BigString("a", 100));
  Write(BigString("b", 2 * kBlockSize));
  Write("c");
  struct {
    uint64_t initial_offset;
    std::string expected;
  } cases[] = {
      {0, BigString("a", 100) + "|" + BigString("b", 2 * kBlockSize) + "|c|"},
      {1, BigString("b", 2 * kBlockSize) + "|c|"},
      {107, BigString("b", 2 * kBlockSize) + "|c|"},
      // Block 1 begins with the MIDDLE fragment of "b": skipped, no report.
      {kBlockSize, "c|"},
      {2 * kBlockSize, "c|"},
  };
  for (const auto& c : cases) {
    report_ = ReportCollector();
    StartReading(c.initial_offset);
    EXPECT_TRUE(ReadAll() == c.expected) << c.initial_offset;
    EXPECT_EQ(0u, report_.dropped_bytes_)
        << c.initial_offset << ": " << report_.Messages();
  }
}

TEST_F(LogTest, InitialOffsetInTrailerStartsAtNextBlock) {
  Write(BigString("a", 32755 - 0));  // Ends at 32762: a 6-byte trailer.
  Write("b");
  for (uint64_t initial : {uint64_t{32763}, uint64_t{32767}, uint64_t{32768}}) {
    report_ = ReportCollector();
    StartReading(initial);
    EXPECT_EQ("b|", ReadAll()) << initial;
    EXPECT_EQ(static_cast<uint64_t>(kBlockSize), reader_->LastRecordOffset());
    EXPECT_EQ(0u, report_.dropped_bytes_);
  }
}

// Random records, random damage (flipped bytes in distinct blocks, a cut
// tail): every record the damage cannot reach comes back intact and in
// order, nothing else comes back, and damage before the last block is
// reported.
TEST_F(LogTest, RandomizedRoundTripWithDamage) {
  const uint32_t seed = test::RandomSeed();
  std::printf("seed %u\n", seed);
  std::mt19937 rnd(seed);
  struct Fragment {
    uint64_t start, end;
  };
  for (int iteration = 0; iteration < 150; iteration++) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " iteration " +
                 std::to_string(iteration));
    StringDest dest;
    Writer writer(&dest);
    const int n = 1 + rnd() % 40;
    std::vector<std::string> records;
    std::vector<std::vector<Fragment>> fragments;
    for (int i = 0; i < n; i++) {
      const int kind = rnd() % 10;
      const size_t size = kind < 6   ? 1 + rnd() % 100
                          : kind < 9 ? 1 + rnd() % 8000
                                     : 1 + rnd() % 80000;
      records.push_back(test::RandomBytes(&rnd, size));
      // Where the writer puts the fragments.
      std::vector<Fragment> f;
      uint64_t pos = dest.contents_.size();
      size_t left = size;
      do {
        const uint64_t leftover = kBlockSize - pos % kBlockSize;
        if (leftover < static_cast<uint64_t>(kHeaderSize)) pos += leftover;
        const size_t avail = kBlockSize - pos % kBlockSize - kHeaderSize;
        const size_t len = std::min(left, avail);
        f.push_back(Fragment{pos, pos + kHeaderSize + len});
        pos += kHeaderSize + len;
        left -= len;
      } while (left > 0);
      fragments.push_back(f);
      ASSERT_TRUE(writer.AddRecord(records.back()).ok());
      ASSERT_EQ(pos, dest.contents_.size());
    }
    std::string file = dest.contents_;

    // Damage.
    uint64_t cut = file.size();
    if (rnd() % 3 == 0) cut = rnd() % (file.size() + 1);
    file.resize(cut);
    std::vector<uint64_t> flips;
    const int flip_count = file.empty() ? 0 : rnd() % 4;
    for (int i = 0; i < flip_count; i++) {
      const uint64_t p = rnd() % file.size();
      bool same_block = false;
      for (uint64_t q : flips) same_block |= (q / kBlockSize == p / kBlockSize);
      if (same_block) continue;
      flips.push_back(p);
      file[p] = static_cast<char>(file[p] ^ (1 + rnd() % 255));
    }

    // What must come back.
    const uint64_t last_block = cut / kBlockSize;  // Read short: eof there.
    std::vector<std::string> expected;
    bool must_report = false;
    for (size_t i = 0; i < records.size(); i++) {
      bool lost = fragments[i].back().end > cut;
      for (const Fragment& f : fragments[i]) {
        for (uint64_t p : flips) {
          if (p / kBlockSize == f.start / kBlockSize && p < f.end) {
            lost = true;
            if (p / kBlockSize < last_block) must_report = true;
          }
        }
      }
      if (!lost) expected.push_back(records[i]);
    }

    StringSource source(file);
    ReportCollector report;
    Reader reader(&source, &report, true, 0);
    std::vector<std::string> got;
    std::string scratch;
    Slice record;
    while (reader.ReadRecord(&record, &scratch)) got.push_back(record.ToString());

    ASSERT_EQ(expected.size(), got.size()) << report.Messages();
    for (size_t i = 0; i < got.size(); i++) {
      ASSERT_TRUE(expected[i] == got[i]) << "record " << i;
    }
    if (flips.empty()) {
      EXPECT_TRUE(report.reports_.empty()) << report.Messages();
    }
    if (must_report) {
      EXPECT_FALSE(report.reports_.empty());
    }
    for (const Status& s : report.reports_) {
      EXPECT_TRUE(s.IsCorruption()) << s.ToString();
    }
  }
}

}  // namespace
}  // namespace log
}  // namespace orvane
