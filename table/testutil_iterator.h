// Test helper: an Iterator over a sorted vector of entries held by value,
// optionally reporting an error status.

#ifndef ORVANE_TABLE_TESTUTIL_ITERATOR_H_
#define ORVANE_TABLE_TESTUTIL_ITERATOR_H_

#include <algorithm>
#include <cassert>
#include <string>
#include <utility>
#include <vector>

#include "orvane/comparator.h"
#include "orvane/iterator.h"

namespace orvane {
namespace test {

class VectorIterator : public Iterator {
 public:
  typedef std::vector<std::pair<std::string, std::string>> Entries;

  // entries must be sorted by the bytewise order.
  explicit VectorIterator(Entries entries, Status status = Status::OK())
      : entries_(std::move(entries)), pos_(entries_.size()), status_(status) {}

  bool Valid() const override { return pos_ < entries_.size(); }
  void SeekToFirst() override { pos_ = 0; }
  void SeekToLast() override {
    pos_ = entries_.empty() ? entries_.size() : entries_.size() - 1;
  }
  void Seek(const Slice& target) override {
    pos_ = 0;
    while (pos_ < entries_.size() && Slice(entries_[pos_].first).compare(target) < 0) {
      pos_++;
    }
  }
  void Next() override {
    assert(Valid());
    pos_++;
  }
  void Prev() override {
    assert(Valid());
    pos_ = pos_ == 0 ? entries_.size() : pos_ - 1;
  }
  Slice key() const override { return entries_[pos_].first; }
  Slice value() const override { return entries_[pos_].second; }
  Status status() const override { return status_; }

 private:
  Entries entries_;
  size_t pos_;
  Status status_;
};

}  // namespace test
}  // namespace orvane

#endif  // ORVANE_TABLE_TESTUTIL_ITERATOR_H_
