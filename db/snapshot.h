// Snapshots of a database and the list that keeps them.
//
// A SnapshotImpl records the last sequence number visible through it. The
// database keeps its live snapshots in one SnapshotList, oldest first; the
// oldest bounds what compaction may drop. The list is not thread-safe: the
// database mutex guards it.

#ifndef ORVANE_DB_SNAPSHOT_H_
#define ORVANE_DB_SNAPSHOT_H_

#include <cassert>

#include "db/dbformat.h"
#include "orvane/db.h"

namespace orvane {

class SnapshotList;

class SnapshotImpl : public Snapshot {
 public:
  explicit SnapshotImpl(SequenceNumber sequence_number)
      : sequence_number_(sequence_number) {}

  SequenceNumber sequence_number() const { return sequence_number_; }

 private:
  friend class SnapshotList;

  // Neighbours in the circular list.
  SnapshotImpl* prev_;
  SnapshotImpl* next_;

  const SequenceNumber sequence_number_;

  // The list that holds this snapshot.
  SnapshotList* list_ = nullptr;
};

// Circular, doubly linked, with a sentinel head; sequence numbers never
// decrease from the oldest (after the head) to the newest (before it).
class SnapshotList {
 public:
  SnapshotList() : head_(0) {
    head_.prev_ = &head_;
    head_.next_ = &head_;
  }

  SnapshotList(const SnapshotList&) = delete;
  SnapshotList& operator=(const SnapshotList&) = delete;

  bool empty() const { return head_.next_ == &head_; }
  SnapshotImpl* oldest() const {
    assert(!empty());
    return head_.next_;
  }
  SnapshotImpl* newest() const {
    assert(!empty());
    return head_.prev_;
  }

  // Appends a new snapshot of sequence_number as the newest.
  SnapshotImpl* New(SequenceNumber sequence_number) {
    assert(empty() || newest()->sequence_number_ <= sequence_number);
    SnapshotImpl* snapshot = new SnapshotImpl(sequence_number);
    snapshot->list_ = this;
    snapshot->next_ = &head_;
    snapshot->prev_ = head_.prev_;
    snapshot->prev_->next_ = snapshot;
    snapshot->next_->prev_ = snapshot;
    return snapshot;
  }

  // Unlinks and frees snapshot, which must belong to this list.
  void Delete(const SnapshotImpl* snapshot) {
    assert(snapshot->list_ == this);
    snapshot->prev_->next_ = snapshot->next_;
    snapshot->next_->prev_ = snapshot->prev_;
    delete snapshot;
  }

 private:
  SnapshotImpl head_;
};

}  // namespace orvane

#endif  // ORVANE_DB_SNAPSHOT_H_
