// Comparator: a total order over keys.
//
// The name of the comparator is stored in the manifest and checked at open,
// so a database can only be reopened with a comparator of the same name.
// Implementations must be thread-safe: the engine calls them from several
// threads at once.

#ifndef ORVANE_INCLUDE_COMPARATOR_H_
#define ORVANE_INCLUDE_COMPARATOR_H_

#include <string>

namespace orvane {

class Slice;

class Comparator {
 public:
  virtual ~Comparator();

  // <0, 0 or >0 as a is before, equal to or after b.
  virtual int Compare(const Slice& a, const Slice& b) const = 0;

  // Identifies the ordering; names starting with "orvane." are reserved.
  virtual const char* Name() const = 0;

  // May change *start to any string s with *start <= s < limit. Used to make
  // index blocks smaller; leaving *start unchanged is always correct.
  virtual void FindShortestSeparator(std::string* start,
                                     const Slice& limit) const = 0;

  // May change *key to a short string >= *key.
  virtual void FindShortSuccessor(std::string* key) const = 0;
};

// The process-wide bytewise comparator (unsigned bytes, shorter prefix
// first). Never destroyed.
const Comparator* BytewiseComparator();

}  // namespace orvane

#endif  // ORVANE_INCLUDE_COMPARATOR_H_
