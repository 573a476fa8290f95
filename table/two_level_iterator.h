// The two-level iterator: walks an index iterator and, for each index
// entry, a data iterator opened from the entry's value.
//
// Yields the entries of the data iterators in index order, skipping empty
// or failed ones; the first error of a discarded data iterator stays
// visible through status(). Owns the index iterator and the current data
// iterator. Used by one thread at a time.

#ifndef ORVANE_TABLE_TWO_LEVEL_ITERATOR_H_
#define ORVANE_TABLE_TWO_LEVEL_ITERATOR_H_

#include "orvane/iterator.h"

namespace orvane {

struct ReadOptions;

// Opens a data iterator for one index value; never returns null (failures
// come back as error iterators).
typedef Iterator* (*BlockFunction)(void* arg, const ReadOptions& options,
                                   const Slice& index_value);

// Takes ownership of index_iter. arg and options are passed to
// block_function for every data iterator it opens.
Iterator* NewTwoLevelIterator(Iterator* index_iter,
                              BlockFunction block_function, void* arg,
                              const ReadOptions& options);

}  // namespace orvane

#endif  // ORVANE_TABLE_TWO_LEVEL_ITERATOR_H_
