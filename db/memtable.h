// MemTable: the in-memory sorted table that receives every write before it
// reaches a table file.
//
// Entries are internal keys (user key, sequence, type) with their values,
// kept in a skip list over an arena; nothing is updated or removed in place,
// a delete is an entry of type kTypeDeletion. Everything is freed at once
// when the last reference goes.
//
// Ownership: reference counted. The creator takes the first reference right
// after construction; Unref deletes the memtable when the count reaches 0.
// Ref and Unref are not synchronised: callers hold the database mutex.
//
// Thread safety: Add needs outside synchronisation (one writer at a time).
// Get, iterators and ApproximateMemoryUsage need no lock and may run
// concurrently with one Add, as long as the caller holds a reference.

#ifndef ORVANE_DB_MEMTABLE_H_
#define ORVANE_DB_MEMTABLE_H_

#include <cassert>
#include <cstddef>
#include <string>

#include "db/dbformat.h"
#include "db/skiplist.h"
#include "orvane/iterator.h"
#include "orvane/slice.h"
#include "orvane/status.h"
#include "util/arena.h"
#include "util/coding.h"

namespace orvane {

class MemTableIterator;

class MemTable {
 public:
  // Copies comparator. The reference count starts at 0.
  explicit MemTable(const InternalKeyComparator& comparator);

  MemTable(const MemTable&) = delete;
  MemTable& operator=(const MemTable&) = delete;

  void Ref() { ++refs_; }

  // Drops a reference; the last one deletes the memtable.
  void Unref() {
    --refs_;
    assert(refs_ >= 0);
    if (refs_ <= 0) {
      delete this;
    }
  }

  // Bytes of memory reserved for entries and skip-list nodes. Safe to call
  // while another thread adds entries.
  size_t ApproximateMemoryUsage();

  // A heap-allocated iterator over the entries, whose key() is the internal
  // key and value() the value (empty for a deletion). The iterator holds no
  // reference: the caller keeps the memtable referenced until the iterator
  // is deleted. key() and value() point into the memtable.
  Iterator* NewIterator();

  // Adds an entry for key at sequence seq; value is ignored in meaning (and
  // normally empty) for a deletion. Each (key, seq) must be new: the write
  // path uses a fresh sequence number for every record.
  void Add(SequenceNumber seq, ValueType type, const Slice& key,
           const Slice& value);

  // Looks up the newest entry for key's user key whose sequence is at or
  // below key's sequence. True when the memtable decides the answer: a value
  // (stored in *value unless value is null) or a deletion (*s becomes
  // NotFound). False when it holds no such entry and older data must be
  // searched.
  bool Get(const LookupKey& key, std::string* value, Status* s);

 private:
  friend class MemTableIterator;

  // Orders entry pointers by the internal keys they start with.
  struct KeyComparator {
    const InternalKeyComparator comparator;
    explicit KeyComparator(const InternalKeyComparator& c) : comparator(c) {}
    // Compares two length-prefixed internal keys.
    int operator()(const char* a, const char* b) const {
      const uint8_t a_first = static_cast<uint8_t>(a[0]);
      const uint8_t b_first = static_cast<uint8_t>(b[0]);
      if (((a_first | b_first) & 0x80) == 0) {
        // Both lengths fit one byte, as for keys under 120 bytes.
        return comparator.CompareInline(Slice(a + 1, a_first),
                                        Slice(b + 1, b_first));
      }
      uint32_t a_length, b_length;
      const char* a_key = GetVarint32Ptr(a, a + 5, &a_length);
      const char* b_key = GetVarint32Ptr(b, b + 5, &b_length);
      return comparator.CompareInline(Slice(a_key, a_length),
                                      Slice(b_key, b_length));
    }
  };

  typedef SkipList<const char*, KeyComparator> Table;

  ~MemTable();  // Only Unref deletes.

  KeyComparator comparator_;
  int refs_;
  Arena arena_;
  Table table_;
};

}  // namespace orvane

#endif  // ORVANE_DB_MEMTABLE_H_
