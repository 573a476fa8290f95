// WriteBatch: an ordered list of puts and deletes applied atomically.
//
// Its representation is the exact byte string written as one write-ahead log
// record: a 12-byte header (fixed64 sequence, fixed32 count) followed by the
// records. A batch is not thread-safe: concurrent use of one batch needs
// outside synchronisation.

#ifndef ORVANE_INCLUDE_WRITE_BATCH_H_
#define ORVANE_INCLUDE_WRITE_BATCH_H_

#include <string>

#include "orvane/status.h"

namespace orvane {

class Slice;

class WriteBatch {
 public:
  class Handler {
   public:
    virtual ~Handler();
    virtual void Put(const Slice& key, const Slice& value) = 0;
    virtual void Delete(const Slice& key) = 0;
  };

  WriteBatch();
  WriteBatch(const WriteBatch&) = default;
  WriteBatch& operator=(const WriteBatch&) = default;
  ~WriteBatch();

  // Out of memory, these and Append throw std::bad_alloc and leave the
  // batch as it was. A record whose key and value together take more than
  // kMaxRecordBytes (lengths are stored in 32 bits, and a record must fit
  // one table block) throws std::length_error, also leaving the batch as
  // it was.
  static constexpr size_t kMaxRecordBytes = 0xFFFFFFFFu - 0xFFFFu;
  void Put(const Slice& key, const Slice& value);
  void Delete(const Slice& key);

  // Back to an empty batch (sequence 0, count 0).
  void Clear();

  // Size of the encoding in bytes.
  size_t ApproximateSize() const;

  // Appends the records of source to this batch.
  void Append(const WriteBatch& source);

  // Calls handler for every record in order.
  Status Iterate(Handler* handler) const;

 private:
  friend class WriteBatchInternal;

  std::string rep_;
};

}  // namespace orvane

#endif  // ORVANE_INCLUDE_WRITE_BATCH_H_
