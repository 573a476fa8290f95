// FilterPolicy: builds small summaries of a set of keys (filters) that can
// answer "key is certainly absent" without reading a data block.
//
// A filter policy must be thread-safe. Its name is stored in every table that
// carries its filters; changing the encoding means changing the name.

#ifndef ORVANE_INCLUDE_FILTER_POLICY_H_
#define ORVANE_INCLUDE_FILTER_POLICY_H_

#include <string>

namespace orvane {

class Slice;

class FilterPolicy {
 public:
  virtual ~FilterPolicy();

  virtual const char* Name() const = 0;

  // Appends to *dst a filter for keys[0, n - 1] (sorted by the comparator,
  // possibly with duplicates).
  virtual void CreateFilter(const Slice* keys, int n,
                            std::string* dst) const = 0;

  // True if key may be in the set the filter was built from; false only if
  // it certainly is not.
  virtual bool KeyMayMatch(const Slice& key, const Slice& filter) const = 0;
};

// A bloom filter policy with about bits_per_key bits per key. The caller owns
// the result and must keep it alive while any database or table uses it.
const FilterPolicy* NewBloomFilterPolicy(int bits_per_key);

}  // namespace orvane

#endif  // ORVANE_INCLUDE_FILTER_POLICY_H_
