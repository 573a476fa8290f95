// IteratorWrapper: holds one child iterator and caches its validity and
// key, so that composite iterators compare keys without virtual calls.
//
// The wrapper owns its child and deletes it when replaced or destroyed.
// Used by one thread at a time, like the iterator it wraps.

#ifndef ORVANE_TABLE_ITERATOR_WRAPPER_H_
#define ORVANE_TABLE_ITERATOR_WRAPPER_H_

#include <cassert>

#include "orvane/iterator.h"
#include "orvane/slice.h"

namespace orvane {

class IteratorWrapper {
 public:
  IteratorWrapper() : iter_(nullptr), valid_(false) {}
  explicit IteratorWrapper(Iterator* iter) : iter_(nullptr) { Set(iter); }

  IteratorWrapper(const IteratorWrapper&) = delete;
  IteratorWrapper& operator=(const IteratorWrapper&) = delete;

  ~IteratorWrapper() { delete iter_; }

  Iterator* iter() const { return iter_; }

  // Deletes the current child and takes iter (which may be null).
  void Set(Iterator* iter) {
    delete iter_;
    iter_ = iter;
    if (iter_ == nullptr) {
      valid_ = false;
    } else {
      Update();
    }
  }

  bool Valid() const { return valid_; }
  Slice key() const {
    assert(Valid());
    return key_;
  }
  Slice value() const {
    assert(Valid());
    return iter_->value();
  }
  Status status() const {
    assert(iter_);
    return iter_->status();
  }
  void Next() {
    assert(iter_);
    iter_->Next();
    Update();
  }
  void Prev() {
    assert(iter_);
    iter_->Prev();
    Update();
  }
  void Seek(const Slice& k) {
    assert(iter_);
    iter_->Seek(k);
    Update();
  }
  void SeekToFirst() {
    assert(iter_);
    iter_->SeekToFirst();
    Update();
  }
  void SeekToLast() {
    assert(iter_);
    iter_->SeekToLast();
    Update();
  }

 private:
  void Update() {
    valid_ = iter_->Valid();
    if (valid_) {
      key_ = iter_->key();
    }
  }

  Iterator* iter_;
  bool valid_;
  Slice key_;
};

}  // namespace orvane

#endif  // ORVANE_TABLE_ITERATOR_WRAPPER_H_
