/*
 * Keeps the cleanups that run when an iterator is destroyed, and supplies an iterator without
 * entries that reports a fixed status. The first cleanup sits in a record inside the iterator
 * itself, so a single registration allocates nothing; later ones go on a heap list behind it. A
 * null function in the embedded record marks the list as empty, which both registration and
 * destruction test.
 */
#include "orvane/iterator.h"

#include <cassert>

namespace orvane {

Iterator::Iterator() {
  cleanups_.function = nullptr;
  cleanups_.first_arg = nullptr;
  cleanups_.second_arg = nullptr;
  cleanups_.next = nullptr;
}

Iterator::~Iterator() {
  if (cleanups_.function != nullptr) {
    cleanups_.function(cleanups_.first_arg, cleanups_.second_arg);
    for (CleanupRecord* c = cleanups_.next; c != nullptr;) {
      assert(c->function != nullptr);
      c->function(c->first_arg, c->second_arg);
      // Read before the delete, since the link goes with the record.
      CleanupRecord* next = c->next;
      delete c;
      c = next;
    }
  }
}

void Iterator::RegisterCleanup(CleanupFunction func, void* arg1, void* arg2) {
  assert(func != nullptr);
  CleanupRecord* c;
  if (cleanups_.function == nullptr) {
    c = &cleanups_;
  } else {
    c = new CleanupRecord;
    // Linked in right behind the embedded record: registering A, B, C leaves the list as A, C, B.
    c->next = cleanups_.next;
    cleanups_.next = c;
  }
  c->function = func;
  c->first_arg = arg1;
  c->second_arg = arg2;
}

namespace {

class EmptyIterator : public Iterator {
 public:
  explicit EmptyIterator(const Status& s) : status_(s) {}
  ~EmptyIterator() override = default;

  bool Valid() const override { return false; }
  void Seek(const Slice& target) override {}
  void SeekToFirst() override {}
  void SeekToLast() override {}
  void Next() override { assert(false); }
  void Prev() override { assert(false); }
  Slice key() const override {
    assert(false);
    return Slice();
  }
  Slice value() const override {
    assert(false);
    return Slice();
  }
  Status status() const override { return status_; }

 private:
  Status status_;
};

}  // namespace

Iterator* NewEmptyIterator() { return new EmptyIterator(Status::OK()); }

Iterator* NewErrorIterator(const Status& status) {
  return new EmptyIterator(status);
}

}  // namespace orvane
