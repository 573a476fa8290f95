// The merging iterator: one sorted stream over several sorted children.
//
// Entries with equal keys in several children are all yielded, the child
// with the lower index first going forward. The result owns the children.
// Used by one thread at a time.

#ifndef ORVANE_TABLE_MERGER_H_
#define ORVANE_TABLE_MERGER_H_

namespace orvane {

class Comparator;
class Iterator;

// Takes ownership of children[0, n - 1] (not of the array). With n == 0 the
// result is an empty iterator, with n == 1 children[0] itself.
Iterator* NewMergingIterator(const Comparator* comparator, Iterator** children,
                             int n);

}  // namespace orvane

#endif  // ORVANE_TABLE_MERGER_H_
