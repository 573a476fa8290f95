// log::Reader: reads back the logical records of a log or manifest file
// written by log::Writer, verifying checksums if asked to.
//
// Damage never stops reading by itself: the reader skips the damaged stretch
// (at worst the rest of a block), tells the Reporter how many bytes it
// dropped and why (always a Corruption status), and continues. A record cut
// off by the end of the file is taken as the end of input, not reported.
// Only the end of input or a failing read or skip ends reading.
//
// The reader owns neither the file nor the reporter; both must outlive it.
// Not thread-safe: one user at a time.

#ifndef ORVANE_DB_LOG_READER_H_
#define ORVANE_DB_LOG_READER_H_

#include <cstdint>
#include <string>

#include "db/log_format.h"
#include "orvane/slice.h"
#include "orvane/status.h"

namespace orvane {

class SequentialFile;

namespace log {

class Reader {
 public:
  // Told about every stretch of the file the reader drops.
  class Reporter {
   public:
    virtual ~Reporter();

    // bytes bytes were dropped for the reason in status.
    virtual void Corruption(size_t bytes, const Status& status) = 0;
  };

  // Reads from file, reporting drops to reporter (may be null). checksum
  // selects checksum verification. Only records that start at or after
  // initial_offset are returned.
  Reader(SequentialFile* file, Reporter* reporter, bool checksum,
         uint64_t initial_offset);

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  ~Reader();

  // Reads the next logical record into *record and returns true, or returns
  // false at the end of input. *record points into *scratch or into the
  // reader's buffer and is valid until the next call or a change of
  // *scratch.
  bool ReadRecord(Slice* record, std::string* scratch);

  // The file offset of the first physical record of the logical record last
  // returned by ReadRecord; 0 before the first.
  uint64_t LastRecordOffset();

 private:
  // Results of ReadPhysicalRecord besides the stored record types.
  enum {
    kEof = kMaxRecordType + 1,
    // Invalid or skipped physical record: a bad checksum or length (both
    // reported) or a record before the initial offset.
    kBadRecord = kMaxRecordType + 2,
    // A stored type byte above kMaxRecordType; the byte itself is kept in
    // unknown_type_. Kept apart from the stored values so that a damaged
    // type byte can never pass for one of the results above.
    kUnknownType = kMaxRecordType + 3,
    // Zero-filled space (type 0, length 0, only zeros after the header to
    // the end of the block), skipped without a report.
    kZeroFill = kMaxRecordType + 4,
    // A record that fails its checksum, whose last byte and everything after
    // it in the block are zero: a write cut short by a crash of a writer that
    // stores into reserved, zero-filled space. Reported by ReadRecord only if
    // anything but zero-filled space follows it.
    kTorn = kMaxRecordType + 5
  };

  // Skips to the block that holds initial_offset_. False if the skip failed.
  bool SkipToInitialBlock();

  // Returns a record type, kEof, kBadRecord, kUnknownType, kZeroFill or
  // kTorn.
  unsigned int ReadPhysicalRecord(Slice* result);

  // Tells the reporter, unless the dropped bytes lie wholly before
  // initial_offset_.
  void ReportCorruption(uint64_t bytes, const char* reason);
  void ReportDrop(uint64_t bytes, const Status& reason);

  // Holds back a corruption report until it is known whether anything but
  // zero-filled space follows: at the end of the file it is dropped, since
  // the damage is the writer's last, unfinished write.
  void DeferCorruption(uint64_t bytes, const char* reason);
  void ReportDeferred();

  SequentialFile* const file_;
  Reporter* const reporter_;
  bool const checksum_;
  char* const backing_store_;
  Slice buffer_;
  bool eof_;  // Last Read() indicated EOF by returning < kBlockSize.

  // Offset of the last record returned by ReadRecord.
  uint64_t last_record_offset_;
  // Offset of the first location past the end of buffer_.
  uint64_t end_of_buffer_offset_;

  // Offset at which to start looking for the first record to return.
  uint64_t const initial_offset_;

  // True while skipping the fragments of a record that began before
  // initial_offset_.
  bool resyncing_;

  // The stored type byte of the last kUnknownType result.
  unsigned int unknown_type_;

  // A held-back report (see DeferCorruption).
  bool deferred_;
  uint64_t deferred_bytes_;
  const char* deferred_reason_;
  // The last kEof came after bytes other than zero-filled space (a record
  // cut by the end of the file) or from a failed read: a held-back report
  // is then made, since a write cut short can only be followed by zeros.
  bool eof_after_data_;
};

}  // namespace log
}  // namespace orvane

#endif  // ORVANE_DB_LOG_READER_H_
