// The user-facing database iterator.
//
// NewDBIterator wraps the merged internal iterator of a database (entries
// ordered by internal key) and presents user keys with their newest value
// visible at one sequence number, skipping deleted keys. The DBIter owns the
// internal iterator and must be destroyed before the database. It is not
// thread-safe: one thread at a time may use it.

#ifndef ORVANE_DB_DB_ITER_H_
#define ORVANE_DB_DB_ITER_H_

#include <cstdint>

#include "db/dbformat.h"
#include "orvane/iterator.h"

namespace orvane {

class DBImpl;

// Returns a new iterator over internal_iter (taken over) that yields the
// user keys visible at sequence, ordered by user_key_comparator. Every
// examined entry counts towards read sampling reported to db; seed seeds the
// sampling generator.
Iterator* NewDBIterator(DBImpl* db, const Comparator* user_key_comparator,
                        Iterator* internal_iter, SequenceNumber sequence,
                        uint32_t seed);

}  // namespace orvane

#endif  // ORVANE_DB_DB_ITER_H_
