// Iterator: the one ordered-traversal interface of the engine.
//
// An iterator is created unpositioned and must be positioned with a seek.
// key() and value() stay valid until the iterator moves. Errors surface only
// through status(). An iterator is used by one thread at a time; destroying
// it runs its registered cleanups, which release what it borrows.

#ifndef ORVANE_INCLUDE_ITERATOR_H_
#define ORVANE_INCLUDE_ITERATOR_H_

#include "orvane/slice.h"
#include "orvane/status.h"

namespace orvane {

class Iterator {
 public:
  Iterator();

  Iterator(const Iterator&) = delete;
  Iterator& operator=(const Iterator&) = delete;

  virtual ~Iterator();

  virtual bool Valid() const = 0;
  virtual void SeekToFirst() = 0;
  virtual void SeekToLast() = 0;
  // Positions on the first entry whose key is >= target.
  virtual void Seek(const Slice& target) = 0;
  // Require Valid().
  virtual void Next() = 0;
  virtual void Prev() = 0;
  virtual Slice key() const = 0;
  virtual Slice value() const = 0;
  virtual Status status() const = 0;

  // func(arg1, arg2) runs when this iterator is destroyed. The first
  // registration needs no allocation.
  using CleanupFunction = void (*)(void* arg1, void* arg2);
  void RegisterCleanup(CleanupFunction func, void* arg1, void* arg2);

 private:
  struct CleanupRecord {
    CleanupFunction function;
    void* first_arg;
    void* second_arg;
    CleanupRecord* next;
  };
  CleanupRecord cleanups_;
};

// An iterator over nothing, with an OK status.
Iterator* NewEmptyIterator();

// An iterator over nothing whose status() is a copy of status.
Iterator* NewErrorIterator(const Status& status);

}  // namespace orvane

#endif  // ORVANE_INCLUDE_ITERATOR_H_
