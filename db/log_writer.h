// log::Writer: appends logical records to a log or manifest file in the
// block framing of log_format.h.
//
// The writer does not own the file, which must outlive it, and never syncs
// it: durability is the caller's decision. Not thread-safe: one user at a
// time. After the first failed Append or Flush of the file the writer writes
// nothing more and returns that error from every later AddRecord, so the
// framing on disk never goes out of step with the writer's block offset.

#ifndef ORVANE_DB_LOG_WRITER_H_
#define ORVANE_DB_LOG_WRITER_H_

#include <cstdint>

#include "db/log_format.h"
#include "orvane/slice.h"
#include "orvane/status.h"

namespace orvane {

class WritableFile;

namespace log {

class Writer {
 public:
  // Writes to dest, which must be empty.
  explicit Writer(WritableFile* dest);

  // Continues dest, which already holds dest_length bytes.
  Writer(WritableFile* dest, uint64_t dest_length);

  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  ~Writer();

  // Appends slice as one logical record and flushes the file.
  Status AddRecord(const Slice& slice);

 private:
  Status EmitPhysicalRecord(RecordType type, const char* ptr, size_t length);

  WritableFile* dest_;
  int block_offset_;  // Current offset in block.

  // CRC-32C of each record type byte, precomputed to shorten the checksum
  // of each record to one pass over its payload.
  uint32_t type_crc_[kMaxRecordType + 1];

  // The first failure of the file; once set, nothing more is written.
  Status error_;
};

}  // namespace log
}  // namespace orvane

#endif  // ORVANE_DB_LOG_WRITER_H_
