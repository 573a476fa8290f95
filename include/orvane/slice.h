// Slice: a pointer and a length viewing bytes that it does not own.
//
// The viewed bytes must outlive the slice. Slices are copied by value; bytes
// compare as unsigned values. A Slice is immutable, so several threads may
// read one at once; one that a thread changes needs outside synchronisation.

#ifndef ORVANE_INCLUDE_SLICE_H_
#define ORVANE_INCLUDE_SLICE_H_

#include <cassert>
#include <cstddef>
#include <cstring>
#include <string>

namespace orvane {

class Slice {
 public:
  // The empty slice.
  Slice() : data_(""), size_(0) {}

  // Views d[0, n - 1].
  Slice(const char* d, size_t n) : data_(d), size_(n) {}

  // Views the bytes of s.
  Slice(const std::string& s) : data_(s.data()), size_(s.size()) {}

  // Views s[0, strlen(s) - 1].
  Slice(const char* s) : data_(s), size_(strlen(s)) {}

  Slice(const Slice&) = default;
  Slice& operator=(const Slice&) = default;

  const char* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  char operator[](size_t n) const {
    assert(n < size());
    return data_[n];
  }

  void clear() {
    data_ = "";
    size_ = 0;
  }

  // Drops the first n bytes.
  void remove_prefix(size_t n) {
    assert(n <= size());
    data_ += n;
    size_ -= n;
  }

  std::string ToString() const { return std::string(data_, size_); }

  // <0, 0 or >0 as *this is before, equal to or after b.
  int compare(const Slice& b) const;

  bool starts_with(const Slice& x) const {
    return size_ >= x.size_ && memcmp(data_, x.data_, x.size_) == 0;
  }

 private:
  const char* data_;
  size_t size_;
};

inline bool operator==(const Slice& x, const Slice& y) {
  return x.size() == y.size() && memcmp(x.data(), y.data(), x.size()) == 0;
}

inline bool operator!=(const Slice& x, const Slice& y) { return !(x == y); }

inline int Slice::compare(const Slice& b) const {
  const size_t min_len = (size_ < b.size_) ? size_ : b.size_;
  int r = memcmp(data_, b.data_, min_len);
  if (r == 0) {
    if (size_ < b.size_) {
      r = -1;
    } else if (size_ > b.size_) {
      r = +1;
    }
  }
  return r;
}

}  // namespace orvane

#endif  // ORVANE_INCLUDE_SLICE_H_
