#include "table/merger.h"

#include <cassert>
#include <memory>

#include "orvane/comparator.h"
#include "orvane/iterator.h"
#include "table/iterator_wrapper.h"

namespace orvane {

namespace {

// The valid children are kept in a binary heap ordered in the direction of
// travel, so a step costs about 2 log2(n) key comparisons instead of n - 1:
// compactions merge up to a few dozen level-0 files. The order is that of
// a scan over the children that lets a later child win only with a strictly
// smaller (forward) or greater (reverse) key: forward, equal keys go to the
// child with the lowest index, in reverse to the one with the highest.
class MergingIterator : public Iterator {
 public:
  MergingIterator(const Comparator* comparator, Iterator** children, int n)
      : comparator_(comparator),
        children_(nullptr),
        heap_(nullptr),
        n_(n),
        heap_size_(0),
        current_(nullptr),
        direction_(kForward) {
    // Out of memory, neither array stays behind (the children are not
    // taken yet).
    std::unique_ptr<IteratorWrapper[]> wrappers(new IteratorWrapper[n]);
    heap_ = new int[n];
    children_ = wrappers.release();
    for (int i = 0; i < n; i++) {
      children_[i].Set(children[i]);
    }
  }

  ~MergingIterator() override {
    // Last child first.
    for (int i = n_ - 1; i >= 0; i--) {
      children_[i].Set(nullptr);
    }
    delete[] heap_;
    delete[] children_;
  }

  bool Valid() const override { return current_ != nullptr; }

  void SeekToFirst() override {
    for (int i = 0; i < n_; i++) {
      children_[i].SeekToFirst();
    }
    direction_ = kForward;
    BuildHeap();
  }

  void SeekToLast() override {
    for (int i = 0; i < n_; i++) {
      children_[i].SeekToLast();
    }
    direction_ = kReverse;
    BuildHeap();
  }

  void Seek(const Slice& target) override {
    for (int i = 0; i < n_; i++) {
      children_[i].Seek(target);
    }
    direction_ = kForward;
    BuildHeap();
  }

  void Next() override {
    assert(Valid());
    // Every child other than current_ must be after key(); after a reverse
    // step they sit before it, so move them.
    if (direction_ != kForward) {
      for (int i = 0; i < n_; i++) {
        IteratorWrapper* child = &children_[i];
        if (child != current_) {
          child->Seek(key());
          if (child->Valid() &&
              comparator_->Compare(key(), child->key()) == 0) {
            child->Next();
          }
        }
      }
      direction_ = kForward;
      current_->Next();
      BuildHeap();
      return;
    }
    current_->Next();
    ReplaceTop();
  }

  void Prev() override {
    assert(Valid());
    // Every child other than current_ must be before key().
    if (direction_ != kReverse) {
      for (int i = 0; i < n_; i++) {
        IteratorWrapper* child = &children_[i];
        if (child != current_) {
          child->Seek(key());
          if (child->Valid()) {
            // The child's first entry >= key(); step before it.
            child->Prev();
          } else {
            // Every entry of the child is before key().
            child->SeekToLast();
          }
        }
      }
      direction_ = kReverse;
      current_->Prev();
      BuildHeap();
      return;
    }
    current_->Prev();
    ReplaceTop();
  }

  Slice key() const override {
    assert(Valid());
    return current_->key();
  }

  Slice value() const override {
    assert(Valid());
    return current_->value();
  }

  Status status() const override {
    for (int i = 0; i < n_; i++) {
      Status s = children_[i].status();
      if (!s.ok()) return s;
    }
    return Status::OK();
  }

 private:
  enum Direction { kForward, kReverse };

  // True when child a comes out before child b in the current direction.
  bool Before(int a, int b) const {
    const int r = comparator_->Compare(children_[a].key(), children_[b].key());
    if (direction_ == kForward) {
      return r < 0 || (r == 0 && a < b);
    }
    return r > 0 || (r == 0 && a > b);
  }

  // Restores the heap below position i, whose child may have moved back.
  void SiftDown(int i) {
    const int child_index = heap_[i];
    while (true) {
      int first = 2 * i + 1;
      if (first >= heap_size_) break;
      const int second = first + 1;
      if (second < heap_size_ && Before(heap_[second], heap_[first])) {
        first = second;
      }
      if (!Before(heap_[first], child_index)) break;
      heap_[i] = heap_[first];
      i = first;
    }
    heap_[i] = child_index;
  }

  void UpdateCurrent() {
    current_ = heap_size_ > 0 ? &children_[heap_[0]] : nullptr;
  }

  // Puts every valid child into the heap, for the current direction.
  void BuildHeap() {
    heap_size_ = 0;
    for (int i = 0; i < n_; i++) {
      if (children_[i].Valid()) heap_[heap_size_++] = i;
    }
    for (int i = heap_size_ / 2 - 1; i >= 0; i--) {
      SiftDown(i);
    }
    UpdateCurrent();
  }

  // The top child has stepped: move it to its new place, or drop it when it
  // has no more entries.
  void ReplaceTop() {
    if (!current_->Valid()) {
      heap_[0] = heap_[--heap_size_];
    }
    if (heap_size_ > 0) SiftDown(0);
    UpdateCurrent();
  }

  const Comparator* comparator_;
  IteratorWrapper* children_;
  int* heap_;  // indexes of the valid children, heap_[0] the current one
  int n_;
  int heap_size_;
  IteratorWrapper* current_;
  Direction direction_;
};

}  // namespace

Iterator* NewMergingIterator(const Comparator* comparator, Iterator** children,
                             int n) {
  assert(n >= 0);
  if (n == 0) {
    return NewEmptyIterator();
  } else if (n == 1) {
    return children[0];
  } else {
    return new MergingIterator(comparator, children, n);
  }
}

}  // namespace orvane
