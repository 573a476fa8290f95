/*
 * Orders keys as strings of unsigned bytes and shortens keys where any key within a range will do.
 * Both shortening methods raise one byte and cut off what follows it, so the result never sorts
 * before the original. The comparator holds no state, and all callers share one instance.
 */
#include "orvane/comparator.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <new>
#include <string>

#include "orvane/slice.h"

namespace orvane {

Comparator::~Comparator() = default;

namespace {

class BytewiseComparatorImpl : public Comparator {
 public:
  BytewiseComparatorImpl() = default;

  const char* Name() const override { return "orvane.BytewiseComparator"; }

  int Compare(const Slice& a, const Slice& b) const override {
    return a.compare(b);
  }

  void FindShortestSeparator(std::string* start,
                             const Slice& limit) const override {
    size_t min_length = std::min(start->size(), limit.size());
    size_t diff_index = 0;
    while ((diff_index < min_length) &&
           ((*start)[diff_index] == limit[diff_index])) {
      diff_index++;
    }
    if (diff_index >= min_length) {
      // One is a prefix of the other: leave start alone.
      return;
    }
    uint8_t diff_byte = static_cast<uint8_t>((*start)[diff_index]);
    // The raised byte must stay below limit's: "abcf" and "abzz" give "abd", but "abc" and "abd"
    // leave start whole. A start that sorts after limit also fails this test and stays unchanged.
    if (diff_byte < static_cast<uint8_t>(0xff) &&
        diff_byte + 1 < static_cast<uint8_t>(limit[diff_index])) {
      (*start)[diff_index]++;
      start->resize(diff_index + 1);
      assert(Compare(*start, limit) < 0);
    }
  }

  void FindShortSuccessor(std::string* key) const override {
    size_t n = key->size();
    for (size_t i = 0; i < n; i++) {
      // Unsigned, because a plain char may be negative and would then never equal 0xff.
      const uint8_t byte = (*key)[i];
      if (byte != static_cast<uint8_t>(0xff)) {
        (*key)[i] = byte + 1;
        key->resize(i + 1);
        return;
      }
    }
    // Every byte is 0xff: leave it alone.
  }
};

}  // namespace

const Comparator* BytewiseComparator() {
  // Constructed once, thread-safely, and never destroyed.
  alignas(BytewiseComparatorImpl) static char storage[sizeof(
      BytewiseComparatorImpl)];
  static const Comparator* const singleton =
      new (storage) BytewiseComparatorImpl();
  return singleton;
}

}  // namespace orvane
