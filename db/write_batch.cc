// Encoding of a write batch (also the payload of one write-ahead log record):
//
//   fixed64 sequence   sequence number of the first record
//   fixed32 count      number of records
//   records, each:
//     kTypeValue    varstring key, varstring value
//     kTypeDeletion varstring key
//
// varstring = varint32 length followed by that many bytes.

#include "orvane/write_batch.h"

#include <cassert>
#include <stdexcept>
#include <string>

#include "db/dbformat.h"
#include "db/memtable.h"
#include "db/write_batch_internal.h"
#include "util/coding.h"

namespace orvane {

WriteBatch::Handler::~Handler() = default;

WriteBatch::WriteBatch() { Clear(); }

WriteBatch::~WriteBatch() = default;

void WriteBatch::Clear() {
  rep_.clear();
  rep_.resize(WriteBatchInternal::kHeader);
}

size_t WriteBatch::ApproximateSize() const { return rep_.size(); }

Status WriteBatch::Iterate(Handler* handler) const {
  Slice input(rep_);
  if (input.size() < WriteBatchInternal::kHeader) {
    return Status::Corruption("malformed WriteBatch (too small)");
  }

  input.remove_prefix(WriteBatchInternal::kHeader);
  Slice key, value;
  int found = 0;
  while (!input.empty()) {
    const char tag = input[0];
    input.remove_prefix(1);
    switch (tag) {
      case kTypeValue:
        if (GetLengthPrefixedSlice(&input, &key) &&
            GetLengthPrefixedSlice(&input, &value)) {
          handler->Put(key, value);
        } else {
          return Status::Corruption("bad WriteBatch Put");
        }
        break;
      case kTypeDeletion:
        if (GetLengthPrefixedSlice(&input, &key)) {
          handler->Delete(key);
        } else {
          return Status::Corruption("bad WriteBatch Delete");
        }
        break;
      default:
        return Status::Corruption("unknown WriteBatch tag");
    }
    found++;
  }
  if (found != WriteBatchInternal::Count(this)) {
    return Status::Corruption("WriteBatch has wrong count");
  }
  return Status::OK();
}

int WriteBatchInternal::Count(const WriteBatch* b) {
  return static_cast<int>(DecodeFixed32(b->rep_.data() + 8));
}

void WriteBatchInternal::SetCount(WriteBatch* b, int n) {
  EncodeFixed32(&b->rep_[8], static_cast<uint32_t>(n));
}

SequenceNumber WriteBatchInternal::Sequence(const WriteBatch* b) {
  return SequenceNumber(DecodeFixed64(b->rep_.data()));
}

void WriteBatchInternal::SetSequence(WriteBatch* b, SequenceNumber seq) {
  EncodeFixed64(&b->rep_[0], seq);
}

Status WriteBatchInternal::CheckLogRecord(const WriteBatch* b) {
  if (b->rep_.size() < kHeader) {
    return Status::Corruption("malformed WriteBatch (too small)");
  }
  const SequenceNumber first = Sequence(b);
  const int count = Count(b);
  if (count < 0 || (count > 0 && (first > kMaxSequenceNumber ||
                                  static_cast<uint64_t>(count) - 1 >
                                      kMaxSequenceNumber - first))) {
    return Status::Corruption("log record with sequence range out of bounds");
  }
  struct Counter : public WriteBatch::Handler {
    uint64_t entries = 0;
    void Put(const Slice&, const Slice&) override { entries++; }
    void Delete(const Slice&) override { entries++; }
  } counter;
  // A damaged record ends the count.
  const Status decoded = b->Iterate(&counter);
  if (counter.entries > static_cast<uint64_t>(count)) {
    return Status::Corruption("log record holds more entries than its count");
  }
  // Replaying the records before the damage would apply part of a batch.
  return decoded;
}

namespace {

// Refuses a record too large for the formats that store it, before any of
// it is read or copied.
void CheckRecordSize(size_t key_size, size_t value_size) {
  if (key_size > WriteBatch::kMaxRecordBytes ||
      value_size > WriteBatch::kMaxRecordBytes - key_size) {
    throw std::length_error(
        "key and value together too large for one record, bytes: " +
        std::to_string(static_cast<unsigned long long>(key_size) + value_size));
  }
}

}  // namespace

void WriteBatch::Put(const Slice& key, const Slice& value) {
  CheckRecordSize(key.size(), value.size());
  const size_t size = rep_.size();
  try {
    rep_.push_back(static_cast<char>(kTypeValue));
    PutLengthPrefixedSlice(&rep_, key);
    PutLengthPrefixedSlice(&rep_, value);
  } catch (...) {
    // Out of memory: drop the part of the record (shrinking allocates
    // nothing), so that the batch stays as it was.
    rep_.resize(size);
    throw;
  }
  // Counted once the record is whole.
  WriteBatchInternal::SetCount(this, WriteBatchInternal::Count(this) + 1);
}

void WriteBatch::Delete(const Slice& key) {
  CheckRecordSize(key.size(), 0);
  const size_t size = rep_.size();
  try {
    rep_.push_back(static_cast<char>(kTypeDeletion));
    PutLengthPrefixedSlice(&rep_, key);
  } catch (...) {
    rep_.resize(size);  // as in Put
    throw;
  }
  WriteBatchInternal::SetCount(this, WriteBatchInternal::Count(this) + 1);
}

void WriteBatch::Append(const WriteBatch& source) {
  WriteBatchInternal::Append(this, &source);
}

void WriteBatchInternal::SetContents(WriteBatch* b, const Slice& contents) {
  assert(contents.size() >= kHeader);
  b->rep_.assign(contents.data(), contents.size());
}

void WriteBatchInternal::Append(WriteBatch* dst, const WriteBatch* src) {
  assert(src->rep_.size() >= kHeader);
  const int count = Count(dst) + Count(src);
  // A failed append leaves dst unchanged; only then is the count raised.
  dst->rep_.append(src->rep_.data() + kHeader, src->rep_.size() - kHeader);
  SetCount(dst, count);
}

namespace {

// Applies records to a memtable with consecutive sequence numbers.
class MemTableInserter : public WriteBatch::Handler {
 public:
  MemTableInserter(SequenceNumber sequence, MemTable* mem)
      : sequence_(sequence), mem_(mem) {}

  void Put(const Slice& key, const Slice& value) override {
    mem_->Add(sequence_, kTypeValue, key, value);
    sequence_++;
  }
  void Delete(const Slice& key) override {
    mem_->Add(sequence_, kTypeDeletion, key, Slice());
    sequence_++;
  }

 private:
  SequenceNumber sequence_;
  MemTable* const mem_;
};

}  // namespace

Status WriteBatchInternal::InsertInto(const WriteBatch* b, MemTable* memtable) {
  // Iterate checks the header size before anything is read from it.
  if (b->rep_.size() < kHeader) {
    return Status::Corruption("malformed WriteBatch (too small)");
  }
  MemTableInserter inserter(Sequence(b), memtable);
  return b->Iterate(&inserter);
}

}  // namespace orvane
