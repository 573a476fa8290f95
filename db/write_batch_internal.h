// WriteBatchInternal: engine-side access to the encoding of a WriteBatch.
//
// The write path stamps batches with their first sequence number and
// concatenates them into one log record; recovery and repair rebuild batches
// from log records. These static functions read and rewrite the 12-byte
// header (fixed64 sequence, fixed32 count) in place. They touch only the
// batch they are given and are as thread-safe as that batch.

#ifndef ORVANE_DB_WRITE_BATCH_INTERNAL_H_
#define ORVANE_DB_WRITE_BATCH_INTERNAL_H_

#include <cstddef>

#include "db/dbformat.h"
#include "orvane/slice.h"
#include "orvane/status.h"
#include "orvane/write_batch.h"

namespace orvane {

class MemTable;

class WriteBatchInternal {
 public:
  // Size of the header: fixed64 sequence, then fixed32 count.
  static constexpr size_t kHeader = 12;

  // Number of records, as stored in the header.
  static int Count(const WriteBatch* batch);
  static void SetCount(WriteBatch* batch, int n);

  // Sequence number of the first record.
  static SequenceNumber Sequence(const WriteBatch* batch);
  static void SetSequence(WriteBatch* batch, SequenceNumber seq);

  // The whole encoding; valid until the batch changes.
  static Slice Contents(const WriteBatch* batch) { return Slice(batch->rep_); }
  static size_t ByteSize(const WriteBatch* batch) { return batch->rep_.size(); }

  // Replaces the encoding with a copy of contents, which must hold at least
  // the header. The records are not checked here; Iterate and InsertInto
  // report damage as corruption.
  static void SetContents(WriteBatch* batch, const Slice& contents);

  // OK when a batch read back from a log can be replayed: Corruption when
  // its sequence range passes kMaxSequenceNumber, when it holds more
  // records than its count (damage the record's checksum did not catch;
  // the extra records would take sequence numbers that later batches
  // have), or when it does not decode whole (a damaged record, or fewer
  // records than its count), so that no part of it is applied.
  static Status CheckLogRecord(const WriteBatch* batch);

  // Adds the records of src after those of dst; dst keeps its sequence.
  static void Append(WriteBatch* dst, const WriteBatch* src);

  // Applies every record to memtable, record i with sequence
  // Sequence(batch) + i. Decodes exactly as WriteBatch::Iterate and returns
  // its corruption statuses; records applied before a failure stay applied.
  static Status InsertInto(const WriteBatch* batch, MemTable* memtable);
};

}  // namespace orvane

#endif  // ORVANE_DB_WRITE_BATCH_INTERNAL_H_
